#include "Image/MmioTraps.h"

#include "Machine/GuardedCall.h"
#include "Memory/PhysicalMemory.h"
#include "Memory/WriteWatch.h"

#include <cstring>

namespace emu {

namespace {

constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
constexpr size_t kMaxInstruction = 15;

uint32_t Mask(uint8_t Width) { return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1; }

} // namespace

// Follows the processor's rules: a 32-bit write clears the upper half, narrower ones keep the
// other bits. For a high byte, Number is the enclosing register (0-3): 0xAB put in ah turns
// 0x1122334455667788 into 0x112233445566AB88.
void PutRegister(ucontext_t *Context, int Number, uint8_t Width, uint64_t Value, bool HighByte) {
  greg_t &Slot = Context->uc_mcontext.gregs[kGreg[Number & 15]];
  uint64_t Register = uint64_t(Slot);
  switch (Width) {
  case 8: Register = Value; break;
  case 4: Register = uint32_t(Value); break;
  case 2: Register = (Register & ~uint64_t(0xFFFF)) | (Value & 0xFFFF); break;
  default:
    if (HighByte) {
      Register = (Register & ~uint64_t(0xFF00)) | ((Value & 0xFF) << 8);
    } else {
      Register = (Register & ~uint64_t(0xFF)) | (Value & 0xFF);
    }
  }
  Slot = greg_t(Register);
}

bool MmioRanges::Contains(uint64_t Address, uint64_t Length) const {
  for (const Range &R : mRanges) {
    // The whole access has to lie in one range: 4 bytes at 0x1FFE do not fit in [0x1000, 0x2000).
    // The last test refuses a length that wraps past the top of the address space.
    if (Address >= R.Low && Address + Length <= R.High && Address + Length >= Address) {
      return true;
    }
  }
  return false;
}

namespace {

uint64_t ReadDevice(HOST_CPU_PORT &Cpu, uint64_t Address, uint8_t Width) {
  // The port is given at most 4 bytes at a time, so 8 bytes become two reads, low half first:
  // 0x11223344 then 0x55667788 make 0x5566778811223344.
  uint8_t Piece = Width == 8 ? 4 : Width;
  uint64_t Value = 0;
  for (uint8_t At = 0; At < Width; At += Piece) {
    Value |= uint64_t(Cpu.MmioRead(Cpu.Context, Address + At, Piece) & Mask(Piece)) << (8 * At);
  }
  return Value;
}

void WriteDevice(HOST_CPU_PORT &Cpu, uint64_t Address, uint8_t Width, uint64_t Value) {
  // Split as in ReadDevice, with the low half written first.
  uint8_t Piece = Width == 8 ? 4 : Width;
  for (uint8_t At = 0; At < Width; At += Piece) {
    Cpu.MmioWrite(Cpu.Context, Address + At, Piece, uint32_t(Value >> (8 * At)) & Mask(Piece));
  }
}

bool InMemory(uint64_t Address, uint64_t Length) { return PhysicalMemory::IsRam(Address, Length) || PhysicalMemory::IsSmram(Address, Length); }

// A store into RAM or SMRAM from the trap: through the write watch, which
// logs it as the module's while an event runs.
void WriteMemory(uint64_t Address, uint8_t Width, uint64_t Value) {
  if (writewatch::Watched(Address & ~uint64_t(0xFFF))) {
    writewatch::ForcedWrite(Address, &Value, Width);
    if (writewatch::Armed()) {
      writewatch::Log(Address, Width, Value);
    }
  } else {
    std::memcpy(reinterpret_cast<void *>(Address), &Value, Width);
  }
}

} // namespace

bool MmioRanges::CarryString(HOST_CPU_PORT &Cpu, const DecodedInstruction &D, uint64_t Rip, ucontext_t *Context) const {
  using S = DecodedInstruction::StringOp;
  // A compare against a device faults, as on a bus that cannot do it.
  if (D.String == S::Cmps || D.String == S::Scas) {
    return false;
  }
  const uint64_t Count = StringCount(D, Context);
  const int64_t Step = StringStep(D, Context);
  if (Count == 0 || Count > kMaxStringElements) {
    return false;
  }
  // Both ends of each run, whichever way it goes.
  auto Covers = [&](uint64_t First, bool Device) {
    uint64_t Last = First + uint64_t(Step) * (Count - 1);
    uint64_t Low = Step < 0 ? Last : First;
    uint64_t Length = (Count - 1) * uint64_t(Step < 0 ? -Step : Step) + D.Width;
    return Device ? Contains(Low, Length) : InMemory(Low, Length);
  };
  const uint64_t Destination = OperandAddress(D, Rip, Context);
  const uint64_t Source = D.String == S::Movs ? SourceAddress(D, Context) : Destination;
  const bool ToDevice = D.String != S::Lods && Covers(Destination, true);
  const bool FromDevice = D.String != S::Stos && Covers(Source, true);
  if ((D.String == S::Stos && !ToDevice) || (D.String == S::Lods && !FromDevice) ||
      (D.String == S::Movs && !((ToDevice || Covers(Destination, false)) && (FromDevice || Covers(Source, false)) && (ToDevice || FromDevice)))) {
    return false;
  }
  uint64_t Value = SavedRegister(Context, 0);
  for (uint64_t N = 0; N < Count; ++N) {
    uint64_t From = Source + uint64_t(Step) * N;
    uint64_t To = Destination + uint64_t(Step) * N;
    if (D.String != S::Stos) {
      Value = 0;
      if (FromDevice) {
        Value = ReadDevice(Cpu, From, D.Width);
      } else {
        std::memcpy(&Value, reinterpret_cast<const void *>(From), D.Width);
      }
    }
    if (D.String == S::Lods) {
      continue;
    }
    if (ToDevice) {
      WriteDevice(Cpu, To, D.Width, Value);
    } else {
      WriteMemory(To, D.Width, Value);
    }
  }
  // What the processor leaves: the pointers past the run, RCX spent, RAX
  // the last element loaded.
  const uint64_t Moved = uint64_t(Step) * Count;
  if (D.String != S::Stos) {
    Context->uc_mcontext.gregs[REG_RSI] = greg_t(SavedRegister(Context, 6) + Moved);
  }
  if (D.String != S::Lods) {
    Context->uc_mcontext.gregs[REG_RDI] = greg_t(SavedRegister(Context, 7) + Moved);
  } else {
    PutRegister(Context, 0, D.Width, Value, false);
  }
  if (D.Repeat) {
    Context->uc_mcontext.gregs[REG_RCX] = 0;
  }
  Context->uc_mcontext.gregs[REG_RIP] = greg_t(Rip + D.Length);
  return true;
}

bool MmioRanges::Carry(HOST_CPU_PORT &Cpu, const DecodedInstruction &D, uint64_t Rip, ucontext_t *Context) const {
  using Op = DecodedInstruction::Op;
  if ((D.What != Op::Load && D.What != Op::Store) || (D.Width != 1 && D.Width != 2 && D.Width != 4 && D.Width != 8)) {
    return false;
  }
  if (D.String != DecodedInstruction::StringOp::None) {
    return CarryString(Cpu, D, Rip, Context);
  }
  // Anything that computes with the value faults, as on a bus that cannot do it.
  if (!D.Plain) {
    return false;
  }
  uint64_t Address = OperandAddress(D, Rip, Context);
  if (!Contains(Address, D.Width)) {
    return false;
  }
  if (D.What == Op::Load) {
    uint64_t Value = ReadDevice(Cpu, Address, D.Width);
    if (D.SignExtends && D.Width < 8) {
      // Moves the value's sign bit to the top and back: 0x80 with Width 1 shifts by 56 and becomes
      // 0xFFFFFFFFFFFFFF80. PutRegister then cuts it to the register's width.
      unsigned Shift = 64 - 8 * D.Width;
      Value = uint64_t(int64_t(Value << Shift) >> Shift);
    }
    // Turns ah, ch, dh and bh (4-7) into the registers that hold them (0-3), as PutRegister
    // expects.
    int Register = D.HighByte ? D.Register - 4 : D.Register;
    PutRegister(Context, Register, D.DestinationWidth != 0 ? D.DestinationWidth : D.Width, Value, D.HighByte);
  } else {
    WriteDevice(Cpu, Address, D.Width, StoredValue(D, Context));
  }
  Context->uc_mcontext.gregs[REG_RIP] = greg_t(Rip + D.Length);
  return true;
}

MmioTraps::MmioTraps(HOST_CPU_PORT &Cpu, uint64_t Low, uint64_t High) : mCpu(Cpu), mLow(Low), mHigh(High) {
  FaultResolver R;
  R.Resolve = Resolve;
  // The destructor removes the resolver by this same pointer, so the object must stay at its
  // address while registered.
  R.Data = this;
  AddFaultResolver(R);
}

MmioTraps::~MmioTraps() { RemoveFaultResolver(this); }

bool MmioTraps::Resolve(void *Data, int Signal, siginfo_t *Info, ucontext_t *Context) {
  MmioTraps *Self = static_cast<MmioTraps *>(Data);
  uint64_t Rip = uint64_t(Context->uc_mcontext.gregs[REG_RIP]);
  // si_addr is the data address that faulted. Testing its one byte rules out unrelated faults
  // before decoding; Carry then checks the full operand.
  if (Signal != SIGSEGV || Rip < Self->mLow || Rip >= Self->mHigh || Self->mMmio.Empty() ||
      !Self->mMmio.Contains(reinterpret_cast<uint64_t>(Info->si_addr), 1)) {
    return false;
  }
  // RIP is below mHigh by now, so the difference is at least 1 and the decoder stays inside the
  // code range.
  uint64_t Available = Self->mHigh - Rip < kMaxInstruction ? Self->mHigh - Rip : kMaxInstruction;
  DecodedInstruction D = DecodeInstruction(reinterpret_cast<const uint8_t *>(Rip), Available);
  if (!Self->mMmio.Carry(Self->mCpu, D, Rip, Context)) {
    return false;
  }
  ++Self->mTrapped;
  return true;
}

} // namespace emu
