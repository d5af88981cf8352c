// Software SMI 0xE0 as code outside SMM uses it: a 36-byte block in normal
// memory, its address in EBX, and the outcome read back from the block, the
// variable store and the console.
#include "DriverFixture.h"

#include <Protocol/MovraSmaConfigure.h>

#include <functional>
#include <optional>

namespace emu::drivertest {
namespace {

// Has to fit in 32 bits, because the handler takes the address from EBX and the RBX rows below OR
// higher bits onto it. Further blocks are placed at + 0x100 and + 0x800, clear of this one's 36
// bytes.
constexpr uint64_t kBlockAddress = layout::kScratchBase + 0x3000;
// The CPU that raises the SMI in most tests. The case that expects the default executing CPU to
// wrap round to 0 needs this to be the machine's last CPU.
constexpr UINTN kCpu = 3;
const std::vector<uint8_t> kOldValue = {0x0F, 0x1E, 0x2D, 0x3C};

// Uses the same name, vendor and attributes as the module's own store, so that a store replaces
// this variable instead of adding a second one.
Variable OldVariable() { return Variable{kVariableName, kVariableVendor, kVariableAttributes, kOldValue}; }

// Gives nullptr when nothing is stored; tests that put no old variable in place use that to show
// that no store happened.
const Variable *StoredVariable(Machine &M) { return M.Variables().Find(kVariableName, kVariableVendor); }

// Takes four bytes in memory order with no bounds check, so Offset may be at most 32. For a block
// made with 0xA1B2C3D4 at offset 8 the result is D4 C3 B2 A1.
std::vector<uint8_t> FieldBytes(const Block &B, size_t Offset) { return {B.begin() + Offset, B.begin() + Offset + 4}; }

// Untouched and AsRead leave the same bytes in memory. They differ in the path taken: AsRead went
// through an SMRAM copy and was written back, which the pool's allocation count reveals.
enum class Comes { Untouched, AsRead, WithStatusFailure, WithStatusSuccess };

// One way through the handler: Setup and Operation choose it, the other fields say what the
// caller, the variable store and the console must show afterwards.
struct OutcomeRow {
  const char *Name;
  std::function<void(PlatformConfig &)> Setup;
  uint32_t Operation;
  // Expected.
  EFI_STATUS Status;
  Comes Block;
  bool Stored; // the variable now holds bytes 8..11
  bool EndLine;
  // A name here also means exactly one new breakpoint; nullptr means that none is recorded.
  const char *Asserted;     // status name in the assertion line, or nullptr
  const char *StoreFailure; // status name in the SmmSetVariable line, or nullptr
};

// The first SMM pool allocation after the platform events is the handler's copy.
uint32_t CopyAllocation() { return CallsBeforeFirstSmi("gSmst->SmmAllocatePool") + 1; }

// The rows follow the handler's stages: finding the CPU protocol, reading the save state,
// allocating the copy, finding the variable service, looking at Operation, storing. The row with
// operation 0x29 shows that a missing variable service fails the request even when no store was
// asked for. CopyAllocation() is called inside the lambdas, so its probe machine runs with the
// test and not while this table is being initialised.
const OutcomeRow kOutcomes[] = {
    {"CpuProtocolMissing", [](PlatformConfig &C) { C.Protocols.SmmCpu = false; }, 0, EFI_NOT_FOUND, Comes::Untouched, false, false,
     "Not Found", nullptr},
    {"CpuProtocolLocateFails", [](PlatformConfig &C) { C.Faults.FailFor("gSmst->SmmLocateProtocol", guids::kSmmCpu, EFI_ACCESS_DENIED); },
     0, EFI_ACCESS_DENIED, Comes::Untouched, false, false, "Access Denied", nullptr},
    {"ReadSaveStateFails", [](PlatformConfig &C) { C.Faults.Fail("SmmCpu->ReadSaveState", EFI_UNSUPPORTED); }, 0, EFI_UNSUPPORTED,
     Comes::Untouched, false, false, "Unsupported", nullptr},
    {"AllocationFails", [](PlatformConfig &C) { C.Faults.Fail("gSmst->SmmAllocatePool", EFI_BAD_BUFFER_SIZE, CopyAllocation()); }, 0,
     EFI_BAD_BUFFER_SIZE, Comes::Untouched, false, false, nullptr, nullptr},
    {"AllocationYieldsNoBuffer", [](PlatformConfig &C) { C.Faults.ReturnNull("gSmst->SmmAllocatePool", CopyAllocation()); }, 0,
     EFI_OUT_OF_RESOURCES, Comes::Untouched, false, false, nullptr, nullptr},
    {"VariableProtocolMissing", [](PlatformConfig &C) { C.Protocols.SmmVariable = false; }, 0, EFI_INVALID_PARAMETER,
     Comes::WithStatusFailure, false, true, nullptr, nullptr},
    {"VariableProtocolMissingAnyOperation", [](PlatformConfig &C) { C.Protocols.SmmVariable = false; }, 0x29, EFI_INVALID_PARAMETER,
     Comes::WithStatusFailure, false, true, nullptr, nullptr},
    // Not the locate's own status: the caller gets EFI_INVALID_PARAMETER.
    {"VariableLocateFails", [](PlatformConfig &C) { C.Faults.FailFor("gSmst->SmmLocateProtocol", guids::kSmmVariable, EFI_ACCESS_DENIED); },
     0, EFI_INVALID_PARAMETER, Comes::WithStatusFailure, false, true, nullptr, nullptr},
    {"OperationNotZero", [](PlatformConfig &) {}, 1, EFI_SUCCESS, Comes::AsRead, false, true, nullptr, nullptr},
    {"OperationHighBit", [](PlatformConfig &) {}, 0x80000000u, EFI_SUCCESS, Comes::AsRead, false, true, nullptr, nullptr},
    {"OperationAllOnes", [](PlatformConfig &) {}, 0xFFFFFFFFu, EFI_SUCCESS, Comes::AsRead, false, true, nullptr, nullptr},
    {"StoreFails", [](PlatformConfig &C) { C.Faults.Fail("SmmVariable->SmmSetVariable", EFI_WRITE_PROTECTED); }, 0, EFI_INVALID_PARAMETER,
     Comes::WithStatusFailure, false, true, nullptr, "Write Protected"},
    {"StoreFailsOutOfResources", [](PlatformConfig &C) { C.Faults.Fail("SmmVariable->SmmSetVariable", EFI_OUT_OF_RESOURCES); }, 0,
     EFI_INVALID_PARAMETER, Comes::WithStatusFailure, false, true, nullptr, "Out of Resources"},
    {"StoreSucceeds", [](PlatformConfig &) {}, 0, EFI_SUCCESS, Comes::WithStatusSuccess, true, true, nullptr, nullptr},
};

class SoftSmiOutcome : public ::testing::TestWithParam<OutcomeRow> {};

TEST_P(SoftSmiOutcome, MatchesItsRow) {
  const OutcomeRow &Row = GetParam();
  PlatformConfig Config;
  Row.Setup(Config);
  Machine M(Config);
  ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.Services().FormatLog();
  ASSERT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
  ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
  M.Variables().Put(OldVariable());

  // The status 0x5EEDF00D is neither 0 nor 0xFFFFFFFF and shares no byte with either, so any
  // status the handler writes shows up in all four bytes.
  const Block Sent = MakeBlock(Row.Operation, 0xA1B2C3D4u, 0x5EEDF00Du);
  ASSERT_TRUE(M.Memory().Write(kBlockAddress, Sent.data(), Sent.size()));
  ASSERT_TRUE(M.SetSavedRegister(kCpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, kBlockAddress));
  // The block is placed by hand instead of through RaiseWithBlock so that this snapshot can be
  // taken after the write. The later diff then holds only what the SMI changed.
  const MemorySnapshot Before = M.Memory().Snapshot();
  const PoolStats PoolBefore = M.SmmPoolStats();
  const size_t BreakpointsBefore = M.Breakpoints().size();
  const size_t ConsoleBefore = ConsoleText(M).size();

  SmiResult R = M.RaiseSwSmi(kSwSmi, kCpu);
  ASSERT_TRUE(R.Handled);
  ASSERT_TRUE(R.Fault.empty()) << R.Fault;
  // Comparing with a one-element list also checks that exactly one handler answered the SMI.
  EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{Row.Status});
  // A planned fault that never fired would mean that the row went down some other path than its
  // name says.
  EXPECT_EQ(UnfiredFaults(M), "") << M.Services().FormatLog();

  // The caller's block, and nothing else in normal memory.
  const Block Got = ReadBlock(M, kBlockAddress);
  Block Want = Sent;
  if (Row.Block == Comes::WithStatusFailure) {
    Want = WithStatus(Sent, 0xFFFFFFFFu);
  } else if (Row.Block == Comes::WithStatusSuccess) {
    Want = WithStatus(Sent, 0);
  }
  EXPECT_EQ(Hex(Got), Hex(Want));
  std::vector<MemoryChange> Changes = M.Memory().Diff(Before);
  if (Row.Block == Comes::Untouched || Row.Block == Comes::AsRead) {
    // As read means written back with the same bytes: no change at all.
    EXPECT_TRUE(Changes.empty()) << PhysicalMemory::Format(Changes);
  } else {
    // A difference may come as several pieces, so each one is checked to lie within bytes 20 to
    // 23, the status field.
    for (const MemoryChange &C : Changes) {
      EXPECT_GE(C.Address, kBlockAddress + 20);
      EXPECT_LE(C.Address + C.After.size(), kBlockAddress + 24) << PhysicalMemory::Format(Changes);
    }
  }
  // Rows that stop earlier are left out because they do not pin the allocation count; the balance
  // checks below apply to every row.
  if (Row.Block != Comes::Untouched) {
    // The block went through an SMRAM copy that was given back.
    EXPECT_EQ(M.SmmPoolStats().TotalAllocations, PoolBefore.TotalAllocations + 1);
  }
  // Holds for the failing rows as well: whatever the handler allocated before it gave up must have
  // been returned.
  EXPECT_EQ(M.SmmPoolStats().Outstanding, PoolBefore.Outstanding);
  EXPECT_EQ(M.SmmPoolStats().OutstandingBytes, PoolBefore.OutstandingBytes);
  EXPECT_TRUE(M.PoolProblems().empty());

  // The variable: replaced by bytes 8..11 on a store, as it was otherwise.
  const Variable *V = StoredVariable(M);
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->Attributes, kVariableAttributes);
  // The old variable was put in place first, so an unwanted store and a lost variable are both
  // visible. On a store the data is D4 C3 B2 A1, the little-endian bytes of 0xA1B2C3D4.
  EXPECT_EQ(V->Data, Row.Stored ? FieldBytes(Sent, 8) : kOldValue);
  EXPECT_EQ(M.Variables().All().size(), 1u);

  const std::string Console = ConsoleText(M).substr(ConsoleBefore);
  // The start line comes first on every path, even when the CPU protocol cannot be found.
  EXPECT_EQ(Console.rfind(kStartLine, 0), 0u) << Console;
  EXPECT_EQ(Occurrences(Console, kEndLine), Row.EndLine ? 1u : 0u) << Console;
  if (Row.EndLine) {
    // When the end line is expected it is also the last output, so nothing may be printed after
    // it.
    EXPECT_EQ(Console.substr(Console.size() - std::strlen(kEndLine)), kEndLine) << Console;
  }
  // The empty name used for rows without a store failure only keeps the expression valid; the text
  // is searched for only in the branch below.
  const std::string StoreLine = std::string(kSetVariableLinePrefix) + (Row.StoreFailure ? Row.StoreFailure : "") + "\n";
  if (Row.StoreFailure != nullptr) {
    size_t At = Console.find(StoreLine);
    ASSERT_NE(At, std::string::npos) << Console;
    // The store's message has to end where the end line begins, with no other output between the
    // two.
    EXPECT_EQ(At + StoreLine.size(), Console.find(kEndLine)) << Console;
  } else {
    // Searches for the bare service name, so that a message with any status would be caught.
    EXPECT_EQ(Console.find("SmmSetVariable"), std::string::npos) << Console;
  }
  EXPECT_EQ(M.Breakpoints().size() - BreakpointsBefore, Row.Asserted ? 1u : 0u);
  if (Row.Asserted != nullptr) {
    EXPECT_NE(Console.find(std::string("\nASSERT_EFI_ERROR (Status = ") + Row.Asserted + ")\n"), std::string::npos) << Console;
    EXPECT_NE(Console.find("ASSERT [ZuldMovraSmm] "), std::string::npos) << Console;
  }
}

// The row's Name becomes part of the test's name, so names must be unique within the table and use
// only characters googletest accepts.
INSTANTIATE_TEST_SUITE_P(Paths, SoftSmiOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeRow> &Info) { return std::string(Info.param.Name); });

// Neither platform event is signalled here, which shows that the handler already serves requests
// straight after loading. The attributes are compared with a literal 6 instead of the shared
// constant.
TEST(SoftSmi, StoresWhatTheVariableRecordSays) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  const Block Sent = MakeBlock(0, 0x04030201u, 0x77);
  SmiResult R = RaiseWithBlock(M, kBlockAddress, Sent, kCpu);
  ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS}) << R.Fault;
  ASSERT_EQ(M.Variables().All().size(), 1u);
  const Variable &V = M.Variables().All().front();
  EXPECT_EQ(V.Name, std::u16string(kVariableName));
  EXPECT_TRUE(SameGuid(V.Guid, kVariableVendor)) << GuidText(V.Guid);
  EXPECT_EQ(V.Attributes, 6u);
  // 0x04030201 lies in the block as 01 02 03 04, and the store passes those bytes on in the same
  // order.
  EXPECT_EQ(V.Data, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));

  // A later store replaces the value.
  R = RaiseWithBlock(M, kBlockAddress + 0x100, MakeBlock(0, 0xDDCCBBAAu, 0), 0);
  // The second request uses another address and another CPU, so a handler that remembered either
  // from the first SMI would fail here.
  ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  ASSERT_EQ(M.Variables().All().size(), 1u);
  EXPECT_EQ(M.Variables().All().front().Data, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
}

// A test-only copy of the handler with one fault: it takes EBX from the
// save state of the CPU running it (gSmst->CurrentlyExecutingCpu) instead of
// the one SwSmiCpuIndex names. It leaves out the buffer check, which these
// rows do not reach, and is registered for a software SMI of its own.
EFI_SMM_SYSTEM_TABLE2 *gCopySmst = nullptr;
// Differs from the module's value so that both handlers can be registered in one machine and
// raised separately.
constexpr UINT8 kCopySwSmi = 0xE1;

// Needs gCopySmst set before its SMI is raised. It finds the CPU protocol, reads EBX, copies the
// block in, stores when Operation is 0, and writes the whole copy back with the new status. A zero
// EBX is refused before any memory is touched, and that is the outcome the rows count on when the
// wrong CPU's state is read.
EFI_STATUS EFIAPI HandlerReadingItsOwnCpu(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  EFI_GUID CpuGuid = guids::kSmmCpu;
  EFI_GUID VariableGuid = guids::kSmmVariable;
  EFI_SMM_CPU_PROTOCOL *Cpu = nullptr;
  EFI_SMM_VARIABLE_PROTOCOL *Variables = nullptr;
  UINT32 Ebx = 0;
  EFI_STATUS Status = gCopySmst->SmmLocateProtocol(&CpuGuid, nullptr, reinterpret_cast<VOID **>(&Cpu));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The width is four bytes, so the upper half of RBX never reaches Ebx. The CPU index argument is
  // the deliberate difference from the module.
  Status = Cpu->ReadSaveState(Cpu, sizeof Ebx, EFI_SMM_SAVE_STATE_REGISTER_RBX, gCopySmst->CurrentlyExecutingCpu, &Ebx);
  if (EFI_ERROR(Status) || Ebx == 0) {
    return EFI_ERROR(Status) ? Status : EFI_INVALID_PARAMETER;
  }
  MOVRA_SMA_CONFIGURE_REQUEST Copy;
  // The physical address is used directly as a pointer, which works because the emulated memory is
  // mapped at its own addresses.
  std::memcpy(&Copy, reinterpret_cast<const void *>(uintptr_t(Ebx)), sizeof Copy);
  Status = gCopySmst->SmmLocateProtocol(&VariableGuid, nullptr, reinterpret_cast<VOID **>(&Variables));
  if (!EFI_ERROR(Status) && Copy.Operation == 0) {
    CHAR16 Name[] = u"MovraBarHMBXCTL";
    EFI_GUID Vendor = kVariableVendor;
    Status = Variables->SmmSetVariable(Name, &Vendor, kVariableAttributes, sizeof Copy.BarHmbxCtl, &Copy.BarHmbxCtl);
  }
  Copy.Status = EFI_ERROR(Status) ? 0xFFFFFFFFu : 0;
  std::memcpy(reinterpret_cast<void *>(uintptr_t(Ebx)), &Copy, sizeof Copy);
  return EFI_ERROR(Status) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// The CPU that raised the SMI holds the block's address in EBX; every other
// CPU's EBX is 0. A handler that reads the running CPU's save state passed
// while every SMI ran on the CPU that raised it; it fails as soon as another
// CPU runs it, which is the machine's default. The module passes either way.
TEST(SoftSmi, EbxComesFromTheRaisingCpuWhicheverCpuRunsTheHandler) {
  // Executing is passed to RaiseSwSmi, where nullopt leaves the choice to the machine; Runs is the
  // CPU expected to execute as a result. CopyStores is true only where the raising and the running
  // CPU are the same.
  struct Case {
    const char *What;
    std::optional<UINTN> Executing;
    UINTN Runs; // gSmst->CurrentlyExecutingCpu
    bool CopyStores;
  };
  const Case Cases[] = {
      {"run by the raising CPU", kCpu, kCpu, true},
      {"the default: the next CPU, wrapping round", std::nullopt, 0, false},
      {"run by CPU 1", UINTN(1), 1, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Machine M;
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    // Each case builds a new Machine, so the pointer must be set again before the copy is
    // registered and run.
    gCopySmst = M.Smst();
    EFI_SMM_SW_REGISTER_CONTEXT Context{kCopySwSmi};
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(M.SwSmi().Protocol()->Register(M.SwSmi().Protocol(), HandlerReadingItsOwnCpu, &Context, &Handle), EFI_SUCCESS);

    // The order matters. The module stores 0x0E0E0E0E first, and where the copy refuses, the last
    // check expects to find that value still there.
    for (UINT8 Value : {kSwSmi, kCopySwSmi}) {
      const bool Module = Value == kSwSmi;
      const uint64_t Address = kBlockAddress + (Module ? 0 : 0x100);
      const uint32_t Stored = Module ? 0x0E0E0E0Eu : 0x0E1E1E1Eu;
      ASSERT_TRUE(M.Memory().Write(Address, MakeBlock(0, Stored, 0xA5A5A5A5u).data(), kBlockSize));
      // Every CPU is set on each round because the previous round left its address in the raising
      // CPU's state. With zeros elsewhere, a read from the wrong save state ends in a refusal
      // instead of finding a usable block.
      for (UINTN Cpu = 0; Cpu < M.Config().NumberOfCpus; ++Cpu) {
        ASSERT_TRUE(M.SetSavedRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, Cpu == kCpu ? Address : 0));
      }
      SmiResult R = M.RaiseSwSmi(Value, kCpu, C.Executing);
      EXPECT_EQ(R.ExecutingCpu, C.Runs);
      const bool Stores = Module || C.CopyStores;
      EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{Stores ? EFI_SUCCESS : EFI_INVALID_PARAMETER}) << (Module ? "module" : "copy");
      // A store sets the status to 0, while a refusal has to leave the marker 0xA5A5A5A5 in place.
      EXPECT_EQ(ReadBlock(M, Address), Stores ? MakeBlock(0, Stored, 0) : MakeBlock(0, Stored, 0xA5A5A5A5u))
          << (Module ? "module" : "copy");
      const Variable *V = StoredVariable(M);
      ASSERT_NE(V, nullptr);
      EXPECT_EQ(V->Data, FieldBytes(MakeBlock(0, Stores ? Stored : 0x0E0E0E0Eu, 0), 8)) << (Module ? "module" : "copy");
    }
  }
  // The machine this pointed into was destroyed with the last case, so the pointer is cleared
  // instead of being left dangling.
  gCopySmst = nullptr;
}

// Rbx is the full 64-bit value put into the raising CPU's save state; Names says whether its low
// 32 bits are the block's address.
struct RbxCase {
  const char *Name;
  uint64_t Rbx;
  bool Names; // EBX names the block
};

// The first two rows keep the block's address in the low half and must succeed. The other three
// have a zero low half, whatever the upper bits hold, and must be refused.
const RbxCase kRbxCases[] = {
    {"UpperBitsSet", 0xFFFFFFFF00000000ull | kBlockAddress, true},
    {"OnlyBit32Set", 0x0000000100000000ull | kBlockAddress, true},
    {"EbxZeroAboveFourGiB", 0x0000000100000000ull, false},
    {"EbxZeroAboveFourGiBNamingTheBlock", 0x1200000000000000ull, false},
    {"Zero", 0, false},
};

class OnlyEbxCounts : public ::testing::TestWithParam<RbxCase> {};

TEST_P(OnlyEbxCounts, BitsAboveAreIgnored) {
  const RbxCase &C = GetParam();
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  const Block Sent = MakeBlock(0, 0x13579BDFu, 0x2468);
  ASSERT_TRUE(M.Memory().Write(kBlockAddress, Sent.data(), Sent.size()));
  // Another CPU's saved state names a decoy: the raising CPU's is the one read.
  const Block Decoy = MakeBlock(0, 0xDEC0DEC0u, 0x99);
  ASSERT_TRUE(M.Memory().Write(kBlockAddress + 0x800, Decoy.data(), Decoy.size()));
  // This loop also gives the raising CPU the decoy's address, so the line after it, which sets
  // that CPU's real value, must come second.
  for (UINTN Cpu = 0; Cpu < M.Config().NumberOfCpus; ++Cpu) {
    ASSERT_TRUE(M.SetSavedRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, kBlockAddress + 0x800));
  }
  ASSERT_TRUE(M.SetSavedRegister(kCpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, C.Rbx));
  const MemorySnapshot Before = M.Memory().Snapshot();
  const size_t ConsoleBefore = ConsoleText(M).size();

  // No executing CPU is named, so the machine picks another one, whose RBX names the decoy.
  // Reading that state would store 0xDEC0DEC0 instead of the expected value.
  SmiResult R = M.RaiseSwSmi(kSwSmi, kCpu);
  ASSERT_TRUE(R.Fault.empty()) << R.Fault;
  const std::string Console = ConsoleText(M).substr(ConsoleBefore);
  if (C.Names) {
    EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
    EXPECT_EQ(Hex(ReadBlock(M, kBlockAddress)), Hex(WithStatus(Sent, 0)));
    ASSERT_NE(StoredVariable(M), nullptr);
    EXPECT_EQ(StoredVariable(M)->Data, FieldBytes(Sent, 8));
  } else {
    // EBX 0: refused before the buffer check, with no "End" line.
    EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER});
    EXPECT_TRUE(M.Memory().Diff(Before).empty()) << PhysicalMemory::Format(M.Memory().Diff(Before));
    // No old variable was put in place, so finding one at all would mean that a store happened.
    EXPECT_EQ(StoredVariable(M), nullptr);
    // The start line is the whole output, so neither the buffer validation nor an assertion has
    // printed anything.
    EXPECT_EQ(Console, kStartLine);
  }
  // Checked for accepted and refused rows alike: the decoy must keep its own status of 0x99.
  EXPECT_EQ(Hex(ReadBlock(M, kBlockAddress + 0x800)), Hex(Decoy));
}

INSTANTIATE_TEST_SUITE_P(Rbx, OnlyEbxCounts, ::testing::ValuesIn(kRbxCases),
                         [](const ::testing::TestParamInfo<RbxCase> &Info) { return std::string(Info.param.Name); });

// Describes where a block lies in relation to SMRAM or to the end of the memory space. Without a
// MemorySpace the machine's configured value stays in force.
struct RefusedCase {
  const char *Name;
  uint64_t Address;
  std::optional<uint8_t> MemorySpace; // CPU HOB's SizeOfMemorySpace
  bool Accepted;                      // the neighbouring block that passes
};

constexpr uint64_t kSmramBase = PhysicalMemory::kSmramBase;
constexpr uint64_t kSmramEnd = PhysicalMemory::kSmramEnd;
// With a 29-bit memory space the limit falls inside normal RAM.
constexpr uint64_t kLimit29 = (1ull << 29) - 1;

// A 36-byte block ends at its address plus 35. At kSmramBase - 35 its last byte is SMRAM's first,
// while at kSmramBase - 36 it ends one byte before. Likewise kLimit29 - 35 ends on the limit and
// passes, and kLimit29 - 34 ends one byte beyond it. The accepted neighbours show that the
// refusals come from the boundary and not from something else in the setup.
const RefusedCase kRefusedCases[] = {
    {"LastByteIsSmramsFirst", kSmramBase - 35, std::nullopt, false}, {"InsideSmram", kSmramBase + 0x8000, std::nullopt, false},
    {"StraddlesSmramsEnd", kSmramEnd - 18, std::nullopt, false},     {"LastByteOneAboveTheLimit", kLimit29 - 34, 29, false},
    {"WhollyAboveTheLimit", kLimit29 + 0x1001, 29, false},           {"LastByteOnTheLimit", kLimit29 - 35, 29, true},
    {"EndsJustBeforeSmram", kSmramBase - 36, std::nullopt, true},
};

class RefusedBlock : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedBlock, IsLeftUntouched) {
  const RefusedCase &C = GetParam();
  // Must come before the block is written: an address without emulated memory behind it cannot
  // hold the block, so the row is reported as skipped instead of failed.
  if (!PhysicalMemory::IsEmulated(C.Address, kBlockSize)) {
    GTEST_SKIP() << "0x" << std::hex << C.Address << " is not emulated in this build";
  }
  PlatformConfig Config;
  if (C.MemorySpace) {
    Config.CpuHobMemorySpace = *C.MemorySpace;
  }
  Machine M(Config);
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  const Block Sent = MakeBlock(0, 0xCAFEF00Du, 0x31);
  ASSERT_TRUE(M.Memory().Write(C.Address, Sent.data(), Sent.size()));
  ASSERT_TRUE(M.SetSavedRegister(kCpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, C.Address));
  const MemorySnapshot Before = M.Memory().Snapshot();
  const PoolStats PoolBefore = M.SmmPoolStats();
  const size_t ConsoleBefore = ConsoleText(M).size();

  SmiResult R = M.RaiseSwSmi(kSwSmi, kCpu);
  ASSERT_TRUE(R.Fault.empty()) << R.Fault;
  const std::string Console = ConsoleText(M).substr(ConsoleBefore);
  EXPECT_EQ(Console.rfind(kStartLine, 0), 0u) << Console;
  // Unlike a zero EBX or a failed allocation, a refusal by the validation still reaches the end
  // line.
  EXPECT_EQ(Occurrences(Console, kEndLine), 1u) << Console;
  if (C.Accepted) {
    EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
    EXPECT_EQ(Hex(ReadBlock(M, C.Address)), Hex(WithStatus(Sent, 0)));
    // The checks below describe a refusal, with no change, no allocation and no variable, so an
    // accepted row has to leave here.
    return;
  }
  EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER});
  EXPECT_TRUE(M.Memory().Diff(Before).empty()) << PhysicalMemory::Format(M.Memory().Diff(Before));
  // SMRAM is not in the snapshot: compare the block itself.
  EXPECT_EQ(Hex(ReadBlock(M, C.Address)), Hex(Sent));
  // The total number of allocations is compared, not the outstanding one, so even a copy that was
  // made and freed again would be noticed: the refusal has to come before the copy.
  EXPECT_EQ(M.SmmPoolStats().TotalAllocations, PoolBefore.TotalAllocations);
  EXPECT_EQ(StoredVariable(M), nullptr);
  // The refusal is the validation's, logged before the handler's "End".
  EXPECT_GT(Console.size(), std::strlen(kStartLine) + std::strlen(kEndLine)) << Console;
}

INSTANTIATE_TEST_SUITE_P(Addresses, RefusedBlock, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase> &Info) { return std::string(Info.param.Name); });

// Another processor rewriting the caller's block while the handler runs:
// once between the handler's read and its decision (at its locate of the
// variable service), once while the store is under way.
struct Rewriter {
  // Must point to the running test's machine before the hooks can fire; RewriteCallersBlock uses
  // it without a null check.
  Machine *M = nullptr;
  // The real services, saved so that the hooks can forward to them and the test can put them back.
  EFI_SMM_LOCATE_PROTOCOL Locate = nullptr;
  EFI_SET_VARIABLE SetVariable = nullptr;
  Block Rewrite{};
  unsigned Rewrites = 0;
  // What the store was given.
  unsigned Stores = 0;
  // Whether the data pointer given to the store lay in SMRAM for its full length.
  bool DataInSmram = false;
  // Copied during the call, because the handler's buffer goes back to the pool before the test can
  // look at it.
  std::vector<uint8_t> Data;
};
// Global because the hooks are plain functions with the services' own signatures, which leave no
// room for a context argument.
Rewriter gRewriter;

// Writes straight to the emulated memory, going through no service the handler could observe. The
// counter lets the test prove that the race took place.
void RewriteCallersBlock() {
  gRewriter.M->Memory().Write(kBlockAddress, gRewriter.Rewrite.data(), gRewriter.Rewrite.size());
  ++gRewriter.Rewrites;
}

EFI_STATUS EFIAPI LocateAndRewrite(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  // The SMM variable protocol's GUID has the same value as the variable's vendor GUID, which is
  // why this comparison recognises the locate of the variable service. The rewrite comes before
  // forwarding, so the caller's block has changed by the time the handler gets its answer.
  if (Protocol != nullptr && SameGuid(*Protocol, kVariableVendor)) {
    RewriteCallersBlock();
  }
  return gRewriter.Locate(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI WatchSetVariable(CHAR16 *Name, EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  ++gRewriter.Stores;
  gRewriter.DataInSmram = PhysicalMemory::IsSmram(reinterpret_cast<uint64_t>(Data), DataSize);
  // The module stores four bytes. Anything larger than 16 is not recorded, which leaves Data empty
  // and makes the later comparison fail.
  if (Data != nullptr && DataSize <= 16) {
    const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
    gRewriter.Data.assign(Bytes, Bytes + DataSize);
  }
  return gRewriter.SetVariable(Name, Vendor, Attributes, DataSize, Data);
}

// The two operation values always disagree on whether to store, so the outcome tells which of them
// the handler acted on.
struct RaceCase {
  const char *Name;
  uint32_t Operation; // as the caller wrote it
  uint32_t RewrittenOperation;
};

const RaceCase kRaceCases[] = {
    {"StoreRequestTurnedIntoNoStore", 0, 1},
    {"NoStoreTurnedIntoStoreRequest", 1, 0},
};

class DoubleFetch : public ::testing::TestWithParam<RaceCase> {};

TEST_P(DoubleFetch, EveryDecisionComesFromTheSmramCopy) {
  const RaceCase &C = GetParam();
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  ASSERT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
  ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
  M.Variables().Put(OldVariable());

  const Block Sent = MakeBlock(C.Operation, 0x600DF00Du, 0x0BADCAFEu);
  Block Rewrite;
  // Every byte except the operation becomes 0xEE, so a value fetched again from the caller's block
  // would be recognisable in the store or in the block written back.
  Rewrite.fill(0xEE);
  std::memcpy(&Rewrite[4], &C.RewrittenOperation, 4);
  // Clears the counters and recorded data that the previous row left in the global.
  gRewriter = Rewriter{};
  gRewriter.M = &M;
  gRewriter.Rewrite = Rewrite;
  // Each service is saved before it is replaced. In the other order the hook would save itself and
  // forward to itself without end.
  gRewriter.Locate = M.Smst()->SmmLocateProtocol;
  // Patched only after loading and both platform events, so the hook sees just the locates made
  // during the SMI.
  M.Smst()->SmmLocateProtocol = LocateAndRewrite;
  gRewriter.SetVariable = M.Variables().Protocol()->SmmSetVariable;
  M.Variables().Protocol()->SmmSetVariable = WatchSetVariable;
  // Runs while a store is under way and gives the second rewrite; a row without a store gets only
  // the one at the locate.
  M.Variables().SetHook(RewriteCallersBlock);

  SmiResult R = RaiseWithBlock(M, kBlockAddress, Sent, kCpu);
  ASSERT_TRUE(R.Fault.empty()) << R.Fault;
  EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  // Without at least one rewrite the row would pass with no race having happened.
  EXPECT_GE(gRewriter.Rewrites, 1u);

  const Block Got = ReadBlock(M, kBlockAddress);
  if (C.Operation == 0) {
    // The copy asked for a store: it happened, with the copy's value, from SMRAM.
    EXPECT_EQ(gRewriter.Stores, 1u);
    // One rewrite at the locate and one during the store.
    EXPECT_EQ(gRewriter.Rewrites, 2u);
    EXPECT_TRUE(gRewriter.DataInSmram);
    EXPECT_EQ(gRewriter.Data, FieldBytes(Sent, 8));
    ASSERT_NE(StoredVariable(M), nullptr);
    EXPECT_EQ(StoredVariable(M)->Data, FieldBytes(Sent, 8));
    // The handler writes the whole copy back, so all the 0xEE bytes are overwritten and only the
    // status differs from what was sent.
    EXPECT_EQ(Hex(Got), Hex(WithStatus(Sent, 0)));
  } else {
    // The copy asked for nothing: the rewrite to 0 does not make a store.
    EXPECT_EQ(gRewriter.Stores, 0u);
    EXPECT_EQ(StoredVariable(M)->Data, kOldValue);
    // The write-back also undoes the rewrite here, and the sent status 0x0BADCAFE stays because no
    // store was attempted.
    EXPECT_EQ(Hex(Got), Hex(Sent));
  }
  // Both tables are reached through M, so the services are put back while it still exists.
  M.Smst()->SmmLocateProtocol = gRewriter.Locate;
  M.Variables().Protocol()->SmmSetVariable = gRewriter.SetVariable;
  M.Variables().SetHook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Races, DoubleFetch, ::testing::ValuesIn(kRaceCases),
                         [](const ::testing::TestParamInfo<RaceCase> &Info) { return std::string(Info.param.Name); });

// Shared by two tables: registration failures after which the protocol can be withdrawn, and those
// where the withdrawal fails too.
struct RegistrationFailure {
  const char *Name;
  std::function<void(PlatformConfig &)> Setup;
  EFI_STATUS Status; // returned by the entry
  const char *StatusName;
};

// Covers both steps of the registration, finding the dispatch protocol and registering with it.
// The last row uses a less likely status to show that the code is passed on as it came.
const RegistrationFailure kRegistrationFailures[] = {
    {"DispatchProtocolMissing", [](PlatformConfig &C) { C.Protocols.SwDispatch2 = false; }, EFI_NOT_FOUND, "Not Found"},
    {"DispatchLocateFails",
     [](PlatformConfig &C) { C.Faults.FailFor("gSmst->SmmLocateProtocol", guids::kSmmSwDispatch2, EFI_ACCESS_DENIED); }, EFI_ACCESS_DENIED,
     "Access Denied"},
    {"RegisterFails", [](PlatformConfig &C) { C.Faults.Fail("SwDispatch2->Register", EFI_OUT_OF_RESOURCES); }, EFI_OUT_OF_RESOURCES,
     "Out of Resources"},
    {"RegisterFailsOddly", [](PlatformConfig &C) { C.Faults.Fail("SwDispatch2->Register", EFI_UNSUPPORTED); }, EFI_UNSUPPORTED,
     "Unsupported"},
};

class FailedRegistration : public ::testing::TestWithParam<RegistrationFailure> {};

TEST_P(FailedRegistration, ReturnsItsStatusAndLeavesNothingOfTheModule) {
  const RegistrationFailure &F = GetParam();
  PlatformConfig Config;
  F.Setup(Config);
  Machine M(Config);
  // The entry returns the failing step's own status, unlike a failed installation of the service
  // protocol, which gives EFI_DEVICE_ERROR whatever the cause.
  EXPECT_EQ(M.Load(), F.Status) << M.Services().FormatLog();
  EXPECT_EQ(UnfiredFaults(M), "");
  EXPECT_FALSE(M.ModuleFault());
  EXPECT_EQ(M.Breakpoints().size(), 1u);
  EXPECT_NE(ConsoleText(M).find(std::string("\nASSERT_EFI_ERROR (Status = ") + F.StatusName + ")\n"), std::string::npos) << ConsoleText(M);

  // Withdrawn: no interface of the module is left for anyone to call.
  EXPECT_TRUE(ModuleInterfaces(M).empty());
  EXPECT_FALSE(M.CallRequestOperation(false, false, 0).Found);
  EXPECT_FALSE(M.SwSmi().Registered(kSwSmi));
  // Nor a notification into it: the destructors cancelled both and returned the SMRAM copies.
  EXPECT_EQ(M.Smm().Database().NotificationCount(), 0u);
  EXPECT_EQ(M.SmmPoolStats().Outstanding, 0u);
  EXPECT_TRUE(M.PoolProblems().empty());

  // After the failure: the withdrawal, then the validation library's destructor, then the pool library's.
  const std::vector<ServiceCall> &Log = M.ServiceCalls();
  size_t Failure = 0;
  for (size_t N = 0; N < Log.size(); ++N) {
    // A failed locate is recognised by its protocol and a failed registration by its service name.
    // The loop keeps the last match; with none, Failure stays 0 and the comparison below fails on
    // the extra start-up calls.
    if (EFI_ERROR(Log[N].Status) && (Log[N].Service == "SwDispatch2->Register" || Log[N].Protocol == GuidName(guids::kSmmSwDispatch2))) {
      Failure = N;
    }
  }
  std::vector<std::string> After;
  for (size_t N = Failure + 1; N < Log.size(); ++N) {
    // The protocol's name is added only where the log entry has one, so a pool call appears as the
    // service name alone.
    After.push_back(Log[N].Service + (Log[N].Protocol.empty() ? "" : " " + Log[N].Protocol));
  }
  // The order is part of the check. The two SmmRegisterProtocolNotify entries are cancellations:
  // the SMM core removes a notification through the same service, called with a null function.
  const std::vector<std::string> Expected = {
      "gSmst->SmmUninstallProtocolInterface " + GuidName(kServiceGuid),
      "gSmst->SmmFreePool",
      "gSmst->SmmRegisterProtocolNotify " + GuidName(guids::kSmmEndOfDxe),
      "gSmst->SmmRegisterProtocolNotify " + GuidName(guids::kSmmReadyToLock),
      "gSmst->SmmFreePool",
  };
  EXPECT_EQ(After, Expected) << M.Services().FormatLog();

  // The platform signals go on without reaching into the module.
  EXPECT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
  EXPECT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(M.Smm().Database().NotificationsRun().empty());
  // With no handler registered, the SMI has to come back unhandled instead of reaching code of the
  // unloaded module.
  EXPECT_FALSE(M.RaiseSwSmi(kSwSmi, 0).Handled);
  EXPECT_TRUE(M.TakeFenceFindings().empty());
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedRegistration, ::testing::ValuesIn(kRegistrationFailures),
                         [](const ::testing::TestParamInfo<RegistrationFailure> &Info) { return std::string(Info.param.Name); });

// Where the interface cannot be withdrawn the image must not be dropped
// under it: the load succeeds without the handler and says so, and the
// protocol keeps working code.
const RegistrationFailure kUnwithdrawable[] = {
    {"DispatchLocateFails",
     [](PlatformConfig &C) {
       // Two faults together: the first makes the registration fail, the second makes the
       // withdrawal that follows fail as well.
       C.Faults.FailFor("gSmst->SmmLocateProtocol", guids::kSmmSwDispatch2, EFI_ACCESS_DENIED);
       C.Faults.Fail("gSmst->SmmUninstallProtocolInterface", EFI_DEVICE_ERROR);
     },
     EFI_ACCESS_DENIED, "Access Denied"},
    {"RegisterFails",
     [](PlatformConfig &C) {
       // The same pair with the failure one step later, at Register, and a different status for
       // the withdrawal.
       C.Faults.Fail("SwDispatch2->Register", EFI_OUT_OF_RESOURCES);
       C.Faults.Fail("gSmst->SmmUninstallProtocolInterface", EFI_INVALID_PARAMETER);
     },
     EFI_OUT_OF_RESOURCES, "Out of Resources"},
};

class UnwithdrawableProtocol : public ::testing::TestWithParam<RegistrationFailure> {};

TEST_P(UnwithdrawableProtocol, LoadsWithoutTheHandlerAndKeepsTheProtocolWorking) {
  const RegistrationFailure &F = GetParam();
  PlatformConfig Config;
  F.Setup(Config);
  Machine M(Config);
  EXPECT_EQ(M.Load(), EFI_SUCCESS) << M.Services().FormatLog();
  EXPECT_EQ(UnfiredFaults(M), "");
  EXPECT_FALSE(M.ModuleFault());
  // The registration's assertion, the withdrawal's, and the line that says what the driver is left without.
  EXPECT_EQ(M.Breakpoints().size(), 2u);
  // The searched text stops at the second opening bracket, so the withdrawal's status is printed
  // but not pinned by this test.
  EXPECT_NE(ConsoleText(M).find(std::string("ZuldMovraSmmEntryPoint: software SMI 0xE0 has no handler (") + F.StatusName +
                                ") and the service protocol could not be withdrawn ("),
            std::string::npos)
      << ConsoleText(M);
  EXPECT_FALSE(M.SwSmi().Registered(kSwSmi));
  EXPECT_TRUE(M.TakeFenceFindings().empty());

  // A loaded driver: no destructor ran, its notifications and SMRAM copies stay, and the protocol answers.
  EXPECT_EQ(M.Smm().Database().NotificationCount(), 2u);
  // Two allocations stay: the pool library's and the validation library's copies of the SMRAM map.
  EXPECT_EQ(M.SmmPoolStats().Outstanding, 2u);
  // The starting result 0x7A7A7A7A is not a value the service writes, so the 0 expected below
  // proves that the call reached the operation and set it.
  ServiceCallResult R = M.CallRequestOperation(false, false, 0x7A7A7A7A);
  EXPECT_TRUE(R.Found);
  EXPECT_TRUE(R.Refused.empty()) << R.Refused;
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Result, 0);
  EXPECT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
  // The notification still runs, in contrast to the withdrawn case, where the same signal reaches
  // nothing in the module.
  EXPECT_EQ(M.Smm().Database().NotificationsRun(), std::vector<std::string>{GuidName(guids::kSmmEndOfDxe)});
}

INSTANTIATE_TEST_SUITE_P(Failures, UnwithdrawableProtocol, ::testing::ValuesIn(kUnwithdrawable),
                         [](const ::testing::TestParamInfo<RegistrationFailure> &Info) { return std::string(Info.param.Name); });

} // namespace
} // namespace emu::drivertest
