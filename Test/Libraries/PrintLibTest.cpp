// AsciiSPrint and AsciiVSPrint of the module: the status names, the fallback
// for other statuses, the conversions with their flags, and truncation.
#include "LibraryFixture.h"

#include <cstring>

#include <Guid/HobList.h>
#include <Library/PrintLib.h>

namespace emu::test {
namespace {

// Fixture that formats through the module's AsciiSPrint and hands back the text, so a test can
// compare a whole conversion in one line.
class PrintLibTest : public LibraryTest {
protected:
  // The arguments are taken by value, so string literals arrive as pointers, which is the form a
  // variadic call passes on.
  template <class... Arguments> std::string Print(const char *Format, Arguments... Argument) {
    CHAR8 Buffer[256];
    // The filler is not zero, so a terminator found later must have been written by the call.
    std::memset(Buffer, 0x5A, sizeof(Buffer));
    const UINTN Length = MODULE_FUNCTION(Module, AsciiSPrint)(Buffer, sizeof(Buffer), Format, Argument...);
    // The returned length counts characters without the terminator. The comparison also fails if a
    // zero byte ends the text early.
    EXPECT_EQ(Length, std::strlen(Buffer)) << Format;
    return std::string(Buffer);
  }
};

// The names, in the order of the status codes: success, warnings 1 to 5,
// errors 1 to 35.
const char *const kWarningNames[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// The element at index 0 is error 1, because error codes start at 1; the order must stay that of
// the codes.
const char *const kErrorNames[] = {
    "Load Error",          "Invalid Parameter",  "Unsupported",          "Bad Buffer Size",     "Buffer Too Small",
    "Not Ready",           "Device Error",       "Write Protected",      "Out of Resources",    "Volume Corrupt",
    "Volume Full",         "No Media",           "Media changed",        "Not Found",           "Access Denied",
    "No Response",         "No mapping",         "Time out",             "Not started",         "Already started",
    "Aborted",             "ICMP Error",         "TFTP Error",           "Protocol Error",      "Incompatible Version",
    "Security Violation",  "CRC Error",          "End of Media",         "Reserved (29)",       "Reserved (30)",
    "End of File",         "Invalid Language",   "Compromised Data",     "IP Address Conflict", "HTTP Error",
};

TEST_F(PrintLibTest, StatusNamesCoverSuccessWarningsAndErrors) {
  // Warnings have the top bit clear, so the plain index already is the status, with 0 for success.
  for (UINT64 Index = 0; Index < std::size(kWarningNames); Index++) {
    EXPECT_EQ(Print("%r", RETURN_STATUS(Index)), kWarningNames[Index]) << "warning " << Index;
  }
  for (UINT64 Index = 0; Index < std::size(kErrorNames); Index++) {
    // Adding 1 turns the index into the code: index 13 is error 14, "Not Found".
    EXPECT_EQ(Print("%r", ENCODE_ERROR(Index + 1)), kErrorNames[Index]) << "error " << Index + 1;
  }
  // Spot checks against the header's own constants.
  EXPECT_EQ(Print("%r", EFI_NOT_FOUND), "Not Found");
  // This is the last name in the table, so a name missing or added further up would move it away
  // from its constant.
  EXPECT_EQ(Print("%r", EFI_HTTP_ERROR), "HTTP Error");
}

TEST_F(PrintLibTest, StatusWithoutNamePrintsAllSixtyFourBitsInHex) {
  const struct {
    RETURN_STATUS Status;
    const char *Expected;
  } Cases[] = {
      {ENCODE_ERROR(36), "8000000000000024"},
      {ENCODE_ERROR(0), "8000000000000000"},
      {ENCODE_WARNING(6), "00000006"},
      {0x123456789ULL, "123456789"},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(Print("%r", Case.Status), Case.Expected);
  }
}

// The bar at the end of some formats makes trailing blanks visible: "%-6.3d|" of 5 gives 005,
// three blanks and the bar. A precision of 0 prints nothing at all for the value 0. "%8X" fills
// with zeros where "%8x" fills with blanks, but left-justified it pads with blanks on the right.
TEST_F(PrintLibTest, IntegerConversionsWithFlagsWidthAndPrecision) {
  // Every argument travels in a 64-bit slot; without 'l' only its low 32 bits
  // count, as for an int.
  const struct {
    const char *Format;
    // One 64-bit type serves all rows, so negative values are written as UINT64 casts. For -42 the
    // low 32 bits are 0xFFFFFFD6, which read as an int are -42 again.
    UINT64 Argument;
    const char *Expected;
  } Cases[] = {
      {"%d", 0, "0"},
      {"%d", UINT64(-42), "-42"},
      {"%i", 42, "42"},
      {"%d", 0x100000005ULL, "5"},
      {"%5d|", 42, "   42|"},
      {"%-5d|", 42, "42   |"},
      {"%05d", UINT64(-42), "-0042"},
      {"%+d", 42, "+42"},
      {"% d", 42, " 42"},
      {"%+d", UINT64(-42), "-42"},
      {"%,d", 1234567, "1,234,567"},
      {"%,d", 123, "123"},
      {"%,d", UINT64(-1234), "-1,234"},
      {"%.3d", 5, "005"},
      {"%5.3d|", 5, "  005|"},
      {"%-6.3d|", 5, "005   |"},
      {"%.0d", 0, ""},
      {"%u", UINT64(-1), "4294967295"},
      {"%ld", 0x8000000000000000ULL, "-9223372036854775808"},
      {"%lu", UINT64(-1), "18446744073709551615"},
      {"%Ld", UINT64(-7), "-7"},
      {"%x", 255, "FF"},
      {"%X", 255, "FF"},
      {"%x", 0x123456789ULL, "23456789"},
      {"%x", UINT64(-1), "FFFFFFFF"},
      {"%lx", 0x123456789ABCDEF0ULL, "123456789ABCDEF0"},
      {"%8x|", 0xABC, "     ABC|"},
      {"%08x", 0xABC, "00000ABC"},
      {"%8X", 0xABC, "00000ABC"},
      {"%-8X|", 0xABC, "ABC     |"},
      {"%p", 0x1000, "1000"},
      {"%11p", 0x7F5CE000, "0007F5CE000"},
      {"%c", 'A', "A"},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(Print(Case.Format, Case.Argument), Case.Expected) << Case.Format << " of 0x" << std::hex << Case.Argument;
  }
}

TEST_F(PrintLibTest, StringCharacterGuidAndLiteralConversions) {
  // A named object is needed because "%g" is given a pointer to the GUID.
  const EFI_GUID HobList = HOB_LIST_GUID;
  EXPECT_EQ(Print("%a", "abc"), "abc");
  EXPECT_EQ(Print("%5a|", "ab"), "   ab|");
  EXPECT_EQ(Print("%-5a|", "ab"), "ab   |");
  EXPECT_EQ(Print("%.2a", "abc"), "ab");
  // Each star takes its number from the arguments before the value it applies to: 2 limits "abc"
  // to "ab", and 4 pads the 7 with three blanks.
  EXPECT_EQ(Print("%.*a|%*d", UINT64(2), "abc", UINT64(4), 7), "ab|   7");
  // The cast gives the null pointer the type a real string argument would have.
  EXPECT_EQ(Print("%a", static_cast<const char *>(nullptr)), "<null string>");
  EXPECT_EQ(Print("%s and %S", u"wide", u"Wide"), "wide and Wide");
  EXPECT_EQ(Print("%g", &HobList), "7739F24C-93D7-11D4-9A3A-0090273FC14D");
  EXPECT_EQ(Print("%g", static_cast<const EFI_GUID *>(nullptr)), "<null guid>");
  // The unknown "%q" prints its letter and takes no argument, which leaves the 5 for "%d".
  EXPECT_EQ(Print("100%% %q%d", 5), "100% q5");
  // A lone percent sign at the end prints nothing, and formatting stops at the format's
  // terminator.
  EXPECT_EQ(Print("ends in %"), "ends in ");
}

TEST_F(PrintLibTest, LineEndsOfTheFormatAreCopiedAsTheyAre) {
  // The document gives every console line with a bare "\n"; nothing is
  // added to it.
  EXPECT_EQ(Print("\nASSERT_EFI_ERROR (Status = %r)\n", EFI_NOT_FOUND), "\nASSERT_EFI_ERROR (Status = Not Found)\n");
  // Has the pair in both orders, so a formatter that rewrote line ends would change at least one
  // of them.
  EXPECT_EQ(Print("a\r\nb\n\r"), "a\r\nb\n\r");
}

// Calls the function directly, because Print always passes the full size of its own buffer and
// these cases need other sizes.
TEST_F(PrintLibTest, OutputIsCutAtBufferSizeMinusOneAndTerminated) {
  auto *AsciiSPrintFn = MODULE_FUNCTION(Module, AsciiSPrint);
  const std::string Long(300, 'x');
  // Four bytes longer than the largest size passed, so the byte at index 256 can be checked.
  CHAR8 Buffer[260];

  std::memset(Buffer, 0x5A, sizeof(Buffer));
  EXPECT_EQ(AsciiSPrintFn(Buffer, 256, "%a", Long.c_str()), 255u);
  EXPECT_EQ(std::string(Buffer), Long.substr(0, 255));
  // 0x5A is positive even as a signed character, so it compares without a cast.
  EXPECT_EQ(Buffer[256], 0x5A) << "wrote past BufferSize";

  std::memset(Buffer, 0x5A, sizeof(Buffer));
  // Two digits and the terminator fill the 3 bytes; the result counts what was stored, not the
  // five digits of the full number.
  EXPECT_EQ(AsciiSPrintFn(Buffer, 3, "%d", 12345), 2u);
  EXPECT_STREQ(Buffer, "12");

  // The buffer still holds "12" from the call before, so the empty string proves that the
  // terminator was written.
  EXPECT_EQ(AsciiSPrintFn(Buffer, 1, "abc"), 0u);
  EXPECT_STREQ(Buffer, "");

  // The filler has to be restored first, as the last call left a zero in Buffer[0].
  std::memset(Buffer, 0x5A, sizeof(Buffer));
  EXPECT_EQ(AsciiSPrintFn(Buffer, 0, "abc"), 0u);
  EXPECT_EQ(Buffer[0], 0x5A) << "a zero-sized buffer was written";
}

} // namespace
} // namespace emu::test
