/*
 * Remembers where an unloaded image lay and words a finding for each pointer reported as still
 * leading there. Drop sets the range, Leftover and Refuse add findings, and Take hands them over.
 * Leftover has to see a pointer before Refuse does for an injected failure to be recognised.
 */
#include "Core/CodeFence.h"

#include <cstdio>

namespace emu {

// High is exclusive, and a second Drop replaces the first range.
void CodeFence::Drop(uint64_t Low, uint64_t High, uint32_t Event) {
  mLow = Low;
  mHigh = High;
  mEvent = Event;
}

bool CodeFence::Inside(const void *Address) const {
  uint64_t A = reinterpret_cast<uint64_t>(Address);
  return A >= mLow && A < mHigh;
}

std::string CodeFence::Name(const void *Address) const {
  std::string Symbol = mNamer ? mNamer(reinterpret_cast<uint64_t>(Address)) : "";
  if (!Symbol.empty()) {
    return Symbol;
  }
  char Text[64];
  std::snprintf(Text, sizeof Text, "the image at offset 0x%llx", static_cast<unsigned long long>(reinterpret_cast<uint64_t>(Address) - mLow));
  return Text;
}

std::string CodeFence::Gone() const { return "the image unloaded at event " + std::to_string(mEvent); }

void CodeFence::Leftover(const void *Pointer, const std::string &What, bool Injected) {
  if (Injected) {
    mInjected.insert(Pointer);
  }
  mFindings.push_back(FenceFinding{What + " " + Name(Pointer) + " points into " + Gone() +
                                       (Injected ? ", left by the injected failure of its cancellation" : ""),
                                   Injected});
}

// Does not test the range itself; the answer is false for whatever pointer it is given.
bool CodeFence::Refuse(const void *Pointer, const std::string &Caller) {
  mFindings.push_back(FenceFinding{Caller + " would call " + Name(Pointer) + ", in " + Gone() + "; not called", mInjected.count(Pointer) != 0});
  return false;
}

std::vector<FenceFinding> CodeFence::Take() {
  std::vector<FenceFinding> Out;
  // Empties the findings but not mInjected, so later refusals still count as injected.
  Out.swap(mFindings);
  return Out;
}

} // namespace emu
