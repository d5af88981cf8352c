// The boot and DXE side the module sees while it loads and at End-of-DXE:
// the UEFI system table with boot, runtime and DXE services in normal RAM,
// the configuration table (HOB list, DXE services, memory attributes table),
// the boot-time protocol database with EFI_SMM_BASE2_PROTOCOL and
// EFI_SMM_ACCESS2_PROTOCOL, and the boot-services pool.
#pragma once

#include "Core/Efi.h"

#include "Core/FaultPlan.h"
#include "Core/PoolAndProtocols.h"
#include "Config/PlatformConfig.h"
#include "Core/Pool.h"
#include "Core/ProtocolDatabase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// A table the platform put in normal RAM for the module to read, with the
// bytes it really has.
struct HandedTable {
  const char *Name; // "the system table", "the HOB list", ...
  uint64_t Address;
  uint64_t Size;
  uint64_t Call = 0; // for a GCD map: the Sequence of the call that returned it; 0 for the rest
};

class BootServices {
public:
  BootServices(ServiceGate &Gate, const PlatformConfig &Config, EFI_SMM_SYSTEM_TABLE2 *Smst);
  ~BootServices();
  BootServices(const BootServices &) = delete;
  BootServices &operator=(const BootServices &) = delete;

  EFI_SYSTEM_TABLE *SystemTable() const;
  EFI_BOOT_SERVICES *Services() const;
  DXE_SERVICES *Dxe() const;
  VOID *HobList() const;
  // Null when the platform has no memory attributes table.
  VOID *MemoryAttributesTable() const { return mMemoryAttributesTable; }
  EFI_SMM_BASE2_PROTOCOL *SmmBase2() const;
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess2() const;

  ProtocolDatabase &Database() { return mDatabase; }
  Pool &BootPool() { return mPool; }
  const Pool &BootPool() const { return mPool; }
  const std::vector<std::string> &InvalidFrees() const { return mInvalidFrees; }
  // GCD maps handed out by GetMemorySpaceMap and not yet freed.
  size_t MemorySpaceMapsOutstanding() const;
  // The tables built at start, then every GCD map handed out, in order.
  std::vector<HandedTable> Tables() const;

private:
  PoolAndProtocols Shared();
  void BuildHobList();
  void BuildMemoryAttributesTable();

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize,
                                        EFI_HANDLE *Buffer);
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  static EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *Guid, VOID *Table);
  static EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
  static EFI_STATUS EFIAPI InSmm(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  static EFI_STATUS EFIAPI GetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
  static EFI_STATUS EFIAPI Open(EFI_SMM_ACCESS2_PROTOCOL *This);
  static EFI_STATUS EFIAPI Close(EFI_SMM_ACCESS2_PROTOCOL *This);
  static EFI_STATUS EFIAPI Lock(EFI_SMM_ACCESS2_PROTOCOL *This);
  static EFI_STATUS EFIAPI GetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap);

  ServiceGate &mGate;
  std::vector<EFI_SMRAM_DESCRIPTOR> mSmram;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> mGcd;
  std::optional<uint8_t> mCpuHobMemorySpace;
  uint8_t mCpuHobIoSpace;
  std::optional<MemoryAttributesTableConfig> mMatConfig;
  EFI_SMM_SYSTEM_TABLE2 *mSmst;
  ProtocolDatabase mDatabase;
  Pool mPool;
  VOID *mMemoryAttributesTable = nullptr;
  uint64_t mMemoryAttributesTableSize = 0;
  uint64_t mHobListSize = 0;
  std::vector<uint64_t> mMemorySpaceMaps;
  std::vector<HandedTable> mTables;
  std::vector<std::string> mInvalidFrees;
};

} // namespace emu
