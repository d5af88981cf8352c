// The SMM core: the SMM system table in SMRAM, the SMM protocol database
// with its notifications, and the SMM pool carved from SMRAM. The table's
// members are EFIAPI thunks that reach the live core; one core exists at a
// time, as one machine does.
#pragma once

#include "Core/Efi.h"

#include "Core/FaultPlan.h"
#include "Core/PoolAndProtocols.h"
#include "Core/Pool.h"
#include "Core/ProtocolDatabase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// Owns the pool, the protocol database and the list of invalid frees, while the system table
// itself sits at a fixed address outside the object. Construct it before a module uses the table
// and keep it alive for as long as the module may call in.
class SmmCore {
public:
  // Throws std::invalid_argument for more than layout::kMaxCpus processors and std::logic_error
  // while another core is live.
  SmmCore(ServiceGate &Gate, UINTN NumberOfCpus);
  ~SmmCore();
  // A copy would share the one table and the one live slot with its source.
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  EFI_SMM_SYSTEM_TABLE2 *Smst() const;
  // Direct access for host code, bypassing the gate that the table's services enter.
  ProtocolDatabase &Database() { return mDatabase; }
  Pool &SmmPool() { return mPool; }
  const Pool &SmmPool() const { return mPool; }
  const std::vector<std::string> &InvalidFrees() const { return mInvalidFrees; }
  void SetCurrentCpu(UINTN Cpu);

private:
  // Static, because the table stores plain function pointers and a module passes no object.
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration);
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize,
                                        EFI_HANDLE *Buffer);
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  static EFI_STATUS EFIAPI SmiManage(CONST EFI_GUID *HandlerType, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize);
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *HandlerType,
                                              EFI_HANDLE *DispatchHandle);
  static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle);
  static EFI_STATUS EFIAPI InstallConfigurationTable(CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable, CONST EFI_GUID *Guid, VOID *Table,
                                                     UINTN TableSize);

  // Valid only while a core is live.
  static SmmCore &Active();
  PoolAndProtocols Shared();

  // Held by reference: the gate must outlive the core.
  ServiceGate &mGate;
  ProtocolDatabase mDatabase;
  Pool mPool;
  // Passed to the shared pool code by Shared(); this class itself only exposes it for reading.
  std::vector<std::string> mInvalidFrees;
};

} // namespace emu
