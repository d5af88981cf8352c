/*
 * Declares the DXE services table pointer and the constructor that binds it.
 */
#ifndef DXE_SERVICES_TABLE_LIB_H_
#define DXE_SERVICES_TABLE_LIB_H_

#include <PiSmm.h>

extern "C" {

extern EFI_DXE_SERVICES  *gDS;

EFI_STATUS
EFIAPI
DxeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

}

#endif
