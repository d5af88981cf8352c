#include "Core/PoolAndProtocols.h"

#include <cstdio>

namespace emu {

EFI_STATUS EFIAPI UnmodelledService() { return EFI_UNSUPPORTED; }

EFI_STATUS PoolAndProtocols::FreePool(VOID *Buffer) {
  return Gated(Gate, Named.FreePool, nullptr, [&]() -> EFI_STATUS {
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Gate.Hand("Buffer", Buffer, 0, false);
    if (Blocks.Free(reinterpret_cast<uint64_t>(Buffer)) == Pool::FreeResult::Unknown) {
      char Line[128];
      std::snprintf(Line, sizeof Line, "%s: 0x%llx is not %s", Named.FreePool,
                    static_cast<unsigned long long>(reinterpret_cast<uint64_t>(Buffer)), Named.PoolBlock);
      InvalidFrees.push_back(Line);
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS PoolAndProtocols::Install(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  return Gated(Gate, Named.Install, Protocol, [&]() -> EFI_STATUS {
    if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    Gate.Hand("Handle", Handle, sizeof(EFI_HANDLE), true);
    Gate.Hand("Protocol", Protocol, sizeof(EFI_GUID), true);
    Gate.Hand("Interface", Interface, 0, false);
    return Database.Install(Handle, *Protocol, Interface);
  });
}

EFI_STATUS PoolAndProtocols::Uninstall(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  return Gated(Gate, Named.Uninstall, Protocol, [&]() -> EFI_STATUS {
    if (Handle == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return Database.Uninstall(Handle, *Protocol, Interface);
  });
}

EFI_STATUS PoolAndProtocols::HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return Gated(Gate, Named.HandleProtocol, Protocol, [&]() -> EFI_STATUS {
    if (Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return Database.HandleProtocol(Handle, *Protocol, Interface);
  });
}

EFI_STATUS PoolAndProtocols::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize,
                                          EFI_HANDLE *Buffer) {
  // Pointers go through unchecked because the database takes them as pointers and decides by
  // search type which ones it needs.
  return Gated(Gate, Named.LocateHandle, Protocol,
               [&]() { return Database.LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer); });
}

EFI_STATUS PoolAndProtocols::Locate(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Gated(Gate, Named.Locate, Protocol, [&]() {
    if (Protocol != nullptr) {
      Gate.Hand("Protocol", Protocol, sizeof(EFI_GUID), true);
    }
    if (Interface != nullptr) {
      Gate.Hand("Interface", Interface, sizeof(VOID *), false);
    }
    return Database.Locate(Protocol, Registration, Interface);
  });
}

} // namespace emu
