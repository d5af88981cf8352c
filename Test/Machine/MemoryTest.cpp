/*
 * Checks the emulated physical memory from two sides: through its own read, write and MMIO calls,
 * and through plain pointers, since RAM, SMRAM and the open bus sit in the test process at their
 * physical addresses. Each test starts with a new clock, trace and memory. Changes are found by
 * taking a snapshot first and comparing against it later, while a reset restores the initial
 * contents and detaches devices. MMIO accesses are followed with a small device that remembers
 * what reached it.
 */
#include "Bus/AccessTrace.h"
#include "Bus/VirtualClock.h"
#include "Core/MemoryLayout.h"
#include "Memory/PhysicalMemory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace emu {
namespace {

// A read answers with 0xABCD above the low bits of the offset. Offset 0x10 gives 0xABCD0010, which
// shows both that the device was asked and that its base had been subtracted.
class CountingDevice : public MmioDevice {
public:
  std::string Name() const override { return "counting"; }
  uint32_t MmioRead(uint64_t Offset, uint8_t) override {
    ++Reads;
    return 0xABCD0000u | uint32_t(Offset);
  }
  void MmioWrite(uint64_t Offset, uint8_t Width, uint32_t Value) override {
    LastOffset = Offset;
    LastWidth = Width;
    LastValue = Value;
  }
  unsigned Reads = 0;
  // No offset within an attached window has this value, so a device that was never written to is
  // recognisable.
  uint64_t LastOffset = ~0ull;
  uint8_t LastWidth = 0;
  uint32_t LastValue = 0;
};

struct MemoryFixture : ::testing::Test {
  // The clock and the trace must stay declared before the memory, which is constructed from them;
  // members are initialised in declaration order.
  VirtualClock Clock;
  AccessTrace Trace;
  PhysicalMemory Memory{Clock, Trace};
};

TEST_F(MemoryFixture, RamAndSmramSitAtTheirPhysicalAddresses) {
  ASSERT_TRUE(Memory.Write32(layout::kScratchBase, 0x11223344u));
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(layout::kScratchBase), 0x11223344u);
  *reinterpret_cast<volatile uint32_t *>(PhysicalMemory::kSmramEnd - 4) = 0x55667788u;
  EXPECT_EQ(Memory.Read32(PhysicalMemory::kSmramEnd - 4), 0x55667788u);
  // Fresh RAM reads zero.
  EXPECT_EQ(Memory.Read32(layout::kScratchBase + 0x1000), 0u);
}

TEST_F(MemoryFixture, UnbackedAddressesReadAllOnesAndSurviveWrites) {
  for (uint64_t Address : {uint64_t(0x00100000), uint64_t(0x3000'0000), uint64_t(0x7F80'0000), uint64_t(0x7FFF'0000)}) {
    SCOPED_TRACE(Address);
    // Checked before the pointer is used, because touching an address that is not mapped would
    // crash the test instead of failing it.
    ASSERT_TRUE(PhysicalMemory::IsEmulated(Address, 4));
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(Address), 0xFFFFFFFFu);
  }
  MemorySnapshot Before = Memory.Snapshot();
  // A stray store, as a module with a bad pointer would make it.
  *reinterpret_cast<volatile uint16_t *>(0x3000'1002) = 0x1234;
  std::vector<MemoryChange> Changes = Memory.Diff(Before);
  ASSERT_EQ(Changes.size(), 1u) << PhysicalMemory::Format(Changes);
  EXPECT_EQ(Changes[0].Address, 0x3000'1002u);
  EXPECT_EQ(Changes[0].Before, (std::vector<uint8_t>{0xFF, 0xFF}));
  // Little-endian: 0x1234 is stored as 0x34, then 0x12, and the two neighbouring bytes form one
  // change.
  EXPECT_EQ(Changes[0].After, (std::vector<uint8_t>{0x34, 0x12}));

  Memory.Reset();
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(0x3000'1000), 0xFFFFFFFFu);
  EXPECT_TRUE(Memory.Diff(Before).empty()) << PhysicalMemory::Format(Memory.Diff(Before));
}

TEST_F(MemoryFixture, DiffListsEveryChangedRangeOfRam) {
  Memory.Write32(layout::kScratchBase, 1);
  MemorySnapshot Before = Memory.Snapshot();
  EXPECT_TRUE(Memory.Diff(Before).empty());
  uint8_t Block[3] = {9, 9, 9};
  Memory.Write(layout::kScratchBase + 0x5000, Block, sizeof Block);
  Memory.Write32(layout::kScratchBase, 2);
  std::vector<MemoryChange> Changes = Memory.Diff(Before);
  ASSERT_EQ(Changes.size(), 2u) << PhysicalMemory::Format(Changes);
  // Written last but listed first, as it has the lower address.
  EXPECT_EQ(Changes[0].Address, layout::kScratchBase);
  // Going from 1 to 2 alters only the lowest of the four bytes, so the change is one byte long.
  EXPECT_EQ(Changes[0].After, (std::vector<uint8_t>{2}));
  EXPECT_EQ(Changes[1].Address, layout::kScratchBase + 0x5000);
  EXPECT_EQ(Changes[1].After.size(), 3u);
}

TEST_F(MemoryFixture, ResetZeroesRamAndSmram) {
  Memory.Write32(layout::kScratchBase, 0xFEEDFACEu);
  Memory.Write32(PhysicalMemory::kSmramBase + 0x100, 0xFEEDFACEu);
  Memory.Reset();
  EXPECT_EQ(Memory.Read32(layout::kScratchBase), 0u);
  EXPECT_EQ(Memory.Read32(PhysicalMemory::kSmramBase + 0x100), 0u);
}

TEST_F(MemoryFixture, AddressesThisBuildCannotBackAreReported) {
  EXPECT_FALSE(PhysicalMemory::IsEmulated(0, 4));
  EXPECT_FALSE(PhysicalMemory::IsEmulated(0xFFFF, 1));
  // 2 MiB above the 4 GiB line.
  EXPECT_FALSE(PhysicalMemory::IsEmulated(0x1'0000'0000ull + (2u << 20), 1));
  EXPECT_FALSE(PhysicalMemory::IsEmulated(~0ull - 2, 8));                  // wraps
  EXPECT_TRUE(PhysicalMemory::IsEmulated(PhysicalMemory::kRamEnd - 2, 4)); // RAM into open bus
  uint32_t Value = 0;
  EXPECT_FALSE(Memory.Read(0x100, &Value, sizeof Value));
  EXPECT_FALSE(Memory.Write32(0x100, 1));
}

TEST_F(MemoryFixture, MmioGoesToTheClaimingDeviceElseMemoryElseAllOnes) {
  CountingDevice Device;
  ASSERT_TRUE(Memory.AttachMmio(0xFD00'0000, 0x1000, Device));
  // Overlaps the upper half of the window attached above, so it is refused and the first device
  // keeps its range.
  EXPECT_FALSE(Memory.AttachMmio(0xFD00'0800, 0x1000, Device));
  Trace.Enable(true);

  EXPECT_EQ(Memory.MmioRead(0xFD00'0010, 4), 0xABCD0010u);
  Memory.MmioWrite(0xFD00'0020, 4, 0xCAFEF00Du);
  EXPECT_EQ(Device.LastOffset, 0x20u);
  EXPECT_EQ(Device.LastValue, 0xCAFEF00Du);

  Memory.Write32(layout::kScratchBase, 0x01020304u);
  EXPECT_EQ(Memory.MmioRead(layout::kScratchBase, 4), 0x01020304u);
  // The first address past the window. All ones are cut to the width: 0xFFFF for two bytes,
  // 0xFFFFFFFF for four.
  EXPECT_EQ(Memory.MmioRead(0xFD00'1000, 2), 0xFFFFu);
  Memory.MmioWrite(0xFD00'1000, 4, 0); // dropped by the bus
  EXPECT_EQ(Memory.MmioRead(0xFD00'1000, 4), 0xFFFFFFFFu);

  // Four MMIO reads and two writes, whether a device, RAM or nothing answered. The plain Write32
  // is not traced.
  ASSERT_EQ(Trace.Records().size(), 6u);
  EXPECT_EQ(Trace.Records()[0].Kind, AccessKind::MmioRead);
  EXPECT_EQ(Trace.Records()[1].Kind, AccessKind::MmioWrite);
  EXPECT_EQ(Trace.Records()[1].Address, 0xFD00'0020u);

  Memory.Reset();
  EXPECT_EQ(Memory.MmioRead(0xFD00'0010, 4), 0xFFFFFFFFu);
  // Still the one read from before the reset, so the last read did not reach the device.
  EXPECT_EQ(Device.Reads, 1u);
}

} // namespace
} // namespace emu
