/*
 * Publishes two protocols at fixed layout addresses, which must be writable beforehand.
 * PerformOperation receives no context argument, so it finds its driver through sActive, set by
 * the constructor and cleared by the destructor; this is why only one driver may live at a time.
 */
#include "Smm/PeerDrivers.h"

#include "Core/MemoryLayout.h"

#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

OperationDriver *sActive = nullptr;

} // namespace

OperationDriver::OperationDriver(ServiceGate &Gate, EFI_STATUS Answer) : mGate(Gate), mAnswer(Answer) {
  if (sActive != nullptr) {
    throw std::logic_error("an operation driver is already live");
  }
  sActive = this;
  MOVRA_SMM_OPERATION_PROTOCOL *P = Protocol();
  P->Reserved = nullptr;
  P->PerformOperation = PerformOperation;
}

OperationDriver::~OperationDriver() {
  if (sActive == this) {
    sActive = nullptr;
  }
}

MOVRA_SMM_OPERATION_PROTOCOL *OperationDriver::Protocol() const {
  return reinterpret_cast<MOVRA_SMM_OPERATION_PROTOCOL *>(layout::kOperation);
}

EFI_STATUS EFIAPI OperationDriver::PerformOperation() {
  if (sActive == nullptr) {
    return EFI_NOT_READY;
  }
  // The count rises inside the callable, so a call the gate does not let through leaves mCalls
  // unchanged.
  return Gated(sActive->mGate, "Operation->PerformOperation", nullptr, [] {
    ++sActive->mCalls;
    return sActive->mAnswer;
  });
}

VOID *PointerCheckerInterface() {
  static constexpr char kMark[] = "ZPTRCHK";
  // sizeof includes the terminating zero, so the slot needs 8 bytes.
  static_assert(sizeof kMark <= layout::kOperation - layout::kPointerChecker, "the pointer checker overruns its slot");
  auto *Interface = reinterpret_cast<uint8_t *>(layout::kPointerChecker);
  std::memcpy(Interface, kMark, sizeof kMark);
  return Interface;
}

} // namespace emu
