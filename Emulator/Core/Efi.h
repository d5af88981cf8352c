// The UEFI and PI headers for platform-side code. Base.h spells NULL the
// firmware kit's way; drop the C library's spelling first so the two do not
// collide, whichever header a file happens to include first.
#pragma once

#include <cstddef>
#undef NULL

#include <PiSmm.h>

#include <Guid/DxeServices.h>
#include <Guid/HobList.h>
#include <Guid/MemoryAttributesTable.h>
#include <Protocol/MovraSmmOperation.h>
#include <Protocol/MovraSmaConfigure.h>
#include <Protocol/MovraSmmService.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmEndOfDxe.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/ZuldSmmExternalPointerChecker.h>
