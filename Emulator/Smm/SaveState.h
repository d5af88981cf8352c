// The SMM CPU driver: EFI_SMM_CPU_PROTOCOL over each processor's saved
// registers. Every modelled register is kept as 64 bits; a read or write of
// width 1, 2, 4 or 8 takes the low bytes.
#pragma once

#include "Core/Efi.h"

#include "Core/FaultPlan.h"

#include <cstdint>
#include <map>
#include <vector>

namespace emu {

using SavedRegisters = std::map<EFI_SMM_SAVE_STATE_REGISTER, uint64_t>;

class SaveState {
public:
  SaveState(ServiceGate &Gate, UINTN NumberOfCpus, const std::vector<SavedRegisters> &Initial);
  ~SaveState();
  SaveState(const SaveState &) = delete;
  SaveState &operator=(const SaveState &) = delete;

  EFI_SMM_CPU_PROTOCOL *Protocol() const;
  static bool Modelled(EFI_SMM_SAVE_STATE_REGISTER Register);

  // False when Cpu or Register is not modelled.
  bool Set(UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, uint64_t Value);
  uint64_t Get(UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register) const;
  // Every saved value of every CPU: what an SMI hands its handlers.
  std::vector<uint64_t> Values() const;
  UINTN NumberOfCpus() const { return mCpus.size(); }

private:
  static EFI_STATUS EFIAPI Read(CONST EFI_SMM_CPU_PROTOCOL *This, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                VOID *Buffer);
  static EFI_STATUS EFIAPI Write(CONST EFI_SMM_CPU_PROTOCOL *This, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                 CONST VOID *Buffer);
  static EFI_STATUS Check(UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, const VOID *Buffer);

  ServiceGate &mGate;
  std::vector<SavedRegisters> mCpus;
};

} // namespace emu
