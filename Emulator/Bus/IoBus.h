// The I/O port bus: a thin router from ports to devices. Unclaimed ports
// read all ones and drop writes. Every access advances the virtual clock by
// the cost of one I/O cycle and goes into the trace.
//
// Each port's handler sits in a table indexed by the port, so an access is
// one lookup. Two kinds of claim fill it: Attach, for devices at fixed ports
// (checked against each other), and Route, for ranges whose owner changes
// with the decode registers (the board's COM ranges); a routed range never
// covers a fixed claim's ports. The table is allocated zeroed and only the
// pages of ports in use are ever touched.
#pragma once

#include "AccessTrace.h"
#include "IoDevice.h"
#include "VirtualClock.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace emu {

class IoBus {
public:
  // An LPC I/O cycle takes about a microsecond.
  static constexpr uint64_t kDefaultAccessCostNs = 1000;
  static constexpr uint32_t kPorts = 0x10000;

  IoBus(VirtualClock &Clock, AccessTrace &Trace);
  ~IoBus();
  IoBus(const IoBus &) = delete;
  IoBus &operator=(const IoBus &) = delete;

  // Claims [First, First + Count). Returns false, claiming nothing, if the
  // range overlaps one already claimed this way or runs past port 0xFFFF.
  bool Attach(uint16_t First, uint16_t Count, IoDevice &Device);
  void DetachAll();
  // Puts Device (none: nothing answers) on the ports of [First, First +
  // Count) that no Attach claims; ports past 0xFFFF are left out.
  void Route(uint16_t First, uint16_t Count, IoDevice *Device);
  // The device Attach put at Port, or null.
  IoDevice *AttachedAt(uint16_t Port) const;

  // Always inlined, so that the module's port call keeps one convention
  // down to the handler even where sanitizer checks make them large.
  __attribute__((always_inline)) inline uint32_t Read(uint16_t Port, uint8_t Width);
  __attribute__((always_inline)) inline void Write(uint16_t Port, uint8_t Width, uint32_t Value);

  void SetAccessCostNs(uint64_t Ns) { mAccessCostNs = Ns; }
  uint64_t AccessCostNs() const { return mAccessCostNs; }

  // Writes no device heard, by port in order of the first: what a sequence
  // sent to the wrong port leaves. Kept for kUnclaimedPorts ports.
  struct Unclaimed {
    uint16_t Port;
    uint32_t First; // the first value written
    uint64_t Count;
  };
  static constexpr size_t kUnclaimedPorts = 16;
  const std::vector<Unclaimed> &UnclaimedWrites() const { return mUnclaimed; }

private:
  struct Range {
    uint32_t First;
    uint32_t End;
    IoDevice *Device;
  };
  ZULD_PORT_ABI uint32_t ReadTraced(uint16_t Port, uint8_t Width);
  ZULD_PORT_ABI void WriteTraced(uint16_t Port, uint8_t Width, uint32_t Value);
  void NoteUnclaimed(uint16_t Port, uint32_t Value);
  // Every handler goes in here, so that the ports set are known.
  void Set(uint32_t Port, const PortHandler &H);
  struct FreeTable {
    void operator()(PortHandler *Table) const { std::free(Table); }
  };

  VirtualClock &mClock;
  AccessTrace &mTrace;
  uint64_t mAccessCostNs = kDefaultAccessCostNs;
  std::vector<Range> mRanges;
  std::unique_ptr<PortHandler[], FreeTable> mPorts;
  std::vector<Unclaimed> mUnclaimed;
  uint32_t mLowSet = kPorts;
  uint32_t mHighSet = 0;
};

// With the trace off the handler's call is the last thing done, so the
// compiler can make it a jump.
uint32_t IoBus::Read(uint16_t Port, uint8_t Width) {
  if (mTrace.Enabled()) {
    return ReadTraced(Port, Width);
  }
  mClock.Advance(mAccessCostNs);
  mTrace.CountUnrecorded();
  const PortHandler &H = mPorts[Port];
  return H.Read != nullptr ? H.Read(H.Context, Port, Width) : OpenBus(Width);
}

void IoBus::Write(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (mTrace.Enabled()) {
    WriteTraced(Port, Width, Value);
    return;
  }
  mClock.Advance(mAccessCostNs);
  mTrace.CountUnrecorded();
  const PortHandler &H = mPorts[Port];
  if (H.Write != nullptr) {
    H.Write(H.Context, Port, Width, Value & OpenBus(Width));
  } else {
    NoteUnclaimed(Port, Value & OpenBus(Width));
  }
}

} // namespace emu
