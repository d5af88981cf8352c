// The software-SMI dispatch driver: EFI_SMM_SW_DISPATCH2_PROTOCOL in SMRAM,
// and the dispatcher that runs the handlers registered for a value when the
// machine raises that software SMI.
#pragma once

#include "Core/Efi.h"

#include "Core/CodeFence.h"
#include "Core/FaultPlan.h"

#include <cstdint>
#include <map>
#include <vector>

namespace emu {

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
  void Raise(UINT8 Value, UINTN RaisingCpu, std::vector<EFI_STATUS> &Statuses);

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
