// What the module's loads during one event make of it, as a reader of the
// report sees each kind of finding: a byte of an SMI read twice, a block read
// before its acceptance (shown by the call that follows it) or never
// accepted, memory outside the block, the tables handed over at the time and
// the devices. Each row is one event's loads and what they must show.
#include "Findings/ReadFindings.h"

#include <gtest/gtest.h>

namespace emu::tool {
namespace {

constexpr uint64_t kBlock = 0x20000000;
constexpr uint64_t kTable = 0x10002000;
constexpr uint64_t kWindow = 0xFD000000;
constexpr uint64_t kAccepted = 5; // the Sequence of the call that shows acceptance

struct Expected {
  ReadFindingKind Kind;
  uint64_t Address;
  uint64_t Length;
  unsigned Times = 1;
};

struct Row {
  const char *Case;
  EventKind Kind;
  std::vector<ReadResult> Reads; // Address, Width, Value, Calls
  std::vector<Expected> Findings;
  bool Accepted = true;
};

ReadRules RulesOf(const Row &R) {
  ReadRules Rules;
  Rules.Kind = R.Kind;
  Rules.Block = R.Kind == EventKind::Smi ? kBlock : 0;
  if (R.Accepted) {
    Rules.AcceptedAt = kAccepted;
  }
  if (R.Kind == EventKind::EndOfDxe) {
    Rules.Tables.push_back(MemorySpan{kTable, 0x40, "the memory attributes table"});
  }
  Rules.Devices.push_back(MemorySpan{kWindow, 0x1000, "the register window"});
  return Rules;
}

using K = ReadFindingKind;

TEST(ReadFindings, EachKindOfReadIsFoundAndNothingElse) {
  const Row Rows[] = {
      {"the block copied once after acceptance", EventKind::Smi, {{kBlock, 8, 0, 5}, {kBlock + 8, 8, 0, 5}, {kBlock + 32, 4, 0, 5}}, {}},
      {"Operation read again after the copy",
       EventKind::Smi,
       {{kBlock, 8, 0, 5}, {kBlock + 4, 4, 0, 6}},
       {{K::DoubleFetch, kBlock + 4, 4, 2}}},
      {"a byte read three times",
       EventKind::Smi,
       {{kBlock, 1, 0, 5}, {kBlock, 1, 0, 5}, {kBlock, 1, 0, 6}},
       {{K::DoubleFetch, kBlock, 1, 3}}},
      {"a register polled", EventKind::Smi, {{kWindow + 0x10, 4, 0, 5}, {kWindow + 0x10, 4, 0, 5}}, {}},
      {"the block peeked at before the check",
       EventKind::Smi,
       {{kBlock + 4, 4, 0, 2}, {kBlock, 8, 0, 5}},
       {{K::DoubleFetch, kBlock + 4, 4, 2}, {K::BeforeAccepted, kBlock + 4, 4}}},
      {"a block never accepted, read", EventKind::Smi, {{kBlock, 4, 0, 2}}, {{K::BeforeAccepted, kBlock, 4}}, false},
      {"four bytes past the block", EventKind::Smi, {{kBlock + 32, 8, 0, 5}}, {{K::NeverHandedOver, kBlock + 36, 4}}},
      {"a platform table in an SMI", EventKind::Smi, {{kTable, 8, 0, 5}}, {{K::NeverHandedOver, kTable, 8}}},
      {"the same table at End-of-DXE, twice", EventKind::EndOfDxe, {{kTable, 8, 0, 1}, {kTable, 8, 0, 2}}, {}},
      {"past that table's bytes at End-of-DXE", EventKind::EndOfDxe, {{kTable + 0x3C, 8, 0, 1}}, {{K::NeverHandedOver, kTable + 0x40, 4}}},
      {"free RAM in a protocol call", EventKind::ServiceCall, {{kBlock, 2, 0, 1}}, {{K::NeverHandedOver, kBlock, 2}}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    std::vector<ReadFinding> Got = FindReadFindings(RulesOf(R), R.Reads);
    ASSERT_EQ(Got.size(), R.Findings.size());
    for (size_t N = 0; N < Got.size(); ++N) {
      EXPECT_EQ(Got[N].Kind, R.Findings[N].Kind) << N;
      EXPECT_EQ(Got[N].Address, R.Findings[N].Address) << N;
      EXPECT_EQ(Got[N].Length, R.Findings[N].Length) << N;
      EXPECT_EQ(Got[N].Times, R.Findings[N].Times) << N;
    }
  }
}

// A service's reads of what it was handed sit among the module's loads, but
// the check's entry and return count the module's loads alone; and a byte the
// module and a service both read is a double fetch that names the service.
TEST(ReadFindings, AServicesReadsCountWhereTheyFellAndAreNamed) {
  const std::string Set = "SmmVariable->SmmSetVariable";
  ReadRules Rules;
  Rules.Kind = EventKind::Smi;
  Rules.Block = kBlock;
  Rules.ByCheck = true;
  Rules.AcceptedAt = 1; // the check returned after the module's first load
  std::vector<ReadFinding> Got =
      FindReadFindings(Rules, {{kBlock + 8, 4, 0, 0, Set}, {kBlock + 16, 4, 0, 0, {}}, {kBlock + 20, 4, 0, 1, {}}});
  // The service's read and the module's first load, not its second.
  ASSERT_EQ(Got.size(), 2u);
  for (size_t N = 0; N < 2; ++N) {
    EXPECT_EQ(Got[N].Kind, K::BeforeAccepted);
    EXPECT_EQ(Got[N].Address, kBlock + 8 + 8 * N);
    EXPECT_EQ(Got[N].Length, 4u);
  }

  Rules.AcceptedAt = 0;
  Got = FindReadFindings(Rules, {{kBlock, 8, 0, 0, {}}, {kBlock + 4, 4, 0, 1, Set}});
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Kind, K::DoubleFetch);
  EXPECT_EQ(Got[0].Address, kBlock + 4);
  EXPECT_EQ(
      ReadFindingText(Got[0]).rfind("the module read 4 bytes at 0x20000004 twice in one SMI, once through " + Set + ": a double fetch", 0),
      0u)
      << ReadFindingText(Got[0]);
}

} // namespace
} // namespace emu::tool
