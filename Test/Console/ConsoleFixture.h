// Shared pieces of the console tests: the module's serial-port entry points
// reached by name, a bus-analyser view of the trace with the UART registers
// named, and a UART whose FIFO status the test scripts.
#pragma once

#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace emu::console {

using SerialPortWriteFn = UINTN EFIAPI(UINT8 *, UINTN);
using GetDebugPrintErrorLevelFn = UINT32 EFIAPI();
using VoidFn = VOID EFIAPI();

inline constexpr uint16_t kFirstUart = 0x3F8;
inline constexpr uint16_t kSecondUart = 0x2F8;

// The baud-selector cell and the four mask cells, as platform setup fills them.
inline PlatformConfig ConsoleConfig(uint8_t BaudCell = 0x00, uint32_t Mask = 0x80000040u) {
  PlatformConfig Config;
  Config.Board.CmosCells[0x6F] = BaudCell;
  for (unsigned I = 0; I < 4; ++I) {
    Config.Board.CmosCells[0x7A + I] = uint8_t(Mask >> (8 * I));
  }
  return Config;
}

// Writes Text through the module's SerialPortWrite, as the debug library does.
inline UINTN WriteConsole(Machine &M, const std::string &Text) {
  auto *Write = M.Symbol<SerialPortWriteFn>("SerialPortWrite");
  EXPECT_NE(Write, nullptr);
  std::vector<UINT8> Bytes(Text.begin(), Text.end());
  UINTN Result = 0xBAD;
  EXPECT_TRUE(M.Call([&] { Result = Write(Bytes.data(), Bytes.size()); })) << M.ModuleFault().value_or("");
  return Result;
}

// A platform's mailbox-control SMI: a block storing Value, its address in
// RBX of CPU 0, software SMI 0xE0.
inline SmiResult RaiseConfigureSmi(Machine &M, UINT32 Value = 0x5A5AC3C3u) {
  MOVRA_SMA_CONFIGURE_REQUEST Block{};
  Block.Operation = 0;
  Block.BarHmbxCtl = Value;
  const uint64_t Address = layout::kScratchBase + 0x100;
  EXPECT_TRUE(M.Memory().Write(Address, &Block, sizeof Block));
  EXPECT_TRUE(M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, Address));
  return M.RaiseSwSmi(0xE0, 0);
}

// A console's set-up of both UARTs, written straight to the bus in the
// order SerialPortInitialize uses, with the line control it is given: for
// the variants of the module that tests build without touching its code.
inline void SetUpUartsOnTheBus(Machine &M, uint8_t Lcr = 0x03, uint16_t Divisor = 1) {
  for (uint16_t Base : {kFirstUart, kSecondUart}) {
    M.Bus().Write(Base + 3, 1, 0x80);
    M.Bus().Write(Base + 1, 1, uint8_t(Divisor >> 8));
    M.Bus().Write(Base + 0, 1, uint8_t(Divisor & 0xFF));
    M.Bus().Write(Base + 3, 1, Lcr);
    M.Bus().Write(Base + 2, 1, 0x00);
    M.Bus().Write(Base + 2, 1, 0x01);
    M.Bus().Write(Base + 4, 1, 0x00);
  }
}

inline UINTN FlushConsole(Machine &M) {
  auto *Write = M.Symbol<SerialPortWriteFn>("SerialPortWrite");
  UINT8 Byte = 0;
  UINTN Result = 0xBAD;
  EXPECT_TRUE(M.Call([&] { Result = Write(&Byte, 0); }));
  return Result;
}

// One access as a short token: UART registers by name and port index
// ("R LSR0", "W THR1=41"), other ports and MMIO by address
// ("W32 CF8=8000F910", "R8 4F", "MW FDEF2770=00001010"). Consecutive reads
// of the same LSR fold into one token: how long a poll lasts depends on
// timing, not on the order of accesses.
class TraceView {
public:
  explicit TraceView(uint8_t FirstLcr = 0, uint8_t SecondLcr = 0) : mLcr{FirstLcr, SecondLcr} {}

  std::vector<std::string> Tokens(const std::vector<AccessRecord> &Records) {
    std::vector<std::string> Out;
    for (const AccessRecord &R : Records) {
      std::string T = Token(R);
      if (T.empty()) {
        continue;
      }
      if (!Out.empty() && Out.back() == T && T.rfind("R LSR", 0) == 0) {
        continue;
      }
      Out.push_back(T);
    }
    return Out;
  }

private:
  static std::string Hex(uint32_t Value, int Digits) {
    char Buf[16];
    std::snprintf(Buf, sizeof Buf, "%0*X", Digits, Value);
    return Buf;
  }

  // "W LCR0=83", "R LSR1", "W8 80=01", "MR FED40000". Built by appending:
  // a literal added in front of a temporary string draws a false -Wrestrict
  // from g++ 12 at -O2.
  std::string Token(const AccessRecord &R) {
    bool Read = R.Kind == AccessKind::IoRead || R.Kind == AccessKind::MmioRead;
    auto Value = [&](std::string Text, int Digits) {
      if (!Read) {
        Text.append("=").append(Hex(R.Value, Digits));
      }
      return Text;
    };
    if (R.Kind == AccessKind::MmioRead || R.Kind == AccessKind::MmioWrite) {
      return Value(std::string(Read ? "MR " : "MW ").append(Hex(uint32_t(R.Address), 8)), 8);
    }
    if (R.Kind != AccessKind::IoRead && R.Kind != AccessKind::IoWrite) {
      return "";
    }
    uint16_t Port = uint16_t(R.Address);
    for (unsigned U = 0; U < 2; ++U) {
      uint16_t Base = U == 0 ? kFirstUart : kSecondUart;
      if (Port >= Base && Port < Base + 8 && R.Width == 1) {
        std::string Name = Register(U, uint8_t(Port - Base), Read);
        if (!Read && Port - Base == 3) {
          mLcr[U] = uint8_t(R.Value);
        }
        return Value(std::string(Read ? "R " : "W ").append(Name).append(std::to_string(U)), 2);
      }
    }
    return Value(std::string(Read ? "R" : "W").append(std::to_string(R.Width * 8)).append(" ").append(Hex(Port, 2)), R.Width * 2);
  }

  std::string Register(unsigned U, uint8_t Offset, bool Read) const {
    bool Dlab = (mLcr[U] & 0x80) != 0;
    switch (Offset) {
    case 0: return Dlab ? "DLL" : (Read ? "RBR" : "THR");
    case 1: return Dlab ? "DLM" : "IER";
    case 2: return Read ? "IIR" : "FCR";
    case 3: return "LCR";
    case 4: return "MCR";
    case 5: return "LSR";
    case 6: return "MSR";
    default: return "SCR";
    }
  }

  uint8_t mLcr[2];
};

// Tokens of the accesses recorded since trace position From.
inline std::vector<std::string> TokensSince(Machine &M, size_t From, uint8_t FirstLcr = 0x03, uint8_t SecondLcr = 0x03) {
  const std::vector<AccessRecord> &All = M.Trace().Records();
  std::vector<AccessRecord> Tail(All.begin() + std::min(From, All.size()), All.end());
  return TraceView(FirstLcr, SecondLcr).Tokens(Tail);
}

inline std::string Join(const std::vector<std::string> &Tokens) {
  std::string Out;
  for (const std::string &T : Tokens) {
    Out += T + "\n";
  }
  return Out;
}

// A 16550 whose IIR reads follow a script once one is set (the last value
// repeats), and are the part's own before. It stands in for the first UART,
// to give FIFO states the model never reports (bits 7:6 = 10 or 01).
class ScriptedIirUart : public IoDevice {
public:
  ScriptedIirUart(VirtualClock &Clock, const UartConfig &Config = UartConfig()) : mUart("uart-3f8-scripted", kFirstUart, Config, Clock) {}

  std::string Name() const override { return mUart.Name(); }
  uint32_t IoRead(uint16_t Port, uint8_t Width) override {
    if (Port == kFirstUart + 2 && Width == 1 && !mScript.empty()) {
      ++mIirReads;
      uint8_t Value = mScript.front();
      if (mScript.size() > 1) {
        mScript.pop_front();
      }
      return Value;
    }
    return mUart.IoRead(Port, Width);
  }
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override { mUart.IoWrite(Port, Width, Value); }

  void Script(std::deque<uint8_t> Values) { mScript = std::move(Values); }
  unsigned ScriptedIirReads() const { return mIirReads; }
  Uart16550 &Uart() { return mUart; }

private:
  Uart16550 mUart;
  std::deque<uint8_t> mScript;
  unsigned mIirReads = 0;
};

} // namespace emu::console
