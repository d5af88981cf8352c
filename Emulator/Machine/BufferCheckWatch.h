// Each call of the module's buffer check (SmmIsBufferOutsideSmmValid), seen
// from outside: its arguments, where its entry and its return fall in the
// event's log of the module's loads, and its answer. The function is found by
// name (the host module's dynamic symbols, the image's own symbol table),
// and its first bytes are replaced by an absolute jump to a hook here. The
// hook puts the bytes back, calls the check, and replaces them again, so the
// check runs as it was built and nothing has to be decoded or relocated: the
// same on both forms of the module, and a few stores per call on the quiet
// path. The page holding the jump stays writable while the machine lives.
//
// Not exact where the check calls itself (it does not) or faults between
// entry and return: the jump is then missing until the machine goes, which
// is also when a faulted machine stops taking events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace emu {

struct BufferCheckCall {
  uint64_t Buffer = 0;
  uint64_t Length = 0;
  size_t ReadsAtEntry = 0;  // the module's loads logged in the event before the call
  size_t ReadsAtReturn = 0; // and before it returned
  bool Returned = false;
  bool Accepted = false; // the check answered TRUE
};

class BufferCheckWatch {
public:
  // Reads counts the event's loads so far; Event is the machine's event count.
  BufferCheckWatch(std::function<size_t()> Reads, const uint32_t *Event);
  ~BufferCheckWatch();
  BufferCheckWatch(const BufferCheckWatch &) = delete;
  BufferCheckWatch &operator=(const BufferCheckWatch &) = delete;

  // Hooks the check at Function; false (nothing changed) where the bytes
  // cannot be made writable. One watch is active in the process at a time.
  bool Install(void *Function);
  // Puts the function's bytes back.
  void Uninstall();
  // The code is gone (a dropped image): forget it without touching it.
  void Forget();
  bool Installed() const { return mFunction != nullptr; }

  // The calls of the current event, in order.
  const std::vector<BufferCheckCall> &Calls();
  // The machine's events count again from the start (a reset machine): no
  // call of the old count may pass for one of the new.
  void Restart() {
    mCalls.clear();
    mCallsEvent = *mEvent;
  }

  static constexpr size_t kPatchSize = 14; // jmp [rip+0]; .quad target

private:
  static unsigned char Hook(uint64_t Buffer, uint64_t Length) __attribute__((ms_abi));
  void Patch();
  void Unpatch();
  void Fresh();

  std::function<size_t()> mReads;
  const uint32_t *mEvent;
  uint32_t mCallsEvent = 0;
  uint8_t *mFunction = nullptr;
  uint8_t mOriginal[kPatchSize] = {};
  uint8_t mJump[kPatchSize] = {};
  uintptr_t mPage = 0;
  size_t mPageSpan = 0;
  std::vector<BufferCheckCall> mCalls;
};

} // namespace emu
