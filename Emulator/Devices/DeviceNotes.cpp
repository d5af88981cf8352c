/*
 * Formats note text into a fixed buffer, cutting it at 255 characters.
 */
#include "DeviceNotes.h"

#include <cstdarg>
#include <cstdio>

namespace emu {

std::string FormatNote(const char *Format, ...) {
  char Line[256];
  va_list Args;
  va_start(Args, Format);
  std::vsnprintf(Line, sizeof Line, Format, Args);
  va_end(Args);
  return Line;
}

} // namespace emu
