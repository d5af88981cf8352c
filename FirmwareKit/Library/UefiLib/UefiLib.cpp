/** @file
  The UEFI library subset this module uses: looking up configuration tables.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

extern "C" {

/**
  Finds the table registered under TableGuid in gST's configuration table.

  @param[in]  TableGuid  The table's GUID.
  @param[out] Table      The table, or NULL when there is none.

  @retval EFI_SUCCESS            *Table is the table.
  @retval EFI_NOT_FOUND          No entry has that GUID (or gST has no
                                 configuration table); *Table is NULL.
  @retval EFI_INVALID_PARAMETER  TableGuid or Table is NULL; asserted.
**/
EFI_STATUS
EFIAPI
EfiGetSystemConfigurationTable (
  IN  EFI_GUID  *TableGuid,
  OUT VOID      **Table
  )
{
  EFI_SYSTEM_TABLE  *SystemTable;
  UINTN             Index;

  ASSERT (TableGuid != NULL);
  ASSERT (Table != NULL);
  if ((TableGuid == NULL) || (Table == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Table      = nullptr;
  SystemTable = gST;
  if ((SystemTable == NULL) || (SystemTable->ConfigurationTable == NULL)) {
    return EFI_NOT_FOUND;
  }

  for (Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid (TableGuid, &(SystemTable->ConfigurationTable[Index].VendorGuid))) {
      *Table = SystemTable->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}

}
