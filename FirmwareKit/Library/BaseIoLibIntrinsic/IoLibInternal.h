/** @file
  The single accesses each IoLib instance provides; IoLib.cpp adds the
  alignment checks on top.
**/
#ifndef IO_LIB_INTERNAL_H_
#define IO_LIB_INTERNAL_H_

#include <Base.h>

UINT8  IoLibInternalRead8 (IN UINTN Port);
VOID   IoLibInternalWrite8 (IN UINTN Port, IN UINT8 Value);
UINT16 IoLibInternalRead16 (IN UINTN Port);
VOID   IoLibInternalWrite16 (IN UINTN Port, IN UINT16 Value);
UINT32 IoLibInternalRead32 (IN UINTN Port);
VOID   IoLibInternalWrite32 (IN UINTN Port, IN UINT32 Value);
UINT32 IoLibInternalMmioRead32 (IN UINTN Address);
VOID   IoLibInternalMmioWrite32 (IN UINTN Address, IN UINT32 Value);

#endif
