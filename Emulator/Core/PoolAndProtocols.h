// The pool and protocol-database services that the SMM core and the boot
// services both offer, each through its own gate, pool and database: one
// body for the two tables, named by the table that logs them.
#pragma once

#include "Core/Efi.h"

#include "Core/FaultPlan.h"
#include "Core/Pool.h"
#include "Core/ProtocolDatabase.h"

#include <string>
#include <vector>

namespace emu {

// Any member no one models: answers EFI_UNSUPPORTED whatever it is passed
// (the caller cleans the stack in this convention).
EFI_STATUS EFIAPI UnmodelledService();

struct PoolAndProtocols {
  ServiceGate &Gate;
  Pool &Blocks;
  ProtocolDatabase &Database;
  std::vector<std::string> &InvalidFrees;
  // Each service as its table logs it.
  struct Names {
    const char *FreePool;
    const char *Install;
    const char *Uninstall;
    const char *HandleProtocol;
    const char *LocateHandle;
    const char *Locate;
    const char *PoolBlock; // "an SMM pool block", in the note on a bad free
  };
  const Names &Named;

  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS Install(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS Locate(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
};

} // namespace emu
