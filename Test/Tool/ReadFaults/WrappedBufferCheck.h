/** @file
  TEST ONLY: the buffer check as it ships (__real_) and the wrapper a test
  module puts in front of it at link time (__wrap_).
**/
#ifndef WRAPPED_BUFFER_CHECK_H_
#define WRAPPED_BUFFER_CHECK_H_

#include <Library/SmmMemLib.h>

extern "C" {

BOOLEAN
EFIAPI
__real_SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  );

BOOLEAN
EFIAPI
__wrap_SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  );

}

#endif
