// What the debug macros hand to the debug library, recorded by hosted fakes
// of its functions. Plain types only: the probe itself is compiled with the
// firmware headers alone, so NULL there is the kit's spelling.
#pragma once

namespace emu::test {

struct DebugCall {
  enum Kind { None, Print, Assert } What;
  unsigned long long Level;  // DebugPrint's error level
  const char *Text;          // DebugPrint's format, DebugAssert's description
  const char *File;
  unsigned long long Line;
  unsigned long long Status;  // DebugPrint's first argument
};

constexpr int kMaxDebugCalls = 4;

struct DebugCalls {
  int Count;
  DebugCall Call[kMaxDebugCalls];
  unsigned long long ExpectedLine;  // the line of the macro under test
};

// Each runs one macro on the given value and returns what reached the
// library, in order.
DebugCalls ProbeAssertPointerNotNull(void *Ptr);
DebugCalls ProbeAssertStatusIsBufferTooSmall(unsigned long long Status);
DebugCalls ProbeAssertEfiError(unsigned long long Status);

} // namespace emu::test
