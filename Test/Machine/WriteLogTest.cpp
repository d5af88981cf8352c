// The write log, from machine code run as the module: every store to normal
// RAM or the open bus during an event is logged with its address, width and
// value, unchanged values and forms the decoder does not know included,
// whether the store is emulated or stepped; the emulator's own writes are
// carried out but not logged; outside events nothing is logged, yet every
// written page is dirty, so snapshots, diffs and resets see it.
#include "Bus/AccessTrace.h"
#include "Bus/VirtualClock.h"
#include "Core/MemoryLayout.h"
#include "Machine/GuardedCall.h"
#include "Machine/WriteLog.h"
#include "Memory/PhysicalMemory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;
using writewatch::WriteRecord;

// A host page of code, counted as the module's: void (uint64_t Address, uint64_t Value).
class ModuleCode {
public:
  ModuleCode(WriteLog &Log, const Bytes &Code) {
    mPage = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memcpy(mPage, Code.data(), Code.size());
    mprotect(mPage, 0x1000, PROT_READ | PROT_EXEC);
    Log.SetModuleCode(uint64_t(mPage), uint64_t(mPage) + 0x1000);
  }
  ~ModuleCode() { munmap(mPage, 0x1000); }
  uint64_t Run(uint64_t Address, uint64_t Value) const { return reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(mPage)(Address, Value); }

private:
  void *mPage;
};

struct WriteLogFixture : ::testing::Test {
  VirtualClock Clock;
  AccessTrace Trace;
  PhysicalMemory Memory{Clock, Trace};
  WriteLog Log;

  std::vector<WriteRecord> RunAsEvent(const ModuleCode &Code, uint64_t Address, uint64_t Value) {
    Memory.BeginEvent(1);
    GuardOutcome Outcome = Guarded([&] { Code.Run(Address, Value); });
    Memory.EndEvent();
    EXPECT_TRUE(Outcome.Returned()) << Outcome.Description;
    return Memory.EventWrites();
  }
  void TearDown() override { WriteLog::SetMethod(WriteLog::Method::Emulate); }
};

// Records of event 1, as logged (a store's or a load's).
template <class Record> void ExpectLogged(const std::vector<Record> &Got, const std::vector<Record> &Want) {
  ASSERT_EQ(Got.size(), Want.size());
  for (size_t N = 0; N < Got.size(); ++N) {
    EXPECT_EQ(Got[N].Address, Want[N].Address) << N;
    EXPECT_EQ(Got[N].Width, Want[N].Width) << N;
    EXPECT_EQ(Got[N].Value, Want[N].Value) << N;
    EXPECT_EQ(Got[N].Event, 1u) << N;
  }
}

constexpr uint64_t kRam = layout::kScratchBase + 0x3000;
constexpr uint64_t kOpenBus = 0x30005000;

TEST_F(WriteLogFixture, EveryStoreIsLoggedAsMadeEmulatedOrStepped) {
  if (!PhysicalMemory::SeesUnchangedWrites()) {
    GTEST_SKIP() << "a faulting store cannot be resumed here";
  }
  struct Row {
    const char *Form;
    Bytes Code; // rdi = address, rsi = value
    uint64_t Address;
    uint64_t Before; // the 8 bytes there first
    std::vector<WriteRecord> Logged;
    uint64_t After;
  };
  const uint64_t V = 0x1122334455667788;
  const Row Rows[] = {
      {"mov [rdi], esi", {0x89, 0x37, 0xC3}, kRam, 0, {{kRam, 0x55667788, 1, 4}}, 0x55667788},
      {"mov [rdi], rsi", {0x48, 0x89, 0x37, 0xC3}, kRam, 0, {{kRam, V, 1, 8}}, V},
      {"mov byte [rdi], 0x5A", {0xC6, 0x07, 0x5A, 0xC3}, kRam, 0, {{kRam, 0x5A, 1, 1}}, 0x5A},
      {"mov [rdi], sil, the value already there", {0x40, 0x88, 0x37, 0xC3}, kRam, 0x88, {{kRam, 0x88, 1, 1}}, 0x88},
      {"two stores to one page",
       {0x89, 0x37, 0x89, 0x77, 0x04, 0xC3},
       kRam,
       0,
       {{kRam, 0x55667788, 1, 4}, {kRam + 4, 0x55667788, 1, 4}},
       0x5566778855667788},
      {"mov [rdi], rsi across two pages", {0x48, 0x89, 0x37, 0xC3}, kRam + 0xFFC, 0, {{kRam + 0xFFC, V, 1, 8}}, V},
      {"mov [rdi], rsi on the open bus", {0x48, 0x89, 0x37, 0xC3}, kOpenBus, ~0ull, {{kOpenBus, V, 1, 8}}, V},
      // Forms that compute what they store are stepped; the decoder gives
      // their address and width, so an unchanged value is logged whole.
      {"add [rdi], esi", {0x01, 0x37, 0xC3}, kRam, 1, {{kRam, 0x55667789, 1, 4}}, 0x55667789},
      {"add dword [rdi], 0, the value already there", {0x83, 0x07, 0x00, 0xC3}, kRam, 5, {{kRam, 5, 1, 4}}, 5},
      {"rep stosb of three bytes, one element a step",
       {0x48, 0x89, 0xF0, 0xB9, 0x03, 0x00, 0x00, 0x00, 0xF3, 0xAA, 0xC3},
       kRam,
       0,
       {{kRam, 0x88, 1, 1}, {kRam + 1, 0x88, 1, 1}, {kRam + 2, 0x88, 1, 1}},
       0x888888},
      // Forms the decoder does not know are stepped; the bytes they changed are logged.
      {"movq xmm0, rsi; movups [rdi], xmm0", {0x66, 0x48, 0x0F, 0x6E, 0xC6, 0x0F, 0x11, 0x07, 0xC3}, kRam, 0, {{kRam, V, 1, 8}}, V},
  };
  for (WriteLog::Method Method : {WriteLog::Method::Emulate, WriteLog::Method::Step}) {
    WriteLog::SetMethod(Method);
    for (const Row &R : Rows) {
      SCOPED_TRACE(std::string(R.Form) + (Method == WriteLog::Method::Step ? ", stepped" : ", emulated"));
      Memory.Reset();
      ASSERT_TRUE(Memory.Write(R.Address, &R.Before, sizeof R.Before));
      ModuleCode Code(Log, R.Code);
      ExpectLogged(RunAsEvent(Code, R.Address, V), R.Logged);
      uint64_t After = 0;
      Memory.Read(R.Address, &After, sizeof After);
      EXPECT_EQ(After, R.After);
    }
  }
}

// Loads the same way: each returns what memory holds, emulated or stepped,
// and the module's are logged in order; the emulator's own are not.
TEST_F(WriteLogFixture, EveryLoadOfTheModuleIsLoggedAndReadsWhatIsThere) {
  if (!PhysicalMemory::ReadsWatched()) {
    GTEST_SKIP() << "loads are not watched here";
  }
  using writewatch::ReadRecord;
  struct Row {
    const char *Form;
    Bytes Code; // rdi = address, rsi = a value already in rax's upper half
    uint64_t Address;
    std::vector<ReadRecord> Logged; // Calls 0: no gate counts here
    uint64_t Returned;
    bool Placed = true; // Held is there first; else the page is first touched by the load
  };
  const uint64_t Held = 0x1122334455667788;
  const Row Rows[] = {
      {"mov rax, [rdi]", {0x48, 0x8B, 0x07, 0xC3}, kRam, {{kRam, Held, 0, 1, 8}}, Held},
      {"mov rax, rsi; mov eax, [rdi] clears the upper half",
       {0x48, 0x89, 0xF0, 0x8B, 0x07, 0xC3},
       kRam,
       {{kRam, 0x55667788, 0, 1, 4}},
       0x55667788},
      {"mov rax, rsi; mov al, [rdi+1] keeps the rest",
       {0x48, 0x89, 0xF0, 0x8A, 0x47, 0x01, 0xC3},
       kRam,
       {{kRam + 1, 0x77, 0, 1, 1}},
       0xFFFFFFFFFFFFFF77},
      {"movzx eax, word [rdi]", {0x0F, 0xB7, 0x07, 0xC3}, kRam, {{kRam, 0x7788, 0, 1, 2}}, 0x7788},
      {"mov rax, [rdi] across two pages", {0x48, 0x8B, 0x07, 0xC3}, kRam + 0xFFC, {{kRam + 0xFFC, Held, 0, 1, 8}}, Held},
      {"mov eax, [rdi] on the open bus", {0x8B, 0x07, 0xC3}, kOpenBus, {{kOpenBus, 0x55667788, 0, 1, 4}}, 0x55667788},
      {"mov eax, [rdi] on an open-bus page never touched",
       {0x8B, 0x07, 0xC3},
       kOpenBus + 0x20000,
       {{kOpenBus + 0x20000, 0xFFFFFFFF, 0, 1, 4}},
       0xFFFFFFFF,
       false},
      // Other forms are stepped: logged at the decoder's width, or as the
      // byte that faulted where it gives none (an SSE operand).
      {"xor eax, eax; add rax, [rdi]", {0x31, 0xC0, 0x48, 0x03, 0x07, 0xC3}, kRam, {{kRam, Held, 0, 1, 8}}, Held},
      {"mov rax, rsi; add [rdi], esi reads before it writes",
       {0x48, 0x89, 0xF0, 0x01, 0x37, 0xC3},
       kRam,
       {{kRam, 0x55667788, 0, 1, 4}},
       ~0ull},
      {"mov rax, rsi; cmp qword [rdi], 0 across two pages, logged once",
       {0x48, 0x89, 0xF0, 0x48, 0x83, 0x3F, 0x00, 0xC3},
       kRam + 0xFFC,
       {{kRam + 0xFFC, Held, 0, 1, 8}},
       ~0ull},
      {"movq xmm0, [rdi]; movq rax, xmm0",
       {0xF3, 0x0F, 0x7E, 0x07, 0x66, 0x48, 0x0F, 0x7E, 0xC0, 0xC3},
       kRam,
       {{kRam, 0x88, 0, 1, 1}},
       Held},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Form);
    Memory.Reset();
    if (R.Placed) {
      ASSERT_TRUE(Memory.Write(R.Address, &Held, sizeof Held));
    }
    ModuleCode Code(Log, R.Code);
    uint64_t Returned = 0;
    Memory.BeginEvent(1);
    GuardOutcome Outcome = Guarded([&] {
      // The emulator's own load: carried out, not logged.
      EXPECT_EQ(*reinterpret_cast<volatile uint8_t *>(kRam + 0x800), 0u);
      Returned = Code.Run(R.Address, ~0ull);
    });
    Memory.EndEvent();
    ASSERT_TRUE(Outcome.Returned()) << Outcome.Description;
    EXPECT_EQ(Returned, R.Returned);
    ExpectLogged(Memory.EventReads(), R.Logged);
    // Between events RAM reads as ever, and nothing is logged.
    EXPECT_EQ(Code.Run(R.Address, ~0ull), R.Returned);
  }
}

// An SMI handed a pointer closes RAM to loads and leaves it so: the next
// such event logs its loads as the first did, whether anything read RAM
// in between or not, and in between the emulator's own loads and stores
// and the module's, outside any event, reach RAM as ever.
TEST_F(WriteLogFixture, RamLeftClosedByAnEventReadsAsEverInBetween) {
  if (!PhysicalMemory::ReadsWatched()) {
    GTEST_SKIP() << "loads are not watched here";
  }
  using writewatch::ReadRecord;
  const uint64_t Held = 0x1122334455667788;
  Memory.Reset();
  ASSERT_TRUE(Memory.Write(kRam, &Held, sizeof Held));
  ModuleCode Code(Log, {0x48, 0x8B, 0x07, 0xC3}); // mov rax, [rdi]; ret
  for (bool TouchInBetween : {false, false, true, false}) {
    SCOPED_TRACE(TouchInBetween ? "RAM read and written after the event" : "RAM left alone after the event");
    Memory.HandOver(&kRam, 1);
    uint64_t Returned = 0;
    Memory.BeginEvent(1);
    GuardOutcome Outcome = Guarded([&] { Returned = Code.Run(kRam, 0); });
    Memory.EndEvent();
    ASSERT_TRUE(Outcome.Returned()) << Outcome.Description;
    EXPECT_EQ(Returned, Held);
    ExpectLogged(Memory.EventReads(), {ReadRecord{kRam, Held, 0, 1, 8}});
    if (TouchInBetween) {
      EXPECT_EQ(*reinterpret_cast<volatile uint64_t *>(kRam), Held);
      *reinterpret_cast<volatile uint8_t *>(kRam + 0x10) = 5;
      EXPECT_EQ(*reinterpret_cast<volatile uint8_t *>(kRam + 0x10), 5u);
      EXPECT_EQ(Code.Run(kRam, 0), Held);
    }
  }
}

TEST_F(WriteLogFixture, TheEmulatorsOwnWritesAreCarriedOutButNotLogged) {
  ModuleCode Code(Log, {0x89, 0x37, 0xC3});
  Memory.BeginEvent(1);
  GuardOutcome Outcome = Guarded([&] {
    // A service writing its out-parameter, then the module storing.
    *reinterpret_cast<volatile uint32_t *>(kRam + 0x100) = 0xCAFE;
    Code.Run(kRam, 7);
  });
  Memory.EndEvent();
  ASSERT_TRUE(Outcome.Returned()) << Outcome.Description;
  EXPECT_EQ(Memory.Read32(kRam + 0x100), 0xCAFEu);
  std::vector<WriteRecord> Got = Memory.EventWrites();
  if (PhysicalMemory::SeesUnchangedWrites()) {
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Address, kRam);
  }
  // Between events nothing is logged.
  Memory.BeginEvent(2);
  Memory.EndEvent();
  Memory.Write32(kRam, 9);
  Code.Run(kRam + 8, 1);
  EXPECT_TRUE(Memory.EventWrites().empty());
}

// A child of fork() (a fast death test's) cannot use the parent's kernel
// tracking: it must still know the pages written before the fork and since.
TEST_F(WriteLogFixture, AForkedChildKnowsThePagesWrittenBeforeAndAfterTheFork) {
  if (!PhysicalMemory::SeesUnchangedWrites()) {
    GTEST_SKIP() << "no page is watched here";
  }
  GTEST_FLAG_SET(death_test_style, "fast");
  *reinterpret_cast<volatile uint32_t *>(kRam) = 1;
  EXPECT_EXIT(
      {
        *reinterpret_cast<volatile uint32_t *>(kRam + 0x2000) = 2;
        MemorySnapshot S = Memory.Snapshot();
        std::_Exit(S.Pages.count(kRam) == 1 && S.Pages.count(kRam + 0x2000) == 1 && S.Pages.size() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Memory.Snapshot().Pages.size(), 1u) << "the child's write is its own";
}

TEST_F(WriteLogFixture, SnapshotsHoldTheWrittenPagesAloneAndResetRestoresThem) {
  // Read, not written: not in a snapshot.
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(kRam + 0x10000), 0u);
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(kOpenBus + 0x10000), 0xFFFFFFFFu);
  MemorySnapshot Empty = Memory.Snapshot();
  EXPECT_TRUE(Empty.Pages.empty());

  // Plain stores from host code, outside any event.
  *reinterpret_cast<volatile uint32_t *>(kRam) = 1;
  *reinterpret_cast<volatile uint8_t *>(kOpenBus + 3) = 2;
  Memory.Write32(kRam + 0x2000, 3);
  MemorySnapshot Written = Memory.Snapshot();
  if (PhysicalMemory::SeesUnchangedWrites()) {
    std::vector<uint64_t> Pages;
    for (const auto &Entry : Written.Pages) {
      Pages.push_back(Entry.first);
    }
    EXPECT_EQ(Pages, (std::vector<uint64_t>{kRam, kRam + 0x2000, kOpenBus}));
  }
  EXPECT_EQ(Memory.Diff(Empty).size(), 3u) << PhysicalMemory::Format(Memory.Diff(Empty));

  Memory.Reset();
  EXPECT_EQ(Memory.Read32(kRam), 0u);
  EXPECT_EQ(Memory.Read32(kOpenBus), 0xFFFFFFFFu);
  EXPECT_TRUE(Memory.Diff(Empty).empty()) << PhysicalMemory::Format(Memory.Diff(Empty));
  // Written again after the reset, the pages are seen again.
  *reinterpret_cast<volatile uint32_t *>(kRam) = 4;
  EXPECT_EQ(Memory.Diff(Empty).size(), 1u);
}

} // namespace
} // namespace emu
