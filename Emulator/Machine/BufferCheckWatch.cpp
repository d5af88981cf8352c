#include "Machine/BufferCheckWatch.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace emu {
namespace {

BufferCheckWatch *gActive = nullptr;

// The check's own type, to the letter (UINT64 is unsigned long long): the
// sanitizer holds a call through a pointer to the callee's type.
typedef unsigned char(__attribute__((ms_abi)) * CHECK_FUNCTION)(unsigned long long, unsigned long long);

} // namespace

BufferCheckWatch::BufferCheckWatch(std::function<size_t()> Reads, const uint32_t *Event) : mReads(std::move(Reads)), mEvent(Event) {}

BufferCheckWatch::~BufferCheckWatch() { Uninstall(); }

bool BufferCheckWatch::Install(void *Function) {
  if (Function == nullptr || mFunction != nullptr || gActive != nullptr) {
    return false;
  }
  auto *At = static_cast<uint8_t *>(Function);
  // jmp qword [rip+0], then the hook's address: no register changes.
  mJump[0] = 0xFF;
  mJump[1] = 0x25;
  std::memset(mJump + 2, 0, 4);
  const uint64_t Target = reinterpret_cast<uintptr_t>(&BufferCheckWatch::Hook);
  std::memcpy(mJump + 6, &Target, sizeof Target);
  // Another watch left its jump (a process that lost a machine mid-call):
  // the bytes under it are not known here.
  if (std::memcmp(At, mJump, kPatchSize) == 0) {
    return false;
  }
  const uintptr_t Page = uintptr_t(sysconf(_SC_PAGESIZE));
  mPage = reinterpret_cast<uintptr_t>(At) & ~(Page - 1);
  mPageSpan = ((reinterpret_cast<uintptr_t>(At) + kPatchSize + Page - 1) & ~(Page - 1)) - mPage;
  if (mprotect(reinterpret_cast<void *>(mPage), mPageSpan, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    return false;
  }
  std::memcpy(mOriginal, At, kPatchSize);
  mFunction = At;
  gActive = this;
  mCalls.clear();
  Patch();
  return true;
}

void BufferCheckWatch::Uninstall() {
  if (mFunction == nullptr) {
    return;
  }
  Unpatch();
  mprotect(reinterpret_cast<void *>(mPage), mPageSpan, PROT_READ | PROT_EXEC);
  Forget();
}

void BufferCheckWatch::Forget() {
  mFunction = nullptr;
  if (gActive == this) {
    gActive = nullptr;
  }
}

void BufferCheckWatch::Patch() { std::memcpy(mFunction, mJump, kPatchSize); }

void BufferCheckWatch::Unpatch() { std::memcpy(mFunction, mOriginal, kPatchSize); }

void BufferCheckWatch::Fresh() {
  if (mCallsEvent != *mEvent) {
    mCalls.clear();
    mCallsEvent = *mEvent;
  }
}

const std::vector<BufferCheckCall> &BufferCheckWatch::Calls() {
  Fresh();
  return mCalls;
}

unsigned char BufferCheckWatch::Hook(uint64_t Buffer, uint64_t Length) {
  BufferCheckWatch &W = *gActive;
  W.Fresh();
  size_t Index = W.mCalls.size();
  W.mCalls.push_back(BufferCheckCall{Buffer, Length, W.mReads(), 0, false, false});
  W.Unpatch();
  const unsigned char Answer = reinterpret_cast<CHECK_FUNCTION>(W.mFunction)(Buffer, Length);
  W.Patch();
  BufferCheckCall &C = W.mCalls[Index];
  C.ReadsAtReturn = W.mReads();
  C.Returned = true;
  C.Accepted = Answer != 0;
  return Answer;
}

} // namespace emu
