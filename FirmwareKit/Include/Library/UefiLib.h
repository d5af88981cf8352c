/** @file
  UEFI library subset: configuration-table lookup.
**/
#ifndef UEFI_LIB_H_
#define UEFI_LIB_H_

#include <Uefi.h>

extern "C" {

/**
  @retval EFI_SUCCESS    *Table is the table registered under TableGuid.
  @retval EFI_NOT_FOUND  No such table; *Table is NULL.
**/
EFI_STATUS
EFIAPI
EfiGetSystemConfigurationTable (
  IN  EFI_GUID  *TableGuid,
  OUT VOID      **Table
  );

}

#endif
