/** @file
  Root header for UEFI modules.
**/
#ifndef UEFI_H_
#define UEFI_H_

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiServiceTables.h>

#endif
