#include "Smm/SmmCore.h"

#include "Core/MemoryLayout.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace emu {

namespace {

// Set by the constructor once its checks pass. While it is null the table's services answer
// EFI_NOT_READY.
SmmCore *sActive = nullptr;

// Copies the terminator too, hence the + 1. Address must be writable in this process, and the
// caller makes sure that the text fits.
void PutString16(uint64_t Address, const char16_t *Text) {
  std::memcpy(reinterpret_cast<void *>(Address), Text, (std::char_traits<char16_t>::length(Text) + 1) * sizeof(char16_t));
}

} // namespace

// Both checks come before any write, so a refused construction leaves the table of a live core as
// it was.
SmmCore::SmmCore(ServiceGate &Gate, UINTN NumberOfCpus)
    : mGate(Gate), mDatabase(layout::kSmmTokens), mPool("SMM pool", layout::kSmmPool, layout::kSmmPoolEnd - layout::kSmmPool) {
  // The SMST's save-state arrays have room for this many; the module may
  // index them by any CPU below NumberOfCpus.
  if (NumberOfCpus > layout::kMaxCpus) {
    throw std::invalid_argument("a machine has at most " + std::to_string(layout::kMaxCpus) + " CPUs, not " + std::to_string(NumberOfCpus));
  }
  if (sActive != nullptr) {
    throw std::logic_error("an SMM core is already live: one machine at a time");
  }
  // A constructor that throws gets no destructor call, so this is set only after the checks; set
  // earlier, it could go on pointing at an object that never came to life.
  sActive = this;

  EFI_SMM_SYSTEM_TABLE2 *T = Smst();
  // Clears what an earlier core left here; members not assigned below stay zero.
  std::memset(T, 0, sizeof *T);
  T->Hdr.Signature = SMM_SMST_SIGNATURE;
  T->Hdr.Revision = EFI_SMM_SYSTEM_TABLE2_REVISION;
  T->Hdr.HeaderSize = sizeof *T;
  static constexpr char16_t kVendor[] = u"Zuld emulated SMM core";
  // sizeof counts the terminator: 22 characters and the zero make 46 bytes, which must end before
  // the save-state arrays begin.
  static_assert(sizeof kVendor <= layout::kSaveStateArrays - layout::kSmmVendor, "the vendor string overruns its slot");
  PutString16(layout::kSmmVendor, kVendor);
  T->SmmFirmwareVendor = reinterpret_cast<CHAR16 *>(layout::kSmmVendor);
  T->SmmFirmwareRevision = 0x00010000;
  T->SmmInstallConfigurationTable = InstallConfigurationTable;
  // One function fills every slot of a service that is not modelled, so a module calling it
  // reaches emulator code and not a null pointer. The cast only makes its type fit the slot.
  EFI_SMM_SERVICE_SLOT Unmodelled = reinterpret_cast<EFI_SMM_SERVICE_SLOT>(&UnmodelledService);
  T->SmmIo.Mem.Read = Unmodelled;
  T->SmmIo.Mem.Write = Unmodelled;
  T->SmmIo.Io.Read = Unmodelled;
  T->SmmIo.Io.Write = Unmodelled;
  T->SmmAllocatePool = AllocatePool;
  T->SmmFreePool = FreePool;
  T->SmmAllocatePages = Unmodelled;
  T->SmmFreePages = Unmodelled;
  T->SmmStartupThisAp = Unmodelled;
  // CPU 0 until SetCurrentCpu says otherwise.
  T->CurrentlyExecutingCpu = 0;
  T->NumberOfCpus = NumberOfCpus;
  // No save-state layout is modelled: sizes 0, no pointers.
  std::memset(reinterpret_cast<void *>(layout::kSaveStateArrays), 0, NumberOfCpus * 2 * sizeof(UINTN));
  // Two arrays lie back to back, the sizes and then the pointers. With 4 CPUs and 8-byte entries
  // the sizes take bytes 0 to 31 and the pointers 32 to 63, the 64 bytes cleared above.
  T->CpuSaveStateSize = reinterpret_cast<UINTN *>(layout::kSaveStateArrays);
  T->CpuSaveState = reinterpret_cast<VOID **>(layout::kSaveStateArrays + NumberOfCpus * sizeof(UINTN));
  // Stays 0, since InstallConfigurationTable adds nothing.
  T->NumberOfTableEntries = 0;
  T->SmmConfigurationTable = nullptr;
  T->SmmInstallProtocolInterface = InstallProtocolInterface;
  T->SmmUninstallProtocolInterface = UninstallProtocolInterface;
  T->SmmHandleProtocol = HandleProtocol;
  T->SmmRegisterProtocolNotify = RegisterProtocolNotify;
  T->SmmLocateHandle = LocateHandle;
  T->SmmLocateProtocol = LocateProtocol;
  T->SmiManage = SmiManage;
  T->SmiHandlerRegister = SmiHandlerRegister;
  T->SmiHandlerUnRegister = SmiHandlerUnRegister;
}

// Only gives up the live slot. The table's bytes stay in memory, and a service called through them
// afterwards returns EFI_NOT_READY.
SmmCore::~SmmCore() {
  if (sActive == this) {
    sActive = nullptr;
  }
}

// The table lives at a fixed address outside the object, which is why a const method can return it
// writable.
EFI_SMM_SYSTEM_TABLE2 *SmmCore::Smst() const { return reinterpret_cast<EFI_SMM_SYSTEM_TABLE2 *>(layout::kSmst); }

// Writes the field the module itself reads. Cpu is not compared with NumberOfCpus here, so the
// caller must pass a valid index.
void SmmCore::SetCurrentCpu(UINTN Cpu) { Smst()->CurrentlyExecutingCpu = Cpu; }

// Dereferences without a check; call it only once sActive is known to be set, as the macro below
// does.
SmmCore &SmmCore::Active() { return *sActive; }

// A macro because it has to return from the service that uses it and leave Core declared in that
// scope. It expands to two statements, so it cannot be the body of an unbraced if. With no live
// core the call ends before any gate is entered.
#define SMM_CORE_OR_NOT_READY()                                                                                                            \
  if (sActive == nullptr) {                                                                                                                \
    return EFI_NOT_READY;                                                                                                                  \
  }                                                                                                                                        \
  SmmCore &Core = Active()

EFI_STATUS EFIAPI SmmCore::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  SMM_CORE_OR_NOT_READY();
  const char *Name = "gSmst->SmmAllocatePool";
  std::optional<FaultOutcome> Fault = Core.mGate.Enter(Name, nullptr);
  if (Fault && !Fault->Warning()) {
    if (Fault->SucceedWithNull && Buffer != nullptr) {
      *Buffer = nullptr;
      return Core.mGate.Leave(Name, nullptr, EFI_SUCCESS, true);
    }
    return Core.mGate.Leave(Name, nullptr, Fault->Status, true);
  }
  if (Buffer == nullptr || (PoolType != EfiRuntimeServicesCode && PoolType != EfiRuntimeServicesData)) {
    return Core.mGate.Leave(Name, nullptr, EFI_INVALID_PARAMETER);
  }
  Core.mGate.Hand("Buffer", Buffer, sizeof(VOID *), false);
  uint64_t Address = Core.mPool.Allocate(Size);
  if (Address == 0) {
    return Core.mGate.Leave(Name, nullptr, EFI_OUT_OF_RESOURCES);
  }
  *Buffer = reinterpret_cast<VOID *>(Address);
  return Fault ? Core.mGate.Leave(Name, nullptr, Fault->Status, true) : Core.mGate.Leave(Name, nullptr, EFI_SUCCESS);
}

// Shared() supplies the pool, the mInvalidFrees list and the service name; nothing about Buffer is
// checked here.
EFI_STATUS EFIAPI SmmCore::FreePool(VOID *Buffer) {
  SMM_CORE_OR_NOT_READY();
  return Core.Shared().FreePool(Buffer);
}

// Arguments go on unchecked, as in the other services that forward to Shared().
EFI_STATUS EFIAPI SmmCore::InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface) {
  SMM_CORE_OR_NOT_READY();
  return Core.Shared().Install(Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS EFIAPI SmmCore::UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  SMM_CORE_OR_NOT_READY();
  return Core.Shared().Uninstall(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SmmCore::HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  SMM_CORE_OR_NOT_READY();
  return Core.Shared().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SmmCore::RegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration) {
  SMM_CORE_OR_NOT_READY();
  return Gated(Core.mGate, "gSmst->SmmRegisterProtocolNotify", Protocol, [&]() -> EFI_STATUS {
    if (Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Core.mGate.Hand("Protocol", Protocol, sizeof(EFI_GUID), true);
    Core.mGate.Hand("Function", reinterpret_cast<const void *>(Function), 0, false);
    if (Registration != nullptr) {
      Core.mGate.Hand("Registration", Registration, sizeof(VOID *), false);
    }
    return Core.mDatabase.RegisterNotify(*Protocol, Function, Registration);
  });
}

EFI_STATUS EFIAPI SmmCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize,
                                        EFI_HANDLE *Buffer) {
  SMM_CORE_OR_NOT_READY();
  return Core.Shared().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI SmmCore::LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  SMM_CORE_OR_NOT_READY();
  return Core.Shared().Locate(Protocol, Registration, Interface);
}

// The parameters are unnamed because none is read, so CommBuffer and its size are left untouched.
EFI_STATUS EFIAPI SmmCore::SmiManage(CONST EFI_GUID *, CONST VOID *, VOID *, UINTN *) {
  SMM_CORE_OR_NOT_READY();
  return Gated(Core.mGate, "gSmst->SmiManage", nullptr, [] { return EFI_UNSUPPORTED; });
}

// HandlerType is given to the gate, but no handler is kept and no dispatch handle is written.
EFI_STATUS EFIAPI SmmCore::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2, CONST EFI_GUID *HandlerType, EFI_HANDLE *) {
  SMM_CORE_OR_NOT_READY();
  return Gated(Core.mGate, "gSmst->SmiHandlerRegister", HandlerType, [] { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SmmCore::SmiHandlerUnRegister(EFI_HANDLE) {
  SMM_CORE_OR_NOT_READY();
  return Gated(Core.mGate, "gSmst->SmiHandlerUnRegister", nullptr, [] { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI SmmCore::InstallConfigurationTable(CONST EFI_SMM_SYSTEM_TABLE2 *, CONST EFI_GUID *Guid, VOID *, UINTN) {
  SMM_CORE_OR_NOT_READY();
  return Gated(Core.mGate, "gSmst->SmmInstallConfigurationTable", Guid, [] { return EFI_UNSUPPORTED; });
}

// Built anew for each call from the core's own members, so it holds no state between calls. kNames
// is static and so outlives every such object. The names are matched by position: free, install,
// uninstall, handle, locate handle, locate protocol, then the wording for a block.
PoolAndProtocols SmmCore::Shared() {
  static constexpr PoolAndProtocols::Names kNames = {"gSmst->SmmFreePool",
                                                     "gSmst->SmmInstallProtocolInterface",
                                                     "gSmst->SmmUninstallProtocolInterface",
                                                     "gSmst->SmmHandleProtocol",
                                                     "gSmst->SmmLocateHandle",
                                                     "gSmst->SmmLocateProtocol",
                                                     "an SMM pool block"};
  return PoolAndProtocols{mGate, mPool, mDatabase, mInvalidFrees, kNames};
}

} // namespace emu
