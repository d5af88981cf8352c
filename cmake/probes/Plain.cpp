// Builds as firmware: the control that keeps the two failing probes honest.
#include <Uefi.h>
#include <Library/DebugLib.h>

EFI_STATUS EFIAPI Probe (IN UINTN Value) { return (Value != 0) ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }
