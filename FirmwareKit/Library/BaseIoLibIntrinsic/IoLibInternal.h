/** @file
  The single accesses each IoLib instance provides; IoLib.cpp adds the
  alignment checks on top.
**/
#ifndef IO_LIB_INTERNAL_H_
#define IO_LIB_INTERNAL_H_

#include <Base.h>

//
// The port accesses share their callers' convention: in the host build a
// call from an EFIAPI function into another convention saves ten xmm
// registers, more than the console's status poll costs otherwise.
//
UINT8  EFIAPI IoLibInternalRead8 (IN UINTN Port);
VOID   EFIAPI IoLibInternalWrite8 (IN UINTN Port, IN UINT8 Value);
UINT16 EFIAPI IoLibInternalRead16 (IN UINTN Port);
VOID   EFIAPI IoLibInternalWrite16 (IN UINTN Port, IN UINT16 Value);
UINT32 EFIAPI IoLibInternalRead32 (IN UINTN Port);
VOID   EFIAPI IoLibInternalWrite32 (IN UINTN Port, IN UINT32 Value);
UINT32 IoLibInternalMmioRead32 (IN UINTN Address);
VOID   IoLibInternalMmioWrite32 (IN UINTN Address, IN UINT32 Value);

#endif
