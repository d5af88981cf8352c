// The handlers the console's LSR polls reach, thousands per line: a UART's
// LSR, and an absent UART's range open to the bus. Apart from the models so
// that the fuzz build can leave the sanitizer's report calls out of them
// (Emulator/CMakeLists.txt): on System V, each would make these
// Microsoft-convention handlers save ten xmm registers.
#include "SerialRoute.h"
#include "Uart16550.h"

namespace emu {

// A count and a look at the clock.
uint32_t ZULD_PORT_ABI Uart16550::ReadLsr(void *Context, uint16_t Port, uint8_t Width) {
  Uart16550 &U = *static_cast<Uart16550 *>(Context);
  if (Width != 1) {
    return ReadOther(Context, Port, Width);
  }
  ++U.mReads[size_t(UartRegister::Lsr)];
  if (U.mClock.NowNs() >= U.mSettledUntil) {
    U.Settle();
  }
  return U.mLsr;
}

// A byte read where an absent part leaves the bus floating; the rest goes
// the general way.
uint32_t ZULD_PORT_ABI SerialRoute::ReadPort(void *Context, uint16_t Port, uint8_t Width) {
  SerialRoute &R = *static_cast<SerialRoute *>(Context);
  if (Width != 1 || R.mClosed || uint16_t(Port - R.mUart.Base()) >= Uart16550::kPortCount) {
    return ReadOther(Context, Port, Width);
  }
  ++R.mFloating;
  return R.mUart.Config().AbsentReads;
}

} // namespace emu
