// AsciiSPrint and AsciiVSPrint of the module as DEBUG lines use them, into
// the 256-byte buffer of the debug library: every conversion with its flags,
// statuses by name, line ends, and output cut at the buffer's end.
#include "LibraryFixture.h"

#include <cstring>
#include <iterator>

#include <Guid/HobList.h>
#include <Library/PrintLib.h>

namespace emu::test {
namespace {

// The size counts the terminator, so at most 255 characters of text fit.
constexpr UINTN kDebugBufferSize = 256;
// Kept as UINT8, so the checks cast the buffer's bytes before comparing: where CHAR8 is signed,
// 0xA5 would read back as -91 and never equal 165.
constexpr UINT8 kCanary = 0xA5;

// A caller in the firmware's convention, so the VA_LIST handed over is the
// one a firmware variadic function builds.
UINTN EFIAPI CallVSPrint(decltype(AsciiVSPrint) *VSPrint, CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ...) {
  // VA_START has to name the last fixed parameter, and the length is held in a local so that
  // VA_END can run after the call and before the return.
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = VSPrint(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

// Fixture whose Print sends a format through the module's AsciiSPrint and checks the general
// promises on each call, which leaves the tests to compare only the text.
class PrintFormatTest : public LibraryTest {
protected:
  // Formats into a debug-sized buffer followed by a canary, checks the
  // terminator, the returned length and the canary, and returns the text.
  template <class... Arguments> std::string Print(const char *Format, Arguments... Argument) {
    // The last 16 bytes lie beyond the size passed to AsciiSPrint and hold the canary.
    CHAR8 Buffer[kDebugBufferSize + 16];
    // The text area is filled as well: a terminator that was never written then reads as the
    // canary and not as a chance zero.
    std::memset(Buffer, kCanary, sizeof(Buffer));
    const UINTN Length = MODULE_FUNCTION(Module, AsciiSPrint)(Buffer, kDebugBufferSize, Format, Argument...);
    EXPECT_LT(Length, kDebugBufferSize) << Format;
    EXPECT_EQ(Buffer[Length], '\0') << Format;
    // Agreement with strlen also rules out a zero byte inside the text.
    EXPECT_EQ(std::strlen(Buffer), Length) << Format;
    for (UINTN Index = kDebugBufferSize; Index < sizeof(Buffer); Index++) {
      EXPECT_EQ(static_cast<UINT8>(Buffer[Index]), kCanary) << Format << ": byte " << Index << " written";
    }
    // The length is capped, so that a wrong return value already reported above does not make the
    // string read beyond the buffer.
    return std::string(Buffer, Length < kDebugBufferSize ? Length : kDebugBufferSize);
  }
};

// Actual is filled in while the table is being built, so all the Print calls of a table, with
// their own checks, run before its first comparison.
struct Conversion {
  std::string Actual;
  std::string Expected;
  const char *What;
};

// Uses EXPECT, so one failing row does not hide the ones after it.
void ExpectConversions(const std::vector<Conversion> &Rows) {
  for (const Conversion &Row : Rows) {
    EXPECT_EQ(Row.Actual, Row.Expected) << Row.What;
  }
}

// Printed, the first two bytes of the trailing array form the fourth group, 9CC0, and the other
// six the last group.
const EFI_GUID kVariableGuid = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

// Precision sets the least number of digits and width pads the result: "%5.3d" of 5 becomes 005
// and then gets two blanks. A minus sign among the flags turns zero filling off, and so does the
// comma, while a sign counts towards the width, as in -0042. Upper and lower case differ in
// padding only: "%8X" fills with zeros and "%8x" with blanks, though both print upper-case digits.
// INT32 min is written as a subtraction because 2147483648 does not fit an int. The brackets make
// blanks at either end visible.
TEST_F(PrintFormatTest, IntegerConversionsWithFlagsWidthAndPrecision) {
  // Every argument travels in a 64-bit slot; without 'l' only its low 32 bits
  // count, as for an int.
  ExpectConversions({
      // Signed decimal.
      {Print("%d", 0), "0", "%d 0"},
      {Print("%d", -42), "-42", "%d -42"},
      {Print("%i", 42), "42", "%i"},
      {Print("%d", 0x100000005ULL), "5", "%d of a 64-bit slot"},
      {Print("%d", 0xFFFFFFFFu), "-1", "%d reads an int"},
      {Print("%d", -2147483647 - 1), "-2147483648", "%d INT32 min"},
      {Print("[%5d]", 42), "[   42]", "[%5d]"},
      {Print("[%-5d]", 42), "[42   ]", "[%-5d]"},
      {Print("[%05d]", -42), "[-0042]", "[%05d]"},
      {Print("[%-05d]", 42), "[42   ]", "[%-05d]"},
      {Print("%020d", 5), "00000000000000000005", "%020d"},
      {Print("%+d", 42), "+42", "%+d"},
      {Print("%+d", -42), "-42", "%+d negative"},
      {Print("% d", 42), " 42", "% d"},
      {Print("%.3d", 5), "005", "%.3d"},
      {Print("[%5.3d]", 5), "[  005]", "[%5.3d]"},
      {Print("[%-6.3d]", 5), "[005   ]", "[%-6.3d]"},
      {Print("[%.0d]", 0), "[]", "%.0d of 0"},
      {Print("%ld", static_cast<INT64>(MAX_BIT)), "-9223372036854775808", "%ld INT64 min"},
      {Print("%Ld", INT64(-7)), "-7", "%Ld"},
      // Thousands separators.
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
      {Print("%x", UINT64(-1)), "FFFFFFFF", "%x of a negative int"},
      {Print("0x%lx", 0x123456789ABCDEF0ULL), "0x123456789ABCDEF0", "0x%lx"},
      {Print("0x%lx", 0ULL), "0x0", "0x%lx zero"},
      {Print("[%8x]", 0xABCu), "[     ABC]", "[%8x] pads with blanks"},
      {Print("%08x", 0xABCu), "00000ABC", "%08x"},
      {Print("%8X", 0xABCu), "00000ABC", "%8X pads with zeros"},
      {Print("%08X", 0x1Fu), "0000001F", "%08X"},
      {Print("%016lX", 0x1FULL), "000000000000001F", "%016lX"},
      {Print("%018lx", 0x1FULL), "00000000000000001F", "%018lx"},
      {Print("[%-6x]", 0xAu), "[A     ]", "[%-6x]"},
      {Print("[%-8X]", 0xABCu), "[ABC     ]", "[%-8X]"},
      {Print("%,x", 0x12345u), "12345", "%,x has no separators"},
      // Pointers: 64-bit hexadecimal, zero-filled to the width given.
      {Print("%p", reinterpret_cast<VOID *>(0x7EA4F8C0)), "7EA4F8C0", "%p"},
      {Print("%p", reinterpret_cast<VOID *>(0x123456789AULL)), "123456789A", "%p 64-bit"},
      {Print("%11p", reinterpret_cast<VOID *>(0x7FFA8000)), "0007FFA8000", "%11p"},
  });
}

// The order in which arguments are taken matters as much as the text. In "%.*a|%*d" the 2 is taken
// as a precision before "abc" and the 4 as a width before 7, giving "ab" and three blanks with a
// 7. "%q" takes nothing, so the 5 after it still belongs to "%d". "%a" reads 8-bit strings, while
// "%s" and "%S" read the 16-bit ones written with the u prefix. "Not Found" has 9 characters, so a
// width of 12 adds three blanks.
TEST_F(PrintFormatTest, StringCharacterGuidAndLiteralConversions) {
  // A typed null pointer, so Print deduces a character pointer as it does for a real string.
  const char *const NullString = nullptr;
  // "%g" takes the address of a GUID, so the value needs a named object.
  const EFI_GUID HobList = HOB_LIST_GUID;
  ExpectConversions({
      {Print("%a", "abc"), "abc", "%a"},
      {Print("[%6a]", "abc"), "[   abc]", "[%6a]"},
      {Print("[%-6a]", "abc"), "[abc   ]", "[%-6a]"},
      {Print("[%.2a]", "abc"), "[ab]", "[%.2a]"},
      {Print("%.*a|%*d", UINT64(2), "abc", UINT64(4), 7), "ab|   7", "%.*a and %*d take the number first"},
      {Print("%a", NullString), "<null string>", "%a NULL"},
      {Print("%s and %S", u"wide", u"Wide"), "wide and Wide", "%s and %S"},
      {Print("[%c%c]", 'o', 'k'), "[ok]", "[%c%c]"},
      {Print("[%3c]", 'x'), "[  x]", "[%3c]"},
      {Print("%g", &kVariableGuid), "ED32D533-99E6-4209-9CC0-2D72CDD998A7", "%g"},
      {Print("%g", &HobList), "7739F24C-93D7-11D4-9A3A-0090273FC14D", "%g of the HOB list GUID"},
      {Print("%g", static_cast<const EFI_GUID *>(nullptr)), "<null guid>", "%g NULL"},
      {Print("[%12r]", EFI_NOT_FOUND), "[   Not Found]", "[%12r]"},
      {Print("100%%"), "100%", "100%%"},
      {Print("%d%%", 5), "5%", "%d%%"},
      {Print("%q%d", 5), "q5", "an unknown conversion prints its character and takes no argument"},
      // A format that ends inside a conversion must not read past its end.
      {Print("ends in %"), "ends in ", "a stray % at the end"},
  });
}

// The rows sit on the edges of the name tables: warning 6 and error 36 are the first codes past
// the last names, and error 0 lies below the first. Error 29 does have a name, although it is a
// reserved one. ENCODE_ERROR sets the top bit, which makes error 36 the value 0x8000000000000024;
// its row expects 00000024, without that bit.
TEST_F(PrintFormatTest, StatusesPrintByNameOrTheirLowThirtyTwoBitsInHex) {
  const struct {
    RETURN_STATUS Status;
    const char *Expected;
  } Rows[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_FOUND, "Not Found"},
      {ENCODE_ERROR(29), "Reserved (29)"},
      {EFI_HTTP_ERROR, "HTTP Error"},
      // No name: as %08X prints it, the low 32 bits in eight digits.
      {ENCODE_WARNING(6), "00000006"},
      {ENCODE_WARNING(0x7FFF), "00007FFF"},
      {0x123456789ULL, "23456789"},
      // There is no error 0.
      {ENCODE_ERROR(0), "00000000"},
      {ENCODE_ERROR(36), "00000024"},
      {ENCODE_ERROR(0x64), "00000064"},
      {MAX_UINT64, "FFFFFFFF"},
  };
  for (const auto &Row : Rows) {
    EXPECT_EQ(Print("%r", Row.Status), Row.Expected) << "status 0x" << std::hex << Row.Status;
  }
}

TEST_F(PrintFormatTest, EveryNamedStatusPrintsItsName) {
  // By number, as a log reader meets them: success, warnings 1 to 5, errors 1 to 35.
  const char *const Warnings[] = {
      "Success",           "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure", "Warning Buffer Too Small",
      "Warning Stale Data"};
  // Position gives the code, so inserting or dropping a name shifts every one after it.
  const char *const Errors[] = {
      "Load Error",           "Invalid Parameter",  "Unsupported",      "Bad Buffer Size",     "Buffer Too Small", "Not Ready",
      "Device Error",         "Write Protected",    "Out of Resources", "Volume Corrupt",      "Volume Full",      "No Media",
      "Media changed",        "Not Found",          "Access Denied",    "No Response",         "No mapping",       "Time out",
      "Not started",          "Already started",    "Aborted",          "ICMP Error",          "TFTP Error",       "Protocol Error",
      "Incompatible Version", "Security Violation", "CRC Error",        "End of Media",        "Reserved (29)",    "Reserved (30)",
      "End of File",          "Invalid Language",   "Compromised Data", "IP Address Conflict", "HTTP Error"};
  // Success is code 0 and shares the table with the warnings, so here the index is the code
  // itself.
  for (UINTN Code = 0; Code < std::size(Warnings); ++Code) {
    EXPECT_EQ(Print("%r", ENCODE_WARNING(Code)), Warnings[Code]) << "warning " << Code;
  }
  // Errors start at 1, hence the inclusive bound and the index one lower: error 14 is looked up at
  // Errors[13], "Not Found".
  for (UINTN Code = 1; Code <= std::size(Errors); ++Code) {
    EXPECT_EQ(Print("%r", ENCODE_ERROR(Code)), Errors[Code - 1]) << "error " << Code;
  }
}

TEST_F(PrintFormatTest, LineEndsOfTheFormatAreCopiedAsTheyAre) {
  // A console line ends in the bare "\n" its format gives; the formatter adds
  // no carriage return and drops none.
  EXPECT_EQ(Print("\nASSERT_EFI_ERROR (Status = %r)\n", EFI_NOT_FOUND), "\nASSERT_EFI_ERROR (Status = Not Found)\n");
  // Both orders of carriage return and line feed occur, so merging or swapping a pair would show.
  EXPECT_EQ(Print("a\r\nb\n\r"), "a\r\nb\n\r");
}

// A string, an int, a status, a 64-bit value and a character follow one another in one list. An
// argument read from the wrong place would also spoil those after it.
TEST_F(PrintFormatTest, VaListFromFirmwareCallerIsConsumedInOrder) {
  // Print only reaches AsciiSPrint, so this test brings its own buffer and goes through
  // CallVSPrint.
  CHAR8 Buffer[kDebugBufferSize];
  const UINTN Length = CallVSPrint(MODULE_FUNCTION(Module, AsciiVSPrint), Buffer, sizeof(Buffer), "%a(%d): %r at 0x%lx [%c]", "Start", -7,
                                   EFI_NOT_FOUND, 0xFFFFFFFF00001000ULL, 'z');
  EXPECT_STREQ(Buffer, "Start(-7): Not Found at 0xFFFFFFFF00001000 [z]");
  // The returned length leaves out the terminator.
  EXPECT_EQ(Length, std::strlen(Buffer));
}

// Cutting must happen wherever the output passes 255 characters: inside an argument, inside the
// format's own text, between the digits of a number or in the padding. Right-justified text comes
// after its padding, so with a huge width only blanks or zeros are left; left-justified, the 5
// comes first, 254 blanks follow and the bar is lost. In the assertion row the prefix takes 22
// characters, which leaves room for 233 of the long name.
TEST_F(PrintFormatTest, LongOutputStopsAt255CharactersAndIsTerminated) {
  const std::string Long(300, 'q');
  // 254 characters leave room for exactly one more, so of 123 only the 1 is kept.
  const std::string Nearly(254, 'q');
  ExpectConversions({
      {Print("%a", Long.c_str()), Long.substr(0, 255), "a long argument"},
      {Print(Long.c_str()), Long.substr(0, 255), "a long format"},
      {Print("%a%d", Nearly.c_str(), 123), Nearly + "1", "a number cut after its first digit"},
      {Print("ASSERT [%a] %a(%d): %a\n", "ZuldMovraSmm", Long.c_str(), 1, "x"), ("ASSERT [ZuldMovraSmm] " + Long).substr(0, 255),
       "an assertion line with a long file name"},
      {Print("%100000d", 5), std::string(255, ' '), "a huge width"},
      {Print("%300lu", MAX_UINT64), std::string(255, ' '), "a width beyond the buffer"},
      {Print("%0100000d", 5), std::string(255, '0'), "a huge zero-filled width"},
      {Print("%-100000d|", 5), "5" + std::string(254, ' '), "a huge left-justified width"},
      {Print("%*a", MAX_UINTN, "abc"), std::string(255, ' '), "the largest width from an argument"},
      {Print("%.*d", MAX_UINTN, 5), std::string(255, '0'), "the largest precision from an argument"},
  });
}

// Size 0 leaves no room even for a terminator, size 1 holds the terminator alone, and size 3 holds
// two characters of 12345 and the terminator.
TEST_F(PrintFormatTest, ShortBuffersKeepTheTerminatorAndNothingPastIt) {
  auto *SPrint = MODULE_FUNCTION(Module, AsciiSPrint);
  const struct {
    UINTN Size;
    const char *Format;
    const char *Expected; // NULL: nothing written at all
  } Rows[] = {
      {0, "abc", nullptr},
      {1, "abc", ""},
      {3, "%d", "12"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(::testing::Message() << "\"" << Row.Format << "\" into " << Row.Size << " bytes");
    // Longer than the largest Size in the table, so the byte just past the given size can be
    // inspected.
    CHAR8 Buffer[8];
    std::memset(Buffer, kCanary, sizeof(Buffer));
    // 12345 is passed for each row; the formats without a conversion leave it unread.
    const UINTN Length = SPrint(Buffer, Row.Size, Row.Format, 12345);
    if (Row.Expected == nullptr) {
      EXPECT_EQ(Length, 0u);
      EXPECT_EQ(static_cast<UINT8>(Buffer[0]), kCanary);
      // With nothing written there is no terminator, so the string checks below must not run on
      // this buffer.
      continue;
    }
    EXPECT_STREQ(Buffer, Row.Expected);
    EXPECT_EQ(Length, std::strlen(Row.Expected));
    // Buffer[Size] is the first byte the call may not touch: for size 3, the one after '1', '2'
    // and the terminator.
    EXPECT_EQ(static_cast<UINT8>(Buffer[Row.Size]), kCanary);
  }
}

} // namespace
} // namespace emu::test
