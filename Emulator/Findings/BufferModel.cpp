#include "Findings/BufferModel.h"

namespace emu::tool {

ModelAnswer AskModel(const BufferRuleInput &Rules, uint64_t Ebx) {
  constexpr uint64_t kBlockSize = 36;
  return AskModel(Rules, Ebx, kBlockSize);
}

ModelAnswer AskModel(const BufferRuleInput &Rules, uint64_t Buffer, uint64_t Length) {
  BufferRuling Ruling = RuleOnBuffer(Rules, Buffer, Length);
  ModelAnswer A;
  A.Accepted = Ruling.Verdict == BufferVerdict::Accepted;
  A.Line = Ruling.Line;
  // The line without its newline, as the console transcript splits it; the
  // SMRAM refusal is two DEBUG lines that the console shows as one.
  while (!A.Line.empty() && A.Line.back() == '\n') {
    A.Line.pop_back();
  }
  return A;
}

} // namespace emu::tool
