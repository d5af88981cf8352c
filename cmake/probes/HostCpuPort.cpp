// Must not build with a firmware library's or the driver's include path: the
// host port table belongs to the host instances of the libraries and the
// emulator.
#include <Host/HostCpuPort.h>

HOST_CPU_PORT *Probe (VOID) { return gHostCpuPort; }
