// String lengths of the module: ASCII and UCS-2 up to the terminator, and the
// bounded ASCII length, which reads nothing beyond its bound.
#include "LibraryFixture.h"

#include <Library/BaseLib.h>

namespace emu::test {
namespace {

using StringLengthTest = LibraryTest;

TEST_F(StringLengthTest, AsciiStopsAtTheTerminator) {
  auto *Length = MODULE_FUNCTION(Module, AsciiStrLen);
  const std::string Long(1000, 'z');
  const struct {
    const CHAR8 *String;
    UINTN Expected;
  } Rows[] = {
      {"", 0}, {"ZuldMovraSmm", 12}, {"MovraBarHMBXCTL", 15}, {"ab\0cd", 2}, {Long.c_str(), 1000},
  };
  for (const auto &Row : Rows) {
    EXPECT_EQ(Length(Row.String), Row.Expected) << Row.String;
  }
}

TEST_F(StringLengthTest, BoundedAsciiStopsAtTheBound) {
  auto *Length = MODULE_FUNCTION(Module, AsciiStrnLenS);
  // Not terminated within the bound: no byte beyond it may be read.
  const CHAR8 Unterminated[3] = {'a', 'b', 'c'};
  const struct {
    const char *What;
    const CHAR8 *String;
    UINTN MaxSize;
    UINTN Expected;
  } Rows[] = {
      {"unterminated, bound at its end", Unterminated, sizeof(Unterminated), 3},
      {"terminated before the bound", "abc", 10, 3},
      {"terminator just past the bound", "abc", 3, 3},
      {"cut by the bound", "abc", 2, 2},
      {"bound of 0", "abc", 0, 0},
      {"NULL string", nullptr, 10, 0},
  };
  for (const auto &Row : Rows) {
    EXPECT_EQ(Length(Row.String, Row.MaxSize), Row.Expected) << Row.What;
  }
}

TEST_F(StringLengthTest, Ucs2CountsCodeUnits) {
  auto *Length = MODULE_FUNCTION(Module, StrLen);
  const struct {
    const CHAR16 *String;
    UINTN Expected;
  } Rows[] = {
      {u"", 0},
      {u"MovraBarHMBXCTL", 15},
      // A character above 0xFF is still one.
      {u"\u00e9\u4e2d\u0100", 3},
      {u"a\0b", 1},
  };
  for (const auto &Row : Rows) {
    EXPECT_EQ(Length(Row.String), Row.Expected);
  }
}

} // namespace
} // namespace emu::test
