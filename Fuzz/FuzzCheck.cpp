#include "FuzzCheck.h"

#include "Findings/Judge.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace emu::fuzz {

namespace {
std::vector<const TargetStats *> &Registered() {
  static std::vector<const TargetStats *> All;
  return All;
}
void PrintAll() {
  for (const TargetStats *S : Registered()) {
    S->Print();
  }
}
} // namespace

void Broken(const std::string &What) {
  std::fprintf(stderr, "invariant broken: %s\n", What.c_str());
  std::abort();
}

void StopOnFindings(const std::vector<tool::Finding> &Found) {
  for (const tool::Finding &F : Found) {
    std::fprintf(stderr, "%s\n", tool::FindingLine(F).c_str());
  }
  Broken(std::to_string(Found.size()) + " finding(s), as the judge gave them above");
}

void JudgeLastEvent(const tool::Scenario &S, const tool::RunResult &R) {
  std::vector<tool::Finding> Found = tool::JudgeEvent(S, R, R.Events.size() - 1);
  if (!Found.empty()) {
    StopOnFindings(Found);
  }
}

void TargetStats::Count(InputCounter &Counter, std::chrono::steady_clock::time_point Start) {
  ++Counter.Inputs;
  Counter.Seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

void TargetStats::PrintAtExit(std::initializer_list<InputCounter *> Counters) {
  for (InputCounter *C : Counters) {
    if (mCount < sizeof mCounters / sizeof mCounters[0]) {
      mCounters[mCount++] = C;
    }
  }
  // Calling Registered() first constructs the list before the hook is set. Exit work runs in
  // reverse order, so PrintAll still finds the list alive.
  if (Registered().empty()) {
    std::atexit(PrintAll);
  }
  Registered().push_back(this);
}

void TargetStats::Print() const {
  uint64_t Total = 0;
  for (size_t I = 0; I < mCount; ++I) {
    Total += mCounters[I]->Inputs;
  }
  if (Total == 0) {
    return;
  }
  for (size_t I = 0; I < mCount; ++I) {
    const InputCounter &C = *mCounters[I];
    double Rate = C.Seconds > 0 ? double(C.Inputs) / C.Seconds : 0;
    std::fprintf(stderr, "stats %s: %s: %llu inputs, %.0f/s in the target\n", mTarget, C.Name, static_cast<unsigned long long>(C.Inputs),
                 Rate);
  }
}

} // namespace emu::fuzz
