// A minimal image built with the module's own flags. Each broken variant
// turns on one fault through a define, or builds or links with one flag
// changed, and the checker must name exactly the rule that fault breaks.

typedef unsigned long long  UINT64;

// Called for struct copies even with -fno-builtin; volatile keeps the loop
// from being turned back into a call to itself.
extern "C" void *
memcpy (
  void        *Destination,
  const void  *Source,
  UINT64      Length
  )
{
  volatile char  *To   = static_cast<volatile char *> (Destination);
  const char     *From = static_cast<const char *> (Source);

  while (Length-- != 0) {
    *To++ = *From++;
  }

  return Destination;
}

extern "C" void *
memset (
  void    *Buffer,
  int     Value,
  UINT64  Length
  )
{
  volatile char  *To = static_cast<volatile char *> (Buffer);

  while (Length-- != 0) {
    *To++ = static_cast<char> (Value);
  }

  return Buffer;
}

struct FIXTURE_RECORD {
  UINT64    Words[8];
};

extern "C" {
FIXTURE_RECORD  gFixtureRecord;
// An absolute address in data: a DIR64 base relocation.
FIXTURE_RECORD  *volatile  gFixtureRecordPointer = &gFixtureRecord;
}

#ifdef FIXTURE_DYNAMIC_INITIALISER
UINT64
FixtureCompute (
  void
  )
{
  return reinterpret_cast<UINT64> (gFixtureRecordPointer);
}

// Needs code at load time: a .CRT table entry that no SMM loader runs.
UINT64  gFixtureComputed = FixtureCompute ();
#endif

#ifdef FIXTURE_TLS_DIRECTORY
// The linker points the TLS directory at this symbol when it exists.
extern "C" const UINT64  _tls_used[5] = { 0 };
#endif

#ifdef FIXTURE_LOAD_CONFIG
// The linker points the load-config directory at this symbol when it exists.
extern "C" const UINT64  _load_config_used[40] = { sizeof (UINT64) * 40 };
#endif

#ifdef FIXTURE_ADDRESS32
// A 32-bit absolute address: the linker can only fix it up with HIGHLOW.
__asm__ (".section .data\n.globl gFixtureAddress32\ngFixtureAddress32: .long gFixtureRecord\n");
#endif

#ifdef FIXTURE_IMPORT
extern "C" __declspec (dllimport) UINT64 FixtureImported (void);
#endif

static UINT64
FixtureFirstCall (
  UINT64  Seed
  )
{
  return Seed ^ gFixtureRecord.Words[0];
}

// The good image also carries the constructs that bring hidden runtime calls
// (a large frame, a guarded local static, a zeroed struct): it links with
// no runtime library only because the module's flags keep those calls away.
extern "C" __attribute__ ((ms_abi)) UINT64
_ModuleEntryPoint (
  void  *ImageHandle,
  void  *SystemTable
  )
{
  volatile unsigned char  Scratch[8192];
  static UINT64           First = FixtureFirstCall (reinterpret_cast<UINT64> (SystemTable));
  FIXTURE_RECORD          Zeroed = {};
  FIXTURE_RECORD          Copy   = *gFixtureRecordPointer;

  Scratch[reinterpret_cast<UINT64> (ImageHandle) % sizeof (Scratch)] = 1;
  Zeroed.Words[0]                                                   = First + Scratch[0];
  *gFixtureRecordPointer                                            = Zeroed;

  Copy.Words[1]          = reinterpret_cast<UINT64> (ImageHandle);
  *gFixtureRecordPointer = Copy;
#ifdef FIXTURE_IMPORT
  Copy.Words[2] += FixtureImported ();
#endif
  return Copy.Words[3];
}

extern "C" __attribute__ ((ms_abi)) UINT64
FixtureOtherEntry (
  void  *ImageHandle,
  void  *SystemTable
  )
{
  return 0;
}
