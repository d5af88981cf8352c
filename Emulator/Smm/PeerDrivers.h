// Protocols that other SMM drivers publish and the module consumes: the
// pointer checker (only its presence matters) and the operation protocol,
// whose PerformOperation answers a configured status.
#pragma once

#include "Core/Efi.h"

#include "Core/FaultPlan.h"

#include <cstdint>

namespace emu {

class OperationDriver {
public:
  OperationDriver(ServiceGate &Gate, EFI_STATUS Answer);
  ~OperationDriver();
  OperationDriver(const OperationDriver &) = delete;
  OperationDriver &operator=(const OperationDriver &) = delete;

  MOVRA_SMM_OPERATION_PROTOCOL *Protocol() const;
  void SetAnswer(EFI_STATUS Answer) { mAnswer = Answer; }
  uint64_t Calls() const { return mCalls; }

private:
  static EFI_STATUS EFIAPI PerformOperation();

  ServiceGate &mGate;
  EFI_STATUS mAnswer;
  uint64_t mCalls = 0;
};

// The pointer checker's interface: opaque to the module.
VOID *PointerCheckerInterface();

} // namespace emu
