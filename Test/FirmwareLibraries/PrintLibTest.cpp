// Formatting as DEBUG lines use it: the module's AsciiSPrint and
// AsciiVSPrint with the kit's conversions, into the 256-byte buffer of the
// debug library.
#include <Uefi.h>
#include <Library/PrintLib.h>

#include "FirmwareModule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace emu::test {
namespace {

// Checks the module's formatter by comparing whole output strings for status names, conversions,
// truncation and odd buffer sizes. Most tests go through the fixture's Print, which formats into a
// guarded buffer and verifies the terminator, the returned length and the bytes past the end
// before handing back the text. A separate variadic caller covers the entry point that takes an
// argument list. The last test calls the formatter directly, because it needs buffers smaller than
// the one Print uses.
constexpr UINTN kDebugBufferSize = 256;
// Nonzero, so a terminator written one byte too far changes a guard byte.
constexpr UINT8 kCanary = 0xA5;

// A caller in the firmware's convention, so the VA_LIST handed over is the
// one a firmware variadic function builds.
UINTN EFIAPI CallVSPrint(decltype(AsciiVSPrint) *VSPrint, CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  // The returned length does not count the terminator.
  UINTN Length = VSPrint(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

class PrintLib : public ::testing::Test {
protected:
  void SetUp() override {
    SPrint = FIRMWARE_FUNCTION(AsciiSPrint);
    VSPrint = FIRMWARE_FUNCTION(AsciiVSPrint);
    ASSERT_NE(SPrint, nullptr) << FirmwareModuleError();
    ASSERT_NE(VSPrint, nullptr) << FirmwareModuleError();
  }

  // Formats into a debug-sized buffer followed by a canary, checks the
  // terminator, the returned length and the canary, and returns the text.
  template <typename... Args> std::string Print(const char *Format, Args... Arguments) {
    // Only the first 256 bytes are announced to the formatter; the other 16 are the guard.
    CHAR8 Buffer[kDebugBufferSize + 16];
    std::memset(Buffer, kCanary, sizeof(Buffer));
    UINTN Length = SPrint(Buffer, kDebugBufferSize, Format, Arguments...);
    // These are EXPECT checks because the ASSERT forms need a function that returns void, and this
    // one returns the text.
    EXPECT_LT(Length, kDebugBufferSize) << Format;
    EXPECT_EQ(Buffer[Length], '\0') << Format;
    EXPECT_EQ(std::strlen(Buffer), Length) << Format;
    for (UINTN Index = kDebugBufferSize; Index < sizeof(Buffer); Index++) {
      EXPECT_EQ(static_cast<UINT8>(Buffer[Index]), kCanary) << Format << ": byte " << Index << " written";
    }

    // The length is capped so that a wrong return value cannot make the string run beyond the
    // announced size.
    return std::string(Buffer, Length < kDebugBufferSize ? Length : kDebugBufferSize);
  }

  decltype(AsciiSPrint) *SPrint = nullptr;
  decltype(AsciiVSPrint) *VSPrint = nullptr;
};

struct StatusName {
  RETURN_STATUS Status;
  const char *Expected;
};

TEST_F(PrintLib, StatusConversionNamesEveryKnownStatus) {
  static const char *const kWarnings[] = {
      "Success",           "Warning Unknown Glyph",    "Warning Delete Failure",
      "Warning Write Failure", "Warning Buffer Too Small", "Warning Stale Data",
  };
  // Index 0 is unused: errors are numbered from 1.
  static const char *const kErrors[] = {
      nullptr,
      "Load Error",         "Invalid Parameter",   "Unsupported",          "Bad Buffer Size",
      "Buffer Too Small",   "Not Ready",           "Device Error",         "Write Protected",
      "Out of Resources",   "Volume Corrupt",      "Volume Full",          "No Media",
      "Media changed",      "Not Found",           "Access Denied",        "No Response",
      "No mapping",         "Time out",            "Not started",          "Already started",
      "Aborted",            "ICMP Error",          "TFTP Error",           "Protocol Error",
      "Incompatible Version", "Security Violation", "CRC Error",           "End of Media",
      "Reserved (29)",      "Reserved (30)",       "End of File",          "Invalid Language",
      "Compromised Data",   "IP Address Conflict", "HTTP Error",
  };
  // Leaving out a comma would silently join two neighbouring names and shift all later codes by
  // one. The fixed counts turn that into a compile error.
  static_assert(ARRAY_SIZE(kWarnings) == 6 && ARRAY_SIZE(kErrors) == 36);

  std::vector<StatusName> Table;
  // Code 0 encodes to plain success, which is why that name heads the warnings.
  for (UINTN Code = 0; Code < ARRAY_SIZE(kWarnings); Code++) {
    Table.push_back({ENCODE_WARNING(Code), kWarnings[Code]});
  }

  // ENCODE_ERROR sets the top bit, so index 5 becomes 0x8000000000000005 and must print as "Buffer
  // Too Small".
  for (UINTN Code = 1; Code < ARRAY_SIZE(kErrors); Code++) {
    Table.push_back({ENCODE_ERROR(Code), kErrors[Code]});
  }

  for (const StatusName &Row : Table) {
    EXPECT_EQ(Print("%r", Row.Status), Row.Expected) << "status 0x" << std::hex << Row.Status;
  }

  // The named constants the module passes are the same codes.
  EXPECT_EQ(Print("%r", EFI_NOT_FOUND), "Not Found");
  EXPECT_EQ(Print("%r", EFI_BUFFER_TOO_SMALL), "Buffer Too Small");
  EXPECT_EQ(Print("%r", EFI_WARN_STALE_DATA), "Warning Stale Data");
}

TEST_F(PrintLib, StatusConversionFallsBackToEightHexDigits) {
  // The first codes past the named ones, 6 for warnings and 36 (0x24) for errors, fall through to
  // hexadecimal. Eight digits are a minimum, not a limit: a warning is zero-filled to eight, while
  // an error needs all sixteen because of its top bit.
  const StatusName Table[] = {
      {ENCODE_WARNING(6), "00000006"},
      {ENCODE_WARNING(0x7FFF), "00007FFF"},
      {ENCODE_ERROR(36), "8000000000000024"},
      {ENCODE_ERROR(0), "8000000000000000"},  // no error 0: must not index before the table
      {MAX_UINT64, "FFFFFFFFFFFFFFFF"},
  };
  for (const StatusName &Row : Table) {
    EXPECT_EQ(Print("%r", Row.Status), Row.Expected) << "status 0x" << std::hex << Row.Status;
  }
}

const GUID kVariableGuid = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

// Actual is filled while the table is being built, so the checks inside Print report before the
// comparison loop starts. Format is only a label for the failure message.
struct Conversion {
  std::string Actual;
  const char *Expected;
  const char *Format;
};

TEST_F(PrintLib, ConversionsFlagsAndWidths) {
  // The typed variable makes Print deduce a character pointer, so a full-width null pointer
  // reaches the variadic call.
  const char *const NullString = nullptr;
  // Width counts everything printed: -42 in %05d gets its sign first and then zeros, "-0042", and
  // 1234567 with separators is nine characters, so %,10d adds one blank. Without 'l' only the low
  // 32 bits are read, so 0x100000005 prints as 5. The %11p row has eight digits and receives three
  // zeros.
  const Conversion Table[] = {
      // Strings and characters.
      {Print("%a", "abc"), "abc", "%a"},
      {Print("[%6a]", "abc"), "[   abc]", "[%6a]"},
      {Print("[%-6a]", "abc"), "[abc   ]", "[%-6a]"},
      {Print("[%.2a]", "abc"), "[ab]", "[%.2a]"},
      {Print("%a", NullString), "<null string>", "%a NULL"},
      {Print("[%c%c]", 'o', 'k'), "[ok]", "[%c%c]"},
      {Print("[%3c]", 'x'), "[  x]", "[%3c]"},
      {Print("100%%"), "100%", "100%%"},
      {Print("%d%%", 5), "5%", "%d%%"},
      {Print("[%12r]", EFI_NOT_FOUND), "[   Not Found]", "[%12r]"},
      // Signed decimal: int unless 'l'.
      {Print("%d", 0), "0", "%d 0"},
      {Print("%d", -42), "-42", "%d -42"},
      {Print("[%5d]", 42), "[   42]", "[%5d]"},
      {Print("[%-5d]", 42), "[42   ]", "[%-5d]"},
      {Print("[%05d]", -42), "[-0042]", "[%05d]"},
      {Print("[%-05d]", 42), "[42   ]", "[%-05d]"},
      {Print("%020d", 5), "00000000000000000005", "%020d"},
      {Print("%+d", 42), "+42", "%+d"},
      {Print("%+d", -42), "-42", "%+d negative"},
      {Print("%d", -2147483647 - 1), "-2147483648", "%d INT32 min"},
      {Print("%d", 0xFFFFFFFFu), "-1", "%d reads an int"},
      {Print("%ld", static_cast<INT64>(MAX_BIT)), "-9223372036854775808", "%ld INT64 min"},
      {Print("%,d", 1234567), "1,234,567", "%,d"},
      {Print("%,d", -1234), "-1,234", "%,d negative"},
      {Print("%,d", 999), "999", "%,d short"},
      {Print("%,ld", 1000000000000LL), "1,000,000,000,000", "%,ld"},
      {Print("[%,10d]", 1234567), "[ 1,234,567]", "[%,10d]"},
      {Print("[%,08d]", 1234), "[   1,234]", "[%,08d] pads separated numbers with blanks"},
      // Unsigned decimal.
      {Print("%u", 4294967295u), "4294967295", "%u"},
      {Print("%u", 0x100000005ULL), "5", "%u reads an unsigned int"},
      {Print("%lu", MAX_UINT64), "18446744073709551615", "%lu"},
      {Print("%+u", 5u), "5", "%+u has no sign"},
      // Hexadecimal: upper-case digits for x and X alike, as the kit's logs show.
      {Print("%x", 0xABCDEFu), "ABCDEF", "%x"},
      {Print("%X", 0xABCDEFu), "ABCDEF", "%X"},
      {Print("%x", 0x1234567890ULL), "34567890", "%x reads an unsigned int"},
      {Print("0x%lx", 0x123456789ABCDEF0ULL), "0x123456789ABCDEF0", "0x%lx"},
      {Print("0x%lx", 0ULL), "0x0", "0x%lx zero"},
      {Print("%08X", 0x1Fu), "0000001F", "%08X"},
      {Print("%016lX", 0x1FULL), "000000000000001F", "%016lX"},
      {Print("%018lx", 0x1FULL), "00000000000000001F", "%018lx"},
      {Print("[%-6x]", 0xAu), "[A     ]", "[%-6x]"},
      {Print("%,x", 0x12345u), "12345", "%,x has no separators"},
      {Print("%g", &kVariableGuid), "ED32D533-99E6-4209-9CC0-2D72CDD998A7", "%g"},
      // Pointers: 64-bit hexadecimal, zero-filled to the width given.
      {Print("%p", reinterpret_cast<VOID *>(0x7EA4F8C0)), "7EA4F8C0", "%p"},
      {Print("%p", reinterpret_cast<VOID *>(0x123456789AULL)), "123456789A", "%p 64-bit"},
      {Print("%11p", reinterpret_cast<VOID *>(0x7FFA8000)), "0007FFA8000", "%11p"},
  };
  for (const Conversion &Row : Table) {
    EXPECT_EQ(Row.Actual, Row.Expected) << Row.Format;
  }
}

TEST_F(PrintLib, VaListFromFirmwareCallerIsConsumedInOrder) {
  CHAR8 Buffer[kDebugBufferSize];
  // The four named parameters use up the register arguments of this convention, so all five values
  // are read from the stack in 8-byte slots. The mix of pointer, int, 64-bit and character values
  // shows that each conversion advances by exactly one slot: a wrong step would garble whatever
  // follows.
  UINTN Length = CallVSPrint(VSPrint, Buffer, sizeof(Buffer), "%a(%d): %r at 0x%lx [%c]", "Start", -7, EFI_NOT_FOUND,
                             0xFFFFFFFF00001000ULL, 'z');
  EXPECT_STREQ(Buffer, "Start(-7): Not Found at 0xFFFFFFFF00001000 [z]");
  EXPECT_EQ(Length, std::strlen(Buffer));
}

TEST_F(PrintLib, OutputIsCutAt255CharactersAndTerminated) {
  const std::string Long(300, 'q');
  // 255 characters plus the terminator fill the 256 bytes.
  EXPECT_EQ(Print("%a", Long.c_str()), Long.substr(0, 255));
  // Here the long text is the format itself, so the limit must hold for literal characters as well
  // as for converted ones.
  EXPECT_EQ(Print(Long.c_str()), Long.substr(0, 255));
  // The cut may fall inside a number: 254 letters leave room for just the first digit of 123.
  EXPECT_EQ(Print("%a%d", std::string(254, 'q').c_str(), 123), std::string(254, 'q') + "1");
  // The prefix takes 22 characters, so 233 letters of the long argument survive and nothing after
  // them appears.
  EXPECT_EQ(Print("ASSERT [%a] %a(%d): %a\n", "ZuldMovraSmm", Long.c_str(), 1, "x"),
            ("ASSERT [ZuldMovraSmm] " + Long).substr(0, 255));
}

// Padding has to count against the buffer like any other output. Right-justified values vanish
// because the padding before them already fills all 255 places; the left-justified 5 comes first
// and is followed by 254 blanks, with no room for the bar.
TEST_F(PrintLib, HugeWidthsFillTheBufferAndStop) {
  EXPECT_EQ(Print("%100000d", 5), std::string(255, ' '));
  EXPECT_EQ(Print("%300lu", MAX_UINT64), std::string(255, ' '));
  EXPECT_EQ(Print("%0100000d", 5), std::string(255, '0'));
  EXPECT_EQ(Print("%-100000d|", 5), "5" + std::string(254, ' '));
  // The width comes from an argument with all bits set. It has to act as a huge width, not as -1,
  // which in standard C would mean left-justified with a width of 1 and print "abc".
  EXPECT_EQ(Print("%*a", MAX_UINTN, "abc"), std::string(255, ' '));
  EXPECT_EQ(Print("%.*d", MAX_UINTN, 5), std::string(255, '0'));
}

TEST_F(PrintLib, TinyBuffersAndStrayPercent) {
  CHAR8 Buffer[4] = {'x', 'x', 'x', 'x'};
  // With size 0 there is no room even for a terminator, so the buffer must stay untouched.
  EXPECT_EQ(SPrint(Buffer, 0, "abc"), 0u);
  EXPECT_EQ(Buffer[0], 'x');
  // Size 1 holds the terminator alone; the byte after it must keep its old value.
  EXPECT_EQ(SPrint(Buffer, 1, "abc"), 0u);
  EXPECT_EQ(Buffer[0], '\0');
  EXPECT_EQ(Buffer[1], 'x');
  // Three bytes leave room for two digits and the terminator, and the result is the length stored,
  // not the five digits the full number has.
  EXPECT_EQ(SPrint(Buffer, 3, "%d", 12345), 2u);
  EXPECT_STREQ(Buffer, "12");

  // A format that ends inside a conversion must not read past its end.
  std::string Stray = Print("abc%");
  // Whether the lone percent sign is printed is left open: three or four characters are both
  // accepted.
  EXPECT_EQ(Stray.substr(0, 3), "abc");
  EXPECT_LE(Stray.size(), 4u);
}

} // namespace
} // namespace emu::test
