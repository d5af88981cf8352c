/** @file
  Root header for SMM drivers.
**/
#ifndef PI_SMM_H_
#define PI_SMM_H_

#include <Uefi.h>
#include <Pi/PiMultiPhase.h>
#include <Pi/PiHob.h>
#include <Pi/PiDxeCis.h>
#include <Pi/PiSmmCis.h>

#endif
