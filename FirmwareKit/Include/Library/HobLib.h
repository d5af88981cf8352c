/** @file
  Walks the HOB list bound by the HOB library's constructor.
**/
#ifndef HOB_LIB_H_
#define HOB_LIB_H_

#include <Uefi.h>
#include <Pi/PiHob.h>

extern "C" {

VOID *
EFIAPI
GetHobList (
  VOID
  );

/**
  @return The first HOB of Type at or after HobStart, or NULL.
**/
VOID *
EFIAPI
GetNextHob (
  IN UINT16      Type,
  IN CONST VOID  *HobStart
  );

/**
  @return The first HOB of Type in the list, or NULL.
**/
VOID *
EFIAPI
GetFirstHob (
  IN UINT16  Type
  );

}

#endif
