/** @file
  The host build's processor: the loader points gHostCpuPort at its emulated
  processor before the module entry runs. Until then it is NULL, which the
  host instances treat as an absent processor.
**/
#include <Host/HostCpuPort.h>

HOST_CPU_PORT  *gHostCpuPort = nullptr;
