#include "Dxe/BootServices.h"

#include "Core/Guids.h"
#include "Core/MemoryLayout.h"

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

// The object the static services work on: set by the constructor, cleared by the destructor, null
// when no machine is live.
BootServices *sActive = nullptr;

// Layout addresses are used directly as pointers, so those ranges must be mapped in this process
// before a BootServices is constructed.
template <class T> T *At(uint64_t Address) { return reinterpret_cast<T *>(Address); }

void FillHeader(EFI_TABLE_HEADER &Hdr, UINT64 Signature, UINT32 Size) {
  Hdr.Signature = Signature;
  // Major version in the upper half, minor in the lower: 2.70, or 0x00020046.
  Hdr.Revision = (2u << 16) | 70u;
  Hdr.HeaderSize = Size;
  Hdr.CRC32 = 0;
  Hdr.Reserved = 0;
}

// Every slot of a table that is typed as a plain pointer.
template <class Table, class Slot> void FillSlots(Table &T, size_t First) {
  // Starts First bytes into the table, past its header, and treats the rest as an array of Slot. A
  // service that is not modelled thus leads to UnmodelledService and not to a null pointer.
  auto *Slots = reinterpret_cast<Slot *>(reinterpret_cast<uint8_t *>(&T) + First);
  for (size_t N = 0; N < (sizeof(Table) - First) / sizeof(Slot); ++N) {
    Slots[N] = reinterpret_cast<Slot>(&UnmodelledService);
  }
}

} // namespace

BootServices::BootServices(ServiceGate &Gate, const PlatformConfig &Config, EFI_SMM_SYSTEM_TABLE2 *Smst)
    : mGate(Gate), mSmram(Config.Smram), mGcd(Config.Gcd), mCpuHobMemorySpace(Config.CpuHobMemorySpace),
      mCpuHobIoSpace(Config.CpuHobIoSpace), mMatConfig(Config.MemoryAttributesTable), mSmst(Smst), mDatabase(layout::kBootTokens),
      mPool("boot-services pool", layout::kBootPool, layout::kBootPoolEnd - layout::kBootPool) {
  if (sActive != nullptr) {
    throw std::logic_error("boot services are already live: one machine at a time");
  }
  sActive = this;

  EFI_BOOT_SERVICES &Bs = *Services();
  std::memset(&Bs, 0, sizeof Bs);
  FillHeader(Bs.Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof Bs);
  FillSlots<EFI_BOOT_SERVICES, EFI_SERVICE_SLOT>(Bs, sizeof(EFI_TABLE_HEADER));
  Bs.Reserved = nullptr;
  Bs.AllocatePool = AllocatePool;
  Bs.FreePool = FreePool;
  Bs.InstallProtocolInterface = InstallProtocolInterface;
  Bs.UninstallProtocolInterface = UninstallProtocolInterface;
  Bs.HandleProtocol = HandleProtocol;
  Bs.LocateHandle = LocateHandle;
  Bs.InstallConfigurationTable = InstallConfigurationTable;
  Bs.LocateProtocol = LocateProtocol;

  auto &Rt = *At<EFI_RUNTIME_SERVICES>(layout::kRuntimeServices);
  FillHeader(Rt.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof Rt);
  FillSlots<EFI_RUNTIME_SERVICES, EFI_SERVICE_SLOT>(Rt, sizeof(EFI_TABLE_HEADER));

  DXE_SERVICES &Ds = *Dxe();
  FillHeader(Ds.Hdr, DXE_SERVICES_SIGNATURE, sizeof Ds);
  FillSlots<DXE_SERVICES, DXE_SERVICE_SLOT>(Ds, sizeof(EFI_TABLE_HEADER));
  Ds.GetMemorySpaceMap = GetMemorySpaceMap;

  BuildHobList();
  BuildMemoryAttributesTable();

  auto *Config0 = At<EFI_CONFIGURATION_TABLE>(layout::kConfigurationTable);
  UINTN Entries = 0;
  Config0[Entries++] = EFI_CONFIGURATION_TABLE{guids::kHobList, HobList()};
  Config0[Entries++] = EFI_CONFIGURATION_TABLE{guids::kDxeServicesTable, Dxe()};
  if (mMemoryAttributesTable != nullptr) {
    Config0[Entries++] = EFI_CONFIGURATION_TABLE{guids::kMemoryAttributesTable, mMemoryAttributesTable};
  }

  static constexpr char16_t Vendor[] = u"Zuld emulated platform";
  static_assert(sizeof Vendor <= layout::kSmmBase2 - layout::kFirmwareVendor, "the vendor string overruns its slot");
  std::memcpy(At<void>(layout::kFirmwareVendor), Vendor, sizeof Vendor);
  EFI_SYSTEM_TABLE &St = *SystemTable();
  std::memset(&St, 0, sizeof St);
  FillHeader(St.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof St);
  St.FirmwareVendor = At<CHAR16>(layout::kFirmwareVendor);
  St.FirmwareRevision = 0x00010000;
  St.RuntimeServices = At<EFI_RUNTIME_SERVICES>(layout::kRuntimeServices);
  St.BootServices = &Bs;
  St.NumberOfTableEntries = Entries;
  St.ConfigurationTable = Config0;

  EFI_SMM_BASE2_PROTOCOL *Base2 = SmmBase2();
  Base2->InSmm = InSmm;
  Base2->GetSmstLocation = GetSmstLocation;
  EFI_SMM_ACCESS2_PROTOCOL *Access2 = SmmAccess2();
  Access2->Open = Open;
  Access2->Close = Close;
  Access2->Lock = Lock;
  Access2->GetCapabilities = GetCapabilities;
  Access2->LockState = 0;
  Access2->OpenState = 0;

  mTables = {{"the system table", layout::kSystemTable, sizeof(EFI_SYSTEM_TABLE)},
             {"the boot services table", layout::kBootServices, sizeof(EFI_BOOT_SERVICES)},
             {"the runtime services table", layout::kRuntimeServices, sizeof(EFI_RUNTIME_SERVICES)},
             {"the DXE services table", layout::kDxeServices, sizeof(DXE_SERVICES)},
             {"the configuration table", layout::kConfigurationTable, Entries * sizeof(EFI_CONFIGURATION_TABLE)},
             {"the firmware vendor", layout::kFirmwareVendor, sizeof Vendor},
             {"EFI_SMM_BASE2_PROTOCOL", layout::kSmmBase2, sizeof(EFI_SMM_BASE2_PROTOCOL)},
             {"EFI_SMM_ACCESS2_PROTOCOL", layout::kSmmAccess2, sizeof(EFI_SMM_ACCESS2_PROTOCOL)},
             {"the HOB list", layout::kHobList, mHobListSize}};
  if (mMemoryAttributesTable != nullptr) {
    // Handed over as its header declares it, past what the platform filled
    // in if need be: a reader has only the header to know the table's end.
    EFI_MEMORY_ATTRIBUTES_TABLE Header{};
    std::memcpy(&Header, mMemoryAttributesTable, sizeof Header);
    const uint64_t Declared = sizeof Header + uint64_t(Header.NumberOfEntries) * Header.DescriptorSize;
    mTables.push_back({"the memory attributes table", layout::kMemoryAttributesTable, std::max(Declared, mMemoryAttributesTableSize)});
  }

  if (Config.Protocols.SmmBase2) {
    EFI_HANDLE Handle = nullptr;
    mDatabase.Install(&Handle, guids::kSmmBase2, Base2);
  }
  if (Config.Protocols.SmmAccess2) {
    EFI_HANDLE Handle = nullptr;
    mDatabase.Install(&Handle, guids::kSmmAccess2, Access2);
  }
}

// The tables stay in memory. A modelled service called through them after this answers
// EFI_NOT_READY.
BootServices::~BootServices() {
  if (sActive == this) {
    sActive = nullptr;
  }
}

EFI_SYSTEM_TABLE *BootServices::SystemTable() const { return At<EFI_SYSTEM_TABLE>(layout::kSystemTable); }
EFI_BOOT_SERVICES *BootServices::Services() const { return At<EFI_BOOT_SERVICES>(layout::kBootServices); }
DXE_SERVICES *BootServices::Dxe() const { return At<DXE_SERVICES>(layout::kDxeServices); }
VOID *BootServices::HobList() const { return At<VOID>(layout::kHobList); }
EFI_SMM_BASE2_PROTOCOL *BootServices::SmmBase2() const { return At<EFI_SMM_BASE2_PROTOCOL>(layout::kSmmBase2); }
EFI_SMM_ACCESS2_PROTOCOL *BootServices::SmmAccess2() const { return At<EFI_SMM_ACCESS2_PROTOCOL>(layout::kSmmAccess2); }

// A HOB list is walked by adding each HobLength to the HOB's address, so every length must match
// the step taken by Next. The order is the handoff HOB, an optional CPU HOB, then the end marker.
void BootServices::BuildHobList() {
  uint64_t At0 = layout::kHobList;
  auto *Phit = At<EFI_HOB_HANDOFF_INFO_TABLE>(At0);
  std::memset(Phit, 0, sizeof *Phit);
  Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit->Header.HobLength = sizeof *Phit;
  Phit->Version = 9;
  Phit->BootMode = 0;
  Phit->EfiMemoryTop = layout::kRamEnd;
  Phit->EfiMemoryBottom = layout::kRamBase;
  // The free range reported runs from the end of the boot pool up to the scratch area.
  Phit->EfiFreeMemoryTop = layout::kScratchBase;
  Phit->EfiFreeMemoryBottom = layout::kBootPoolEnd;
  uint64_t Next = At0 + sizeof *Phit;
  // Without a configured memory space size there is no CPU HOB at all, and a search for one
  // arrives at the end marker.
  if (mCpuHobMemorySpace) {
    auto *Cpu = At<EFI_HOB_CPU>(Next);
    std::memset(Cpu, 0, sizeof *Cpu);
    Cpu->Header.HobType = EFI_HOB_TYPE_CPU;
    Cpu->Header.HobLength = sizeof *Cpu;
    Cpu->SizeOfMemorySpace = *mCpuHobMemorySpace;
    Cpu->SizeOfIoSpace = mCpuHobIoSpace;
    Next += sizeof *Cpu;
  }
  auto *End = At<EFI_HOB_GENERIC_HEADER>(Next);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof *End;
  End->Reserved = 0;
  // Filled in last because it depends on whether the CPU HOB was added; it holds the address of
  // the end marker itself.
  Phit->EfiEndOfHobList = Next;
  mHobListSize = Next + sizeof *End - At0;
}

void BootServices::BuildMemoryAttributesTable() {
  if (!mMatConfig) {
    return;
  }
  const uint64_t Room = layout::kMemoryAttributesTableEnd - layout::kMemoryAttributesTable;
  uint8_t *Table = At<uint8_t>(layout::kMemoryAttributesTable);
  if (mMatConfig->Raw) {
    const std::vector<uint8_t> &Raw = *mMatConfig->Raw;
    mMemoryAttributesTableSize = std::min<uint64_t>(Raw.size(), Room);
    if (!Raw.empty()) {
      std::memcpy(Table, Raw.data(), mMemoryAttributesTableSize);
    }
  } else {
    const MemoryAttributesTableConfig &C = *mMatConfig;
    EFI_MEMORY_ATTRIBUTES_TABLE Header{C.Version, uint32_t(C.Entries.size()), C.DescriptorSize, C.Flags};
    std::memcpy(Table, &Header, sizeof Header);
    uint64_t Offset = sizeof Header;
    for (const EFI_MEMORY_DESCRIPTOR &D : C.Entries) {
      if (Offset + C.DescriptorSize > Room) {
        break;
      }
      // Field by field: the padding after Type is whatever the copies left
      // (host bytes that differ run to run), and the module reads it.
      uint8_t Clean[sizeof(EFI_MEMORY_DESCRIPTOR)] = {};
      std::memcpy(Clean + offsetof(EFI_MEMORY_DESCRIPTOR, Type), &D.Type, sizeof D.Type);
      std::memcpy(Clean + offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart), &D.PhysicalStart, sizeof D.PhysicalStart);
      std::memcpy(Clean + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &D.VirtualStart, sizeof D.VirtualStart);
      std::memcpy(Clean + offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages), &D.NumberOfPages, sizeof D.NumberOfPages);
      std::memcpy(Clean + offsetof(EFI_MEMORY_DESCRIPTOR, Attribute), &D.Attribute, sizeof D.Attribute);
      size_t Copy = std::min<size_t>(sizeof Clean, C.DescriptorSize);
      std::memcpy(Table + Offset, Clean, Copy);
      std::memset(Table + Offset + Copy, C.Fill, C.DescriptorSize - Copy);
      Offset += C.DescriptorSize;
    }
    mMemoryAttributesTableSize = Offset;
  }
  mMemoryAttributesTable = Table;
}

std::vector<HandedTable> BootServices::Tables() const { return mTables; }

// Addresses are not taken off the list when a map is freed; they stop counting because the pool no
// longer owns them.
size_t BootServices::MemorySpaceMapsOutstanding() const {
  return size_t(std::count_if(mMemorySpaceMaps.begin(), mMemorySpaceMaps.end(), [this](uint64_t A) { return mPool.Owns(A); }));
}

// Returns from the enclosing function when no object is live and otherwise declares Boot there, so
// it belongs at the top of a service, before Boot is used. The last line has no semicolon; the use
// supplies it.
#define BOOT_SERVICES_OR_NOT_READY()                                                                                                       \
  if (sActive == nullptr) {                                                                                                                \
    return EFI_NOT_READY;                                                                                                                  \
  }                                                                                                                                        \
  BootServices &Boot = *sActive

EFI_STATUS EFIAPI BootServices::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  BOOT_SERVICES_OR_NOT_READY();
  return Gated(Boot.mGate, "gBS->AllocatePool", nullptr, [&]() -> EFI_STATUS {
    // The casts to unsigned make a negative type fail the range check as well. Conventional and
    // persistent memory are refused because UEFI does not let a pool be allocated from them. The
    // type is only checked: all accepted types share one pool.
    if (Buffer == nullptr || uint32_t(PoolType) >= uint32_t(EfiMaxMemoryType) || PoolType == EfiConventionalMemory ||
        PoolType == EfiPersistentMemory) {
      return EFI_INVALID_PARAMETER;
    }
    uint64_t Address = Boot.mPool.Allocate(Size);
    if (Address == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = At<VOID>(Address);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI BootServices::FreePool(VOID *Buffer) {
  BOOT_SERVICES_OR_NOT_READY();
  // mInvalidFrees is handed over by Shared, along with the pool and the gate.
  return Boot.Shared().FreePool(Buffer);
}

EFI_STATUS EFIAPI BootServices::InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                                         VOID *Interface) {
  BOOT_SERVICES_OR_NOT_READY();
  return Boot.Shared().Install(Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS EFIAPI BootServices::UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  BOOT_SERVICES_OR_NOT_READY();
  return Boot.Shared().Uninstall(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BootServices::HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  BOOT_SERVICES_OR_NOT_READY();
  return Boot.Shared().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BootServices::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize,
                                             EFI_HANDLE *Buffer) {
  BOOT_SERVICES_OR_NOT_READY();
  return Boot.Shared().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI BootServices::LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  BOOT_SERVICES_OR_NOT_READY();
  return Boot.Shared().Locate(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI BootServices::InstallConfigurationTable(EFI_GUID *Guid, VOID *) {
  BOOT_SERVICES_OR_NOT_READY();
  // The GUID still goes to the gate, but the body only refuses, so the configuration table remains
  // as the constructor built it.
  return Gated(Boot.mGate, "gBS->InstallConfigurationTable", Guid, [] { return EFI_UNSUPPORTED; });
}

// Hands out a fresh copy of the configured map in a pool block. The caller owns it and releases it
// with gBS->FreePool; changing it does not affect later calls.
EFI_STATUS EFIAPI BootServices::GetMemorySpaceMap(UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap) {
  BOOT_SERVICES_OR_NOT_READY();
  return Gated(Boot.mGate, "gDS->GetMemorySpaceMap", nullptr, [&]() -> EFI_STATUS {
    if (NumberOfDescriptors == nullptr || MemorySpaceMap == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    uint64_t Bytes = Boot.mGcd.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
    uint64_t Address = Boot.mPool.Allocate(Bytes);
    // The outputs and the lists are written only after the allocation has succeeded, so a failed
    // call leaves no trace in them.
    if (Address == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (Bytes != 0) {
      std::memcpy(At<void>(Address), Boot.mGcd.data(), Bytes);
    }
    // Remembered so that MemorySpaceMapsOutstanding can tell which maps have not been freed.
    Boot.mMemorySpaceMaps.push_back(Address);
    // Gated logs the call after this body: its Sequence is the next one.
    Boot.mTables.push_back({"the GCD memory space map", Address, Bytes, Boot.mGate.Sequence() + 1});
    *NumberOfDescriptors = Boot.mGcd.size();
    *MemorySpaceMap = At<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>(Address);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI BootServices::InSmm(CONST EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  BOOT_SERVICES_OR_NOT_READY();
  return Gated(Boot.mGate, "SmmBase2->InSmm", nullptr, [&]() -> EFI_STATUS {
    if (InSmram == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The module only ever runs from SMRAM.
    *InSmram = 1;
    return EFI_SUCCESS;
  });
}

// Gives back the SMM system table pointer passed to the constructor, unchanged.
EFI_STATUS EFIAPI BootServices::GetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  BOOT_SERVICES_OR_NOT_READY();
  return Gated(Boot.mGate, "SmmBase2->GetSmstLocation", nullptr, [&]() -> EFI_STATUS {
    if (Smst == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Smst = Boot.mSmst;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI BootServices::Open(EFI_SMM_ACCESS2_PROTOCOL *This) {
  BOOT_SERVICES_OR_NOT_READY();
  return Gated(Boot.mGate, "SmmAccess2->Open", nullptr, [&]() -> EFI_STATUS {
    // The lock and open flags live in the protocol structure itself, at its fixed address, and not
    // in this object. This is ignored in favour of that one structure.
    EFI_SMM_ACCESS2_PROTOCOL *A = Boot.SmmAccess2();
    // After Lock, Open answers EFI_ACCESS_DENIED and leaves OpenState as it was.
    if (A->LockState != 0) {
      return EFI_ACCESS_DENIED;
    }
    A->OpenState = 1;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI BootServices::Close(EFI_SMM_ACCESS2_PROTOCOL *This) {
  BOOT_SERVICES_OR_NOT_READY();
  return Gated(Boot.mGate, "SmmAccess2->Close", nullptr, [&]() -> EFI_STATUS {
    // Does not look at LockState, so closing still works after Lock.
    Boot.SmmAccess2()->OpenState = 0;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI BootServices::Lock(EFI_SMM_ACCESS2_PROTOCOL *This) {
  BOOT_SERVICES_OR_NOT_READY();
  return Gated(Boot.mGate, "SmmAccess2->Lock", nullptr, [&]() -> EFI_STATUS {
    // Leaves OpenState alone, so a window that is open stays open until Close. Among these
    // services none clears the lock again.
    Boot.SmmAccess2()->LockState = 1;
    return EFI_SUCCESS;
  });
}

// Meant to be called twice: first with size 0 to learn the size, then with a buffer. With two
// SMRAM ranges of 32 bytes each, the first call returns EFI_BUFFER_TOO_SMALL and 64.
EFI_STATUS EFIAPI BootServices::GetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *, UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap) {
  BOOT_SERVICES_OR_NOT_READY();
  return Gated(Boot.mGate, "SmmAccess2->GetCapabilities", nullptr, [&]() -> EFI_STATUS {
    if (SmramMapSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Needed = Boot.mSmram.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
    // A null map takes this way whatever the size says, even when there are no ranges to report.
    if (*SmramMapSize < Needed || SmramMap == nullptr) {
      *SmramMapSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Needed != 0) {
      std::memcpy(SmramMap, Boot.mSmram.data(), Needed);
    }
    *SmramMapSize = Needed;
    return EFI_SUCCESS;
  });
}

// Builds a new helper for each call from this object's gate, pool, database and invalid-free
// record. The names are static, so they outlive the call that returns the helper; they let the
// shared code report under the gBS names.
PoolAndProtocols BootServices::Shared() {
  static constexpr PoolAndProtocols::Names kNames = {
      "gBS->FreePool",     "gBS->InstallProtocolInterface", "gBS->UninstallProtocolInterface", "gBS->HandleProtocol",
      "gBS->LocateHandle", "gBS->LocateProtocol",           "a boot-services pool block"};
  return PoolAndProtocols{mGate, mPool, mDatabase, mInvalidFrees, kNames};
}

} // namespace emu
