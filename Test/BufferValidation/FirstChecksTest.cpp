// The checks that hold at all times: the address limit, where it comes from,
// and the SMRAM ranges.
#include "BufferFixture.h"

#include "Model/BufferRules.h"

#include <cstring>
#include <optional>
#include <vector>

namespace emu::bufval {
namespace {

// The value is 0x7FFFFFFFFF, the top address with 39 bits. The first test asserts that a default
// rig reports the same limit, because the cases below and the position of T are computed from this
// constant.
constexpr uint64_t kMax39 = (1ull << 39) - 1;

// Ranges in the order GetCapabilities reports them. A is reported before B
// though it lies above it; P's CpuStart differs from its PhysicalStart.
struct Ranges {
  // B covers 0x40000000 to 0x40000FFF and A covers 0x40002000 to 0x40002FFF. The free page between
  // them, at 0x40001000, lets a case fill the gap exactly without touching either.
  static constexpr uint64_t kA = 0x40002000, kB = 0x40000000, kZ = 0x50000000;
  static constexpr uint64_t kPPhysical = 0x60000000, kPCpu = 0x40008000;
  // T starts at 0x7FFFFFE000 and is 0x1000 long, so 0x1000 bytes stay free from 0x7FFFFFF000 up to
  // and including the limit. Cases use that last page to reach the limit without an SMRAM overlap.
  static constexpr uint64_t kT = kMax39 - 0x1FFF; // just below the limit
  // The letters are positions in the vector TestSmramMap returns, so they must follow its push
  // order, and D = 0 with A = 1 holds only while the default map supplies one descriptor. Accept
  // and Overflow are markers well above any index.
  enum Index : size_t { D, A, B, Z, P, T, Accept = 100, Overflow = 101 };
};

// Appends the extra ranges to the default map in the order of Ranges::Index. The region states
// differ on purpose: open, locked, untested or no flag at all, a range with a nonzero size is
// expected to refuse just the same.
std::vector<EFI_SMRAM_DESCRIPTOR> TestSmramMap() {
  std::vector<EFI_SMRAM_DESCRIPTOR> Map = DefaultSmramMap();
  Map.push_back({Ranges::kA, Ranges::kA, 0x1000, EFI_SMRAM_OPEN});
  Map.push_back({Ranges::kB, Ranges::kB, 0x1000, EFI_SMRAM_LOCKED | EFI_ALLOCATED});
  Map.push_back({Ranges::kZ, Ranges::kZ, 0, EFI_SMRAM_CLOSED});
  Map.push_back({Ranges::kPPhysical, Ranges::kPCpu, 0x1000, 0});
  Map.push_back({Ranges::kT, Ranges::kT, 0x1000, EFI_NEEDS_TESTING});
  return Map;
}

struct Case {
  const char *What;
  uint64_t Buffer;
  uint64_t Length;
  size_t Expect; // a range index, Accept or Overflow
};

TEST(FirstChecks, AddressLimitAndSmramRangesToTheByte) {
  using R = Ranges;
  constexpr uint64_t S = kSmramBase, N = kSmramSize, E = S + N, Max = kMax39;
  // Two rules explain the less obvious rows. Length itself may not exceed Max, so (0, Max + 1)
  // overflows although its last byte would be Max. An overlap exists when the start of either
  // region lies inside the other, ends excluded: a zero-length buffer at S is refused because S is
  // in SMRAM, and (kZ - 1, 2) hits the empty range because kZ is in the buffer, while (kZ, 0) hits
  // nothing.
  const Case Cases[] = {
      {"last byte at the limit", Max, 1, R::Accept},
      {"zero length at the limit", Max, 0, R::Accept},
      {"one byte past the limit", Max, 2, R::Overflow},
      {"zero length past the limit", Max + 1, 0, R::Overflow},
      {"the whole addressable space", 0, Max + 1, R::Overflow},
      {"length of all ones", 1, ~0ull, R::Overflow},
      {"start of all ones", ~0ull, 1, R::Overflow},
      {"zero length at all ones", ~0ull, 0, R::Overflow},
      {"Length = Max passes the limit, then encloses SMRAM", 0, Max, R::D},
      {"ends at the limit, starts where T ends", R::kT + 0x1000, Max - (R::kT + 0x1000) + 1, R::Accept},
      {"one byte longer", R::kT + 0x1000, Max - (R::kT + 0x1000) + 2, R::Overflow},
      {"the limit is tested before SMRAM", R::kT + 0x800, 0x2000, R::Overflow},
      {"address 0 is not special", 0, 0x1000, R::Accept},
      {"ends where SMRAM begins", S - 0x10, 0x10, R::Accept},
      {"one byte longer reaches SMRAM", S - 0x10, 0x11, R::D},
      {"zero length at S", S, 0, R::D},
      {"zero length just below S", S - 1, 0, R::Accept},
      {"inside SMRAM", S + 0x100, 36, R::D},
      {"last byte of SMRAM", E - 1, 1, R::D},
      {"starts at S + N", E, 0x10, R::Accept},
      {"zero length at S + N", E, 0, R::Accept},
      {"encloses SMRAM", S - 0x100, N + 0x200, R::D},
      {"contains the start of a zero-size range", R::kZ - 1, 2, R::Z},
      {"starts at a zero-size range", R::kZ, 1, R::Z},
      {"zero length at a zero-size range", R::kZ, 0, R::Accept},
      {"ends at a zero-size range", R::kZ - 0x10, 0x10, R::Accept},
      {"starts just past a zero-size range", R::kZ + 1, 0x10, R::Accept},
      {"overlaps A and B: the first reported is named", R::kB + 0x800, 0x2000, R::A},
      {"encloses B and A", R::kB - 0x10, 0x4000, R::A},
      {"fills the gap between B and A", R::kB + 0x1000, 0x1000, R::Accept},
      {"PhysicalStart is not the range", R::kPPhysical, 0x10, R::Accept},
      {"CpuStart is", R::kPCpu + 0x10, 1, R::P},
      {"a range near the limit", R::kT, 1, R::T},
  };

  PlatformConfig Config;
  Config.Smram = TestSmramMap();
  Rig Rig(Config);
  ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
  // A fatal check, since with another limit the rows built on kMax39 would fail for reasons
  // unrelated to what they describe.
  ASSERT_EQ(Rig.Max(), Max);

  // The library's own copy: the map as reported, in SMRAM.
  auto *Copy = Rig.Global<EFI_SMRAM_DESCRIPTOR *>("mSmmMemLibInternalSmramRanges");
  // The count has to match before the memcmp below, which reads that many descriptors through the
  // library's pointer.
  ASSERT_EQ(Rig.Global<UINTN>("mSmmMemLibInternalSmramRangeCount"), Config.Smram.size());
  EXPECT_TRUE(InSmram(Copy));
  EXPECT_EQ(std::memcmp(Copy, Config.Smram.data(), Config.Smram.size() * sizeof(EFI_SMRAM_DESCRIPTOR)), 0);

  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    std::string Expected;
    // Both markers must be sorted out before Expect is used as an index, because 100 or 101 would
    // read past the end of the map.
    if (C.Expect == R::Overflow) {
      Expected = OverflowLine(C.Buffer, C.Length, Max);
    } else if (C.Expect != R::Accept) {
      const EFI_SMRAM_DESCRIPTOR &Range = Config.Smram[C.Expect];
      Expected = OverlapLines(C.Buffer, C.Length, Range.CpuStart, Range.PhysicalSize);
    }
    Verdict V = Rig.Check(C.Buffer, C.Length);
    EXPECT_EQ(V.Accepted, C.Expect == R::Accept);
    // For an accepted buffer Expected stays empty, so this also requires that acceptance prints
    // nothing.
    EXPECT_EQ(V.Output, Expected);
  }
}

// Every buffer starting near an edge, with lengths near every range's size,
// against the independent statement of the rules. The console is silenced
// (mask 0): whether a refusal prints never changes the verdict.
TEST(FirstChecks, BoundarySweepAgreesWithTheRules) {
  PlatformConfig Config;
  Config.Smram = TestSmramMap();
  // The cells have to be cleared before the rig is built from Config. The last check of the test
  // confirms that the console then stays empty from load through the whole sweep.
  for (uint8_t Cell = 0x7A; Cell <= 0x7D; ++Cell) {
    Config.Board.CmosCells[Cell] = 0;
  }
  Rig Rig(Config);
  ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);

  // The rules are derived from the same Config the rig loads, so a change to the map reaches both
  // sides of the comparison.
  const BufferRuleInput Rules = RulesFor(Config, PlatformDelivery{});
  std::vector<uint64_t> Edges = {0, Rig.Max(), Rig.Max() + 1};
  std::vector<uint64_t> Lengths = {0, 1, 2, 0x10, 0xFFF, 0x1000, 0x1001, 0x2000};
  for (const EFI_SMRAM_DESCRIPTOR &D : Config.Smram) {
    Edges.push_back(D.CpuStart);
    Edges.push_back(D.CpuStart + D.PhysicalSize);
    // Lengths of size, size + 1 and size + 2, combined with starts up to two bytes either side of
    // an edge, make buffers end just before, at and just after the range boundaries.
    for (uint64_t Delta : {0ull, 1ull, 2ull}) {
      Lengths.push_back(D.PhysicalSize + Delta);
    }
  }
  for (uint64_t Edge : Edges) {
    for (uint64_t Delta : {-2ll, -1ll, 0ll, 1ll, 2ll}) {
      // The addition is meant to wrap: edge 0 with Delta -2 gives 0xFFFFFFFFFFFFFFFE, a start far
      // above the limit.
      const uint64_t Buffer = Edge + uint64_t(Delta);
      for (uint64_t Length : Lengths) {
        const BufferRuling Ruling = RuleOnBuffer(Rules, Buffer, Length);
        EXPECT_EQ(Rig.Accepts(Buffer, Length), Ruling.Verdict == BufferVerdict::Accepted)
            << Hex(Buffer) << " + " << Hex(Length) << ": the rules say " << BufferVerdictName(Ruling.Verdict);
      }
    }
  }
  EXPECT_EQ(Rig.Console(), "");
}

struct LimitCase {
  const char *What;
  // Without a value the platform publishes no CPU HOB, and the width has to come from CPUID.
  std::optional<uint8_t> HobBits;
  uint32_t HighestExtendedLeaf;
  uint8_t CpuidBits;
  uint8_t ExpectBits;
  bool ExpectAssertion;
};

TEST(AddressLimit, FromTheCpuHobOrCpuid) {
  // A HOB decides when present. Otherwise CPUID counts if its highest extended leaf is at least
  // 0x80000008, and 36 bits is the fallback. The leaf 0x10 row catches a signed comparison, where
  // 0x80000008 would be negative and 0x10 would wrongly pass. Both sources are capped at 48 bits,
  // and the assertion starts above 52, so 52 is capped silently while 53 asserts and still loads.
  const LimitCase Cases[] = {
      {"no HOB, highest extended leaf below 0x80000008", std::nullopt, 0x80000007, 46, 36, false},
      {"no HOB, highest extended leaf compared unsigned", std::nullopt, 0x00000010, 46, 36, false},
      {"no HOB, CPUID reports 46 bits", std::nullopt, 0x80000008, 46, 46, false},
      {"no HOB, a higher extended leaf", std::nullopt, 0x80000021, 42, 42, false},
      {"no HOB, CPUID reports 50 bits", std::nullopt, 0x80000008, 50, 48, false},
      {"HOB 39 wins over CPUID 46", 39, 0x80000008, 46, 39, false},
      {"HOB 46", 46, 0x80000008, 39, 46, false},
      {"HOB 50 is capped at 48", 50, 0x80000008, 39, 48, false},
      {"HOB 52 is capped at 48", 52, 0x80000008, 39, 48, false},
      {"HOB 53 asserts, then is capped at 48", 53, 0x80000008, 39, 48, true},
  };
  for (const LimitCase &C : Cases) {
    SCOPED_TRACE(C.What);
    PlatformConfig Config;
    Config.CpuHobMemorySpace = C.HobBits;
    Config.Cpuid.SetHighestExtendedLeaf(C.HighestExtendedLeaf);
    Config.Cpuid.SetPhysicalAddressBits(C.CpuidBits);
    Rig Rig(Config);
    ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);

    const uint64_t Max = (1ull << C.ExpectBits) - 1;
    EXPECT_EQ(Rig.Max(), Max);
    const std::string Console = Rig.Console();
    // The newline closes the match, so a longer number that begins with the same digits cannot
    // satisfy it: 36 bits give nine F digits, 48 bits give twelve.
    EXPECT_NE(Console.find("mSmmMemLibInternalMaximumSupportAddress = " + Hex(Max) + "\n"), std::string::npos) << Console;
    EXPECT_EQ(!Rig.M.Breakpoints().empty(), C.ExpectAssertion);
    EXPECT_EQ(Console.find("PhysicalAddressBits <= 52") != std::string::npos, C.ExpectAssertion) << Console;

    EXPECT_TRUE(Rig.Check(Max, 1).Accepted);
    Verdict Past = Rig.Check(Max, 2);
    EXPECT_FALSE(Past.Accepted);
    EXPECT_EQ(Past.Output, OverflowLine(Max, 2, Max));
  }
}

} // namespace
} // namespace emu::bufval
