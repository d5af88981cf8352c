/*
 * Runs module code against a simulated processor and a module image whose globals are restored for
 * each test. RecordingCpu fills a table of callbacks with itself as context; each callback finds
 * its object through that context, answers from the values a test has set, and records what was
 * asked. FreshModule acquires the image, restores its data and looks up symbols by name. Attach
 * joins the two by storing the callback table's address in the module, and must come before module
 * code that uses the port. The remaining helpers split and check the console text gathered from
 * UART writes.
 */
#include "LibraryFixture.h"

#include <cstring>
#include <stdexcept>
#include <ostream>

namespace emu::test {

namespace {

constexpr uint16_t kCmosIndexPort = 0x70;
constexpr uint16_t kCmosDataPort = 0x71;
constexpr uint16_t kFirstUartThr = 0x3F8;
constexpr uint16_t kFirstUartLcr = 0x3FB;

// Width is in bytes: 1 gives 0xFF and 2 gives 0xFFFF. Four and above are handled apart, because
// shifting a 32-bit value by 32 is undefined.
uint32_t AllOnes(uint8_t Width) { return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1; }

RecordingCpu &Self(VOID *Context) { return *static_cast<RecordingCpu *>(Context); }

} // namespace

void PrintTo(const CpuAccess &Access, std::ostream *Out) {
  // Indexed by Kind, so the order must match the enumerators of CpuAccess.
  static const char *const Names[] = {"IoRead", "IoWrite", "MmioRead", "MmioWrite"};
  *Out << Names[Access.Kind] << "(0x" << std::hex << Access.Address << ", width " << std::dec << int(Access.Width) << ", value 0x"
       << std::hex << Access.Value << std::dec << (Access.InterruptsEnabled ? ", IF=1)" : ", IF=0)");
}

RecordingCpu::RecordingCpu() {
  std::memset(Cmos, 0xFF, sizeof(Cmos));
  mPort.Revision = HOST_CPU_PORT_REVISION;
  // The callbacks get back to this object through the stored address, so it must stay in place
  // while the port is in use.
  mPort.Context = this;
  mPort.IoRead = IoRead;
  mPort.IoWrite = IoWrite;
  mPort.MmioRead = MmioRead;
  mPort.MmioWrite = MmioWrite;
  mPort.Cpuid = Cpuid;
  mPort.Breakpoint = Breakpoint;
  mPort.DeadLoop = DeadLoop;
  mPort.SetInterruptFlag = SetInterruptFlag;
  mPort.GetInterruptFlag = GetInterruptFlag;
}

UINT32 EFIAPI RecordingCpu::IoRead(VOID *Context, UINT16 Port, UINT8 Width) {
  RecordingCpu &Cpu = Self(Context);
  uint32_t Value = AllOnes(Width);
  // The data port answers with the cell chosen by the last index write, and an entry for it in
  // PortValues is not consulted.
  if (Port == kCmosDataPort) {
    Value = Cpu.Cmos[Cpu.mCmosIndex];
  } else if (auto It = Cpu.PortValues.find(Port); It != Cpu.PortValues.end()) {
    // Cut to the access width: a listed 0x1234 read as one byte gives 0x34.
    Value = It->second & AllOnes(Width);
  }
  Cpu.Accesses.push_back({CpuAccess::IoRead, Port, Width, Value, Cpu.InterruptFlag});
  return Value;
}

VOID EFIAPI RecordingCpu::IoWrite(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value) {
  RecordingCpu &Cpu = Self(Context);
  Cpu.Accesses.push_back({CpuAccess::IoWrite, Port, Width, Value, Cpu.InterruptFlag});
  if (Port == kCmosIndexPort) {
    // Bit 7 is not part of the cell number, so writing 0x8F selects cell 0x0F. The mask also keeps
    // the index within the 128 cells.
    Cpu.mCmosIndex = uint8_t(Value & 0x7F);
  } else if (Port == kFirstUartLcr) {
    // Bit 7 of the line control register turns port 0x3F8 into the low divisor byte. Tracking it
    // keeps baud rate setup out of the console text.
    Cpu.mFirstUartLatchOpen = (Value & 0x80) != 0;
  } else if (Port == kFirstUartThr && !Cpu.mFirstUartLatchOpen) {
    Cpu.Console.push_back(char(Value));
  }
}

UINT32 EFIAPI RecordingCpu::MmioRead(VOID *Context, UINT64 Address, UINT8 Width) {
  RecordingCpu &Cpu = Self(Context);
  uint32_t Value = AllOnes(Width);
  if (auto It = Cpu.MmioValues.find(Address); It != Cpu.MmioValues.end()) {
    Value = It->second;
  }
  Cpu.Accesses.push_back({CpuAccess::MmioRead, Address, Width, Value, Cpu.InterruptFlag});
  return Value;
}

VOID EFIAPI RecordingCpu::MmioWrite(VOID *Context, UINT64 Address, UINT8 Width, UINT32 Value) {
  RecordingCpu &Cpu = Self(Context);
  // The write is only recorded; later reads still answer from MmioValues.
  Cpu.Accesses.push_back({CpuAccess::MmioWrite, Address, Width, Value, Cpu.InterruptFlag});
}

VOID EFIAPI RecordingCpu::Cpuid(VOID *Context, UINT32 Leaf, UINT32 SubLeaf, HOST_CPUID_RESULT *Result) {
  RecordingCpu &Cpu = Self(Context);
  Cpu.CpuidCalls.push_back(Leaf);
  // A mismatch fails the test but does not stop the call, so Result is still filled in, with zeros
  // for an unlisted leaf.
  EXPECT_EQ(SubLeaf, 0u);
  auto It = Cpu.CpuidLeaves.find(Leaf);
  *Result = It != Cpu.CpuidLeaves.end() ? It->second : HOST_CPUID_RESULT{0, 0, 0, 0};
}

VOID EFIAPI RecordingCpu::Breakpoint(VOID *Context, UINT64 ReturnAddress) { Self(Context).Breakpoints.push_back(ReturnAddress); }

// Returns after counting, so a test can go on where real hardware would hang.
VOID EFIAPI RecordingCpu::DeadLoop(VOID *Context) { Self(Context).DeadLoops++; }

VOID EFIAPI RecordingCpu::SetInterruptFlag(VOID *Context, BOOLEAN Enabled) {
  RecordingCpu &Cpu = Self(Context);
  Cpu.InterruptFlag = Enabled != FALSE;
  Cpu.InterruptFlagWrites.push_back(Cpu.InterruptFlag);
}

BOOLEAN EFIAPI RecordingCpu::GetInterruptFlag(VOID *Context) { return Self(Context).InterruptFlag ? TRUE : FALSE; }

std::vector<std::string> ConsoleLines(const std::string &Console) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  // "\nA\nB" gives an empty line, "A" and "B". A line end at the very end adds no empty line after
  // it.
  while (Start < Console.size()) {
    const size_t End = Console.find('\n', Start);
    if (End == std::string::npos) {
      Lines.push_back(Console.substr(Start));
      break;
    }
    Lines.push_back(Console.substr(Start, End - Start));
    Start = End + 1;
  }
  return Lines;
}

::testing::AssertionResult IsAssertionLine(const std::string &Line, const std::string &File, const std::string &Text) {
  const std::string Head = "ASSERT [ZuldMovraSmm] " + File + "(";
  const std::string Tail = "): " + Text;
  // The strict size comparison leaves room for at least one digit and keeps head and tail from
  // overlapping.
  if (Line.size() > Head.size() + Tail.size() && Line.compare(0, Head.size(), Head) == 0 &&
      Line.compare(Line.size() - Tail.size(), Tail.size(), Tail) == 0) {
    const std::string Number = Line.substr(Head.size(), Line.size() - Head.size() - Tail.size());
    if (Number.find_first_not_of("0123456789") == std::string::npos) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "\"" << Line << "\" is not \"" << Head << "<line>" << Tail << "\"";
}

// The restore undoes what earlier tests wrote to the module's globals. The image is held until the
// destructor releases it.
FreshModule::FreshModule() : mImage(ModuleImage::Acquire(this)) { mImage.RestoreData(); }

FreshModule::~FreshModule() { ModuleImage::Release(this); }

void *FreshModule::Symbol(const char *Name) const {
  void *Address = mImage.Lookup(Name);
  if (Address == nullptr) {
    throw std::runtime_error(std::string("the module has no symbol ") + Name);
  }
  return Address;
}

void FreshModule::Attach(RecordingCpu &Cpu) const { Variable<HOST_CPU_PORT *>(HOST_CPU_PORT_SYMBOL) = Cpu.Port(); }

} // namespace emu::test
