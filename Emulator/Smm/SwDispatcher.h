// The software-SMI dispatch driver: EFI_SMM_SW_DISPATCH2_PROTOCOL in SMRAM,
// and the dispatcher that runs the handlers registered for a value when the
// machine raises that software SMI.
#pragma once

#include "Core/Efi.h"

#include "Core/CodeFence.h"
#include "Core/FaultPlan.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

namespace emu {

// What the handlers of one SMI returned, in order. Most values have one
// handler: a few statuses are kept in place, so an SMI allocates nothing.
class HandlerStatuses {
public:
  using value_type = EFI_STATUS;
  using iterator = const EFI_STATUS *;
  using const_iterator = const EFI_STATUS *;

  HandlerStatuses() = default;
  HandlerStatuses(std::initializer_list<EFI_STATUS> Statuses) {
    for (EFI_STATUS S : Statuses) {
      push_back(S);
    }
  }

  void push_back(EFI_STATUS Status) {
    if (mMore.empty() && mSize < kInPlace) {
      mInPlace[mSize++] = Status;
      return;
    }
    if (mMore.empty()) {
      mMore.assign(mInPlace, mInPlace + mSize);
    }
    mMore.push_back(Status);
    ++mSize;
  }
  void clear() {
    mSize = 0;
    mMore.clear();
  }
  bool empty() const { return mSize == 0; }
  size_t size() const { return mSize; }
  const EFI_STATUS *begin() const { return mMore.empty() ? mInPlace : mMore.data(); }
  const EFI_STATUS *end() const { return begin() + mSize; }
  EFI_STATUS operator[](size_t Index) const { return begin()[Index]; }
  EFI_STATUS front() const { return *begin(); }
  EFI_STATUS back() const { return end()[-1]; }

  friend bool operator==(const HandlerStatuses &A, const HandlerStatuses &B) {
    return std::equal(A.begin(), A.end(), B.begin(), B.end());
  }
  friend bool operator==(const HandlerStatuses &A, const std::vector<EFI_STATUS> &B) {
    return std::equal(A.begin(), A.end(), B.begin(), B.end());
  }

private:
  static constexpr size_t kInPlace = 4;
  EFI_STATUS mInPlace[kInPlace] = {};
  size_t mSize = 0;
  std::vector<EFI_STATUS> mMore; // all of them, once there are more than kInPlace
};

class SwDispatcher {
public:
  static constexpr UINTN kMaximumSwiValue = 0xFF;

  explicit SwDispatcher(ServiceGate &Gate);
  ~SwDispatcher();
  SwDispatcher(const SwDispatcher &) = delete;
  SwDispatcher &operator=(const SwDispatcher &) = delete;

  EFI_SMM_SW_DISPATCH2_PROTOCOL *Protocol() const;

  // Calls every handler registered for Value, in registration order, with
  // its dispatch handle, its register context, an EFI_SMM_SW_CONTEXT in
  // SMRAM (SwSmiCpuIndex = RaisingCpu, the CPU whose save state holds the
  // caller's registers) and that context's size, and appends what each returns.
  void Raise(UINT8 Value, UINTN RaisingCpu, HandlerStatuses &Statuses);

  // The CPU that runs the handlers when none is named: the next one after
  // the raising CPU whenever there are several. Every CPU enters SMM and
  // one of them, often not the one that wrote the SMI command port, runs
  // the dispatcher; so a handler that reads its own CPU's save state
  // instead of SwSmiCpuIndex's reads the wrong one.
  static UINTN DefaultExecutingCpu(UINTN RaisingCpu, UINTN NumberOfCpus);

  bool Registered(UINTN Value) const;
  size_t HandlerCount() const { return mHandlers.size(); }
  struct Registration {
    UINTN Value;
    EFI_SMM_HANDLER_ENTRY_POINT2 Function;
  };
  // The registered handlers, in registration order.
  std::vector<Registration> Handlers() const;
  // Asked before each handler runs; none: every one runs.
  void SetFence(CodeFence *Fence) { mFence = Fence; }

private:
  static EFI_STATUS EFIAPI Register(CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                    EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
  static EFI_STATUS EFIAPI UnRegister(CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);

  // The fence's answer for a handler of the dropped image.
  bool Admitted(const void *Function, UINT8 Value);

  struct Handler {
    UINTN Value;
    EFI_SMM_HANDLER_ENTRY_POINT2 Function;
  };

  ServiceGate &mGate;
  uint64_t mNextHandle = 1;
  std::map<uint64_t, Handler> mHandlers; // dispatch handle -> handler, registration order
  CodeFence *mFence = nullptr;
};

} // namespace emu
