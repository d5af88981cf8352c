// The module's check and the independent model of its rules agree, verdict
// and console line, on whole platforms driven from load through their
// events: a few platforms built by hand to reach each rule, and a few
// hundred seeded ones, each probed at every edge it describes once its last
// event has come.
#include "BufferCheckTrial.h"

#include "BufferFixture.h"

#include <random>

namespace emu::bufval {
namespace {

using agreement::EdgeBuffers;
using agreement::RunTrial;
using agreement::Trial;

constexpr PlatformEvent kEndOfDxe{PlatformEvent::EndOfDxe};
constexpr PlatformEvent kReadyToLock{PlatformEvent::ReadyToLock};

// The regions differ in type, runtime flag and read-only flag: the third is runtime but not
// read-only, the fourth is read-only boot-services code. The last starts one page below 2^64 and
// is two pages long, so its end wraps round to 0x1000.
MemoryAttributesTableConfig ReadOnlyRuntimeTable(uint32_t DescriptorSize) {
  MemoryAttributesTableConfig Table;
  Table.DescriptorSize = DescriptorSize;
  Table.Entries = {
      MatEntry(EfiRuntimeServicesCode, 0x2E000000, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO),
      MatEntry(EfiRuntimeServicesData, 0x2E100000, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO),
      MatEntry(EfiRuntimeServicesCode, 0x2E200000, 4, EFI_MEMORY_RUNTIME | EFI_MEMORY_XP),
      MatEntry(EfiBootServicesCode, 0x2E300000, 4, EFI_MEMORY_RO),
      MatEntry(EfiRuntimeServicesData, 0xFFFFFFFFFFFFF000, 2, EFI_MEMORY_RO),
  };
  return Table;
}

TEST(ModelAgreement, PlatformsBuiltToReachEachRule) {
  struct Row {
    const char *What;
    void (*Setup)(Trial &);
  };
  const Row Rows[] = {
      {"the default platform, End-of-DXE then ready-to-lock",
       [](Trial &T) {
         T.Delivered.Events = {kEndOfDxe, kReadyToLock};
       }},
      {"ready-to-lock before End-of-DXE",
       [](Trial &T) {
         T.Delivered.Events = {kReadyToLock, kEndOfDxe};
       }},
      {"read-only runtime regions, stride 48",
       [](Trial &T) {
         T.Platform.MemoryAttributesTable = ReadOnlyRuntimeTable(48);
         T.Delivered.Events = {kEndOfDxe, kReadyToLock};
       }},
      {"a stride of 39 is ignored",
       [](Trial &T) {
         // An EFI_MEMORY_DESCRIPTOR takes 40 bytes, so this stride is one byte too short to hold
         // an entry. The entries match the row above, which leaves the stride as the one
         // difference.
         T.Platform.MemoryAttributesTable = ReadOnlyRuntimeTable(39);
         T.Delivered.Events = {kEndOfDxe, kReadyToLock};
       }},
      {"several SMRAM ranges, no CPU HOB, CPUID 46 bits",
       [](Trial &T) {
         // These ranges join the default ones instead of replacing them. The second has two
         // different start addresses, and the third has a size of zero.
         T.Platform.Smram.push_back({0x40002000, 0x40002000, 0x1000, 0});
         T.Platform.Smram.push_back({0x60000000, 0x40000000, 0x1000, 0});
         T.Platform.Smram.push_back({0x50000000, 0x50000000, 0, 0});
         T.Platform.CpuHobMemorySpace.reset();
         T.Platform.Cpuid.SetPhysicalAddressBits(46);
         T.Delivered.Events = {kEndOfDxe, kReadyToLock};
       }},
      {"GCD descriptors around the untested test",
       [](Trial &T) {
         // The last entry has a length of 2^64 - 1, so its base plus length wraps to 0x2003FFFF,
         // below the base.
         T.Platform.Gcd = {
             Gcd(0x20000000, 0x1000, EfiGcdMemoryTypeReserved, kGcdTested),
             Gcd(0x20010000, 0x1000, EfiGcdMemoryTypeReserved, EFI_MEMORY_PRESENT),
             Gcd(0x20020000, 0x1000, EfiGcdMemoryTypeSystemMemory, kGcdUntested),
             Gcd(0x20030000, 0x1000, EfiGcdMemoryTypeReserved, kGcdUntested | EFI_MEMORY_UC | EFI_MEMORY_WB),
             Gcd(0x20040000, ~0ull, EfiGcdMemoryTypeReserved, kGcdUntested),
         };
         T.Delivered.Events = {kEndOfDxe, kReadyToLock};
       }},
      {"the second End-of-DXE loses the GCD map",
       [](Trial &T) {
         // The fault hits the second fetch of the map, which belongs to the third event below.
         // GcdMap on that event describes the same loss to the trial, so fault and flag have to
         // change together.
         T.Platform.Faults.Fail("gDS->GetMemorySpaceMap", EFI_DEVICE_ERROR, 2);
         PlatformEvent Lost = kEndOfDxe;
         Lost.GcdMap = false;
         T.Delivered.Events = {kEndOfDxe, kReadyToLock, Lost};
       }},
      {"the table copy is lost",
       [](Trial &T) {
         T.Platform.MemoryAttributesTable = ReadOnlyRuntimeTable(48);
         // The 4 counts pool allocations, so it depends on how many the module makes before the
         // copy; one more or one fewer moves the fault to another allocation.
         T.Platform.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 4);
         PlatformEvent Lost = kEndOfDxe;
         Lost.TableCopy = false;
         T.Delivered.Events = {Lost, kReadyToLock};
       }},
      {"no ready-to-lock notification: End-of-DXE locks",
       [](Trial &T) {
         // The failure is tied to one protocol GUID, so other notifications still register.
         // Ready-to-lock is sent first to show that it has no effect without its registration.
         T.Platform.Faults.FailFor("gSmst->SmmRegisterProtocolNotify", guids::kSmmReadyToLock, EFI_OUT_OF_RESOURCES);
         T.Delivered.ReadyToLockRegistered = false;
         T.Delivered.Events = {kReadyToLock, kEndOfDxe};
       }},
      {"no SMRAM map",
       [](Trial &T) {
         T.Platform.Protocols.SmmAccess2 = false;
         T.Delivered.SmramMap = false;
         T.LoadAllocations = 0;
         T.Delivered.Events = {kEndOfDxe, kReadyToLock};
       }},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    Trial T;
    // Checked at every stage: normal RAM, untested RAM, a runtime region,
    // SMRAM and the top of a 39-bit space.
    T.Buffers = {{layout::kScratchBase, 36}, {kUntestedBase + 0x100, 36}, {0x2E000000, 36}, {kSmramBase, 36}, {(1ull << 39) - 1, 1}};
    // Setup runs after the default buffers are in place and before EdgeBuffers, so the edges come
    // from the platform as the row changed it.
    R.Setup(T);
    EXPECT_EQ(RunTrial(T, EdgeBuffers(T.Platform)), "");
  }
}

using TrialRunner = std::string (*)(const Trial &, const std::vector<std::pair<uint64_t, uint64_t>> &);

// Count platforms from Seed, each checked at every edge; the first three
// disagreements are reported.
void ExpectSeededPlatformsAgree(uint64_t Seed, int Count, TrialRunner Run) {
  std::mt19937_64 Random(Seed);
  std::vector<uint8_t> Bytes(192);
  int Failures = 0;
  for (int Index = 0; Index < Count && Failures < 3; ++Index) {
    for (uint8_t &B : Bytes) {
      B = uint8_t(Random());
    }
    const Trial T = agreement::DecodeTrial(Bytes.data(), Bytes.size());
    const std::string Problem = Run(T, EdgeBuffers(T.Platform));
    if (!Problem.empty()) {
      ADD_FAILURE() << "platform " << Index << ": " << Problem;
      ++Failures;
    }
  }
}

TEST(ModelAgreement, SeededPlatformsAtEveryEdge) { ExpectSeededPlatformsAgree(0x5EED, 300, RunTrial); }

// The fuzzer's way: one machine, reset to each platform in turn, agrees
// with the model as a new machine on each does.
TEST(ModelAgreement, SeededPlatformsOnOneMachineResetForEach) {
  ExpectSeededPlatformsAgree(0x5EED + 1, 150, agreement::RunTrialOnSharedMachine);
  agreement::ReleaseSharedTrialMachine();
}

} // namespace
} // namespace emu::bufval
