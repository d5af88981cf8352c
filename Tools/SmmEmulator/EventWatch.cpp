#include "EventWatch.h"

#include "Machine/Machine.h"

#include <cstring>

namespace emu::tool {

// Subtracts instead of adding Address + Length, which could wrap. With 36 bytes at 0x1000, 4 bytes
// at 0x1020 fit (36 - 32 = 4) and 8 do not.
bool WithinRange(uint64_t Address, uint64_t Length, uint64_t Start, uint64_t Size) {
  return Address >= Start && Address - Start <= Size && Length <= Size - (Address - Start);
}

void EventWatch::Begin(Machine &M) {
  mBefore = M.Memory().Snapshot();
  mFirstCall = M.ServiceCalls().size();
  mWrites.clear();
  mCalls.clear();
}

void EventWatch::End(Machine &M) {
  for (const MemoryChange &C : M.Memory().Diff(mBefore)) {
    if (WithinRange(C.Address, C.After.size(), layout::kBootPool, layout::kBootPoolEnd - layout::kBootPool)) {
      continue;
    }
    if (!mWrites.empty() && mWrites.back().Address + mWrites.back().Length == C.Address) {
      mWrites.back().Length += C.After.size();
    } else {
      mWrites.push_back(WriteRange{C.Address, C.After.size()});
    }
  }
  mBefore.Pages.clear();
  const std::vector<ServiceCall> &All = M.ServiceCalls();
  mCalls.assign(All.begin() + std::min(mFirstCall, All.size()), All.end());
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
