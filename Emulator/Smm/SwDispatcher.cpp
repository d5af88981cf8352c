#include "Smm/SwDispatcher.h"

#include "Core/Guids.h"
#include "Core/MemoryLayout.h"

#include <cstdio>
#include <stdexcept>

namespace emu {

namespace {

SwDispatcher *sActive = nullptr;

// Dispatch handles are tokens just below the register contexts.
constexpr uint64_t kHandleBase = layout::kSwRegisterContexts - 0x800;

// One slot per SMI value, so Value must not exceed kMaximumSwiValue. Handlers are given this slot,
// not the caller's own RegisterContext, which need not outlive the Register call.
EFI_SMM_SW_REGISTER_CONTEXT *ContextFor(UINTN Value) {
  return reinterpret_cast<EFI_SMM_SW_REGISTER_CONTEXT *>(layout::kSwRegisterContexts + Value * sizeof(EFI_SMM_SW_REGISTER_CONTEXT));
}

} // namespace

SwDispatcher::SwDispatcher(ServiceGate &Gate) : mGate(Gate) {
  if (sActive != nullptr) {
    throw std::logic_error("a software-SMI dispatcher is already live");
  }
  sActive = this;
  EFI_SMM_SW_DISPATCH2_PROTOCOL *P = Protocol();
  P->Register = Register;
  P->UnRegister = UnRegister;
  P->MaximumSwiValue = kMaximumSwiValue;
}

SwDispatcher::~SwDispatcher() {
  if (sActive == this) {
    sActive = nullptr;
  }
}

EFI_SMM_SW_DISPATCH2_PROTOCOL *SwDispatcher::Protocol() const {
  return reinterpret_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(layout::kSwDispatch2);
}

// Searches linearly because the map is keyed by handle and not by value.
bool SwDispatcher::Registered(UINTN Value) const {
  for (const auto &[Handle, H] : mHandlers) {
    if (H.Value == Value) {
      return true;
    }
  }
  return false;
}

EFI_STATUS EFIAPI SwDispatcher::Register(CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                         EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle) {
  if (sActive == nullptr) {
    return EFI_NOT_READY;
  }
  SwDispatcher &D = *sActive;
  return Gated(D.mGate, "SwDispatch2->Register", nullptr, [&]() -> EFI_STATUS {
    if (DispatchFunction == nullptr || RegisterContext == nullptr || DispatchHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    D.mGate.Hand("DispatchFunction", reinterpret_cast<const void *>(DispatchFunction), 0, false);
    D.mGate.Hand("RegisterContext", RegisterContext, sizeof(EFI_SMM_SW_REGISTER_CONTEXT), true);
    D.mGate.Hand("DispatchHandle", DispatchHandle, sizeof(EFI_HANDLE), false);
    UINTN Value = RegisterContext->SwSmiInputValue;
    if (Value == UINTN(-1)) {
      // Any free value, as the protocol allows.
      for (Value = 0; Value <= kMaximumSwiValue && D.Registered(Value); ++Value) {
      }
      if (Value > kMaximumSwiValue) {
        return EFI_OUT_OF_RESOURCES;
      }
      RegisterContext->SwSmiInputValue = Value;
    }
    if (Value > kMaximumSwiValue || D.Registered(Value)) {
      return EFI_INVALID_PARAMETER;
    }
    ContextFor(Value)->SwSmiInputValue = Value;
    uint64_t Handle = D.mNextHandle++;
    D.mHandlers.emplace(Handle, Handler{Value, DispatchFunction});
    *DispatchHandle = reinterpret_cast<EFI_HANDLE>(kHandleBase + Handle * 8);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SwDispatcher::UnRegister(CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  if (sActive == nullptr) {
    return EFI_NOT_READY;
  }
  SwDispatcher &D = *sActive;
  return Gated(D.mGate, "SwDispatch2->UnRegister", nullptr, [&]() -> EFI_STATUS {
    uint64_t Token = reinterpret_cast<uint64_t>(DispatchHandle);
    // The first test also keeps the subtraction from wrapping for a null or low handle.
    if (Token < kHandleBase || (Token - kHandleBase) % 8 != 0) {
      return EFI_INVALID_PARAMETER;
    }
    // Unregistering the same handle twice fails the second time, as does kHandleBase itself, since
    // number 0 is not issued.
    return D.mHandlers.erase((Token - kHandleBase) / 8) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  });
}

std::vector<SwDispatcher::Registration> SwDispatcher::Handlers() const {
  std::vector<Registration> All;
  for (const auto &[Handle, H] : mHandlers) {
    All.push_back(Registration{H.Value, H.Function});
  }
  return All;
}

// With 4 CPUs, raising CPU 1 gives 2 and raising CPU 3 wraps to 0.
UINTN SwDispatcher::DefaultExecutingCpu(UINTN RaisingCpu, UINTN NumberOfCpus) {
  return NumberOfCpus <= 1 ? RaisingCpu : (RaisingCpu + 1) % NumberOfCpus;
}

// Dereferences mFence, so Raise tests it for null first.
bool SwDispatcher::Admitted(const void *Function, UINT8 Value) {
  char Caller[64];
  std::snprintf(Caller, sizeof Caller, "the software-SMI dispatcher, for SMI 0x%02X,", unsigned(Value));
  return mFence->Admit(Function, Caller);
}

void SwDispatcher::Raise(UINT8 Value, UINTN RaisingCpu, HandlerStatuses &Statuses) {
  // A handler may register or unregister others: look each handle up afresh
  // (one a handler before it unregistered is gone), and leave out those
  // registered meanwhile (handles only grow).
  uint64_t Limit = mNextHandle;
  for (auto It = mHandlers.begin(); It != mHandlers.end() && It->first < Limit;) {
    uint64_t Handle = It->first;
    if (It->second.Value != Value) {
      ++It;
      continue;
    }
    auto *Sw = reinterpret_cast<EFI_SMM_SW_CONTEXT *>(layout::kSwContext);
    *Sw = EFI_SMM_SW_CONTEXT{};
    Sw->SwSmiCpuIndex = RaisingCpu;
    Sw->CommandPort = Value;
    Sw->DataPort = 0;
    auto *Size = reinterpret_cast<UINTN *>(layout::kSwContextSize);
    *Size = sizeof(EFI_SMM_SW_CONTEXT);
    EFI_HANDLE DispatchHandle = reinterpret_cast<EFI_HANDLE>(kHandleBase + Handle * 8);
    EFI_SMM_HANDLER_ENTRY_POINT2 Function = It->second.Function;
    if (mFence == nullptr || !mFence->Dropped() || Admitted(reinterpret_cast<const void *>(Function), Value)) {
      Statuses.push_back(Function(DispatchHandle, ContextFor(Value), Sw, Size));
    }
    It = mHandlers.upper_bound(Handle);
  }
}

} // namespace emu
