#include "Findings/EventWatch.h"

#include "Findings/ReadFindings.h"
#include "Machine/Machine.h"

#include <cstring>

namespace emu::tool {

bool WithinRange(uint64_t Address, uint64_t Length, uint64_t Start, uint64_t Size) {
  return Address >= Start && Address - Start <= Size && Length <= Size - (Address - Start);
}

void EventWatch::Begin(Machine &M) {
  mEventsBefore = M.Events();
  mFirstCall = M.Services().Sequence();
  mWrites.clear();
  mCalls.clear();
  mReads.clear();
}

void EventWatch::End(Machine &M) {
  // The log holds the last event's stores: only if the module ran at all.
  if (M.Events() != mEventsBefore) {
    for (const writewatch::WriteRecord &W : M.EventWrites()) {
      if (!mWrites.empty() && mWrites.back().Address + mWrites.back().Length == W.Address) {
        mWrites.back().Length += W.Width;
      } else {
        mWrites.push_back(WriteRange{W.Address, W.Width});
      }
    }
    mReads = EventReadLog(M, M.Services().HandedSince(mFirstCall));
  }
  mCalls = M.Services().CallsSince(mFirstCall);
}

bool EventWatch::Called(const char *Service) const {
  for (const ServiceCall &C : mCalls) {
    if (C.Service == Service) {
      return true;
    }
  }
  return false;
}

} // namespace emu::tool
