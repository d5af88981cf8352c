// A refused block whose bytes change in an SMI: the module's doing where
// nothing else writes, but not over the SMM core's own tables or the
// image's pages, which change in every SMI whatever the handler does.
#include "Core/MemoryLayout.h"
#include "Findings/Acceptance.h"

#include <gtest/gtest.h>

namespace {

using namespace emu;
using namespace emu::tool;

std::vector<Finding> RefusedBlockChangedAt(uint64_t Block, size_t Offset) {
  Scenario S;
  RunResult R;
  EventResult E;
  E.Index = 0;
  E.Kind = EventKind::Smi;
  E.Ran = true;
  E.Handled = true;
  E.Rbx = Block;
  E.Model = ModelAnswer{false, true, "SmmIsBufferOutsideSmmValid: Overlap"};
  BlockSnapshot B;
  B.Address = Block;
  B.Before.assign(36, 0x5A);
  B.After = B.Before;
  B.After[Offset] ^= 0xFF;
  E.Block = B;
  R.Events.push_back(E);
  return AcceptanceEvent(S, R, 0);
}

TEST(Acceptance, ARefusedBlockChangedCountsOnlyWhereNothingElseWrites) {
  const struct {
    const char *Where;
    uint64_t Block;
    bool Finding;
  } Rows[] = {
      {"free SMRAM above the pool's start", layout::kSmramEnd - 0x1000, true},
      {"the SMM core's tables", layout::kSmst + 0x63, false},
      {"the image's pages", layout::kSmmImage + 0x100, false},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.Where);
    bool Written = false;
    for (const Finding &F : RefusedBlockChangedAt(Row.Block, 20)) {
      Written = Written || F.Class == "refused-block-written";
    }
    EXPECT_EQ(Written, Row.Finding);
  }
}

} // namespace
