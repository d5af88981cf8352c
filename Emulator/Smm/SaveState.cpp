#include "Smm/SaveState.h"

#include "Core/MemoryLayout.h"

#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

SaveState *sActive = nullptr;

} // namespace

SaveState::SaveState(ServiceGate &Gate, UINTN NumberOfCpus, const std::vector<SavedRegisters> &Initial) : mGate(Gate), mCpus(NumberOfCpus) {
  if (sActive != nullptr) {
    throw std::logic_error("an SMM CPU driver is already live");
  }
  sActive = this;
  // CPUs beyond either count are skipped, and Set drops registers that are not modelled without
  // reporting it.
  for (size_t Cpu = 0; Cpu < Initial.size() && Cpu < mCpus.size(); ++Cpu) {
    for (const auto &[Register, Value] : Initial[Cpu]) {
      Set(Cpu, Register, Value);
    }
  }
  EFI_SMM_CPU_PROTOCOL *P = Protocol();
  P->ReadSaveState = Read;
  P->WriteSaveState = Write;
}

SaveState::~SaveState() {
  if (sActive == this) {
    sActive = nullptr;
  }
}

EFI_SMM_CPU_PROTOCOL *SaveState::Protocol() const { return reinterpret_cast<EFI_SMM_CPU_PROTOCOL *>(layout::kSmmCpu); }

// The range tests rely on the numeric order of the enum; RFLAGS lies outside both ranges and is
// tested alone.
bool SaveState::Modelled(EFI_SMM_SAVE_STATE_REGISTER R) {
  return (R >= EFI_SMM_SAVE_STATE_REGISTER_ES && R <= EFI_SMM_SAVE_STATE_REGISTER_RIP) || R == EFI_SMM_SAVE_STATE_REGISTER_RFLAGS ||
         (R >= EFI_SMM_SAVE_STATE_REGISTER_CR0 && R <= EFI_SMM_SAVE_STATE_REGISTER_CR4);
}

bool SaveState::Set(UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, uint64_t Value) {
  if (Cpu >= mCpus.size() || !Modelled(Register)) {
    return false;
  }
  mCpus[Cpu][Register] = Value;
  return true;
}

// Returns 0 both for a register never set and for a CPU out of range, so callers that must tell
// them apart check the index first.
uint64_t SaveState::Get(UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register) const {
  if (Cpu >= mCpus.size()) {
    return 0;
  }
  auto It = mCpus[Cpu].find(Register);
  return It == mCpus[Cpu].end() ? 0 : It->second;
}

std::vector<uint64_t> SaveState::Values() const {
  std::vector<uint64_t> All;
  for (const SavedRegisters &Cpu : mCpus) {
    for (const auto &[Register, Value] : Cpu) {
      All.push_back(Value);
    }
  }
  return All;
}

// Dereferences sActive, so callers test it for null first. Bad arguments win over an unmodelled
// register: Width 3 gives EFI_INVALID_PARAMETER whatever the register.
EFI_STATUS SaveState::Check(UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, const VOID *Buffer) {
  if (CpuIndex >= sActive->mCpus.size() || Buffer == nullptr || (Width != 1 && Width != 2 && Width != 4 && Width != 8)) {
    return EFI_INVALID_PARAMETER;
  }
  return Modelled(Register) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SaveState::Read(CONST EFI_SMM_CPU_PROTOCOL *, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                  VOID *Buffer) {
  if (sActive == nullptr) {
    return EFI_NOT_READY;
  }
  return Gated(sActive->mGate, "SmmCpu->ReadSaveState", nullptr, [&]() -> EFI_STATUS {
    EFI_STATUS Status = Check(Width, Register, CpuIndex, Buffer);
    if (Status == EFI_SUCCESS) {
      sActive->mGate.Hand("Buffer", Buffer, Width, false);
      uint64_t Value = sActive->Get(CpuIndex, Register);
      std::memcpy(Buffer, &Value, Width);
    }
    return Status;
  });
}

EFI_STATUS EFIAPI SaveState::Write(CONST EFI_SMM_CPU_PROTOCOL *, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                   CONST VOID *Buffer) {
  if (sActive == nullptr) {
    return EFI_NOT_READY;
  }
  return Gated(sActive->mGate, "SmmCpu->WriteSaveState", nullptr, [&]() -> EFI_STATUS {
    EFI_STATUS Status = Check(Width, Register, CpuIndex, Buffer);
    if (Status == EFI_SUCCESS) {
      // Starting from the stored value keeps the bytes a narrow write does not cover: writing
      // 0xAAAA with Width 2 over 0x11223344 leaves 0x1122AAAA.
      uint64_t Value = sActive->Get(CpuIndex, Register);
      std::memcpy(&Value, Buffer, Width);
      sActive->mCpus[CpuIndex][Register] = Value;
    }
    return Status;
  });
}

} // namespace emu
