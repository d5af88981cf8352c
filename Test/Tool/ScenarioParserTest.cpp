// The scenario reader: what a well-formed file turns into, and that every
// malformed one is refused with the file, the place and what was expected.
#include "Scenario/DefaultScenario.h"
#include "Scenario/JsonNode.h"
#include "ScenarioText.h"
#include "Scenario/ScenarioParser.h"
#include "Core/StatusNames.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace emu::tool {
namespace {

using test::Repeat;

// A file that can't be opened gives an empty string, not an error, so a wrong path shows up as a
// failed comparison in the caller. Binary mode keeps line ends as they are on disk.
std::string ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::stringstream Buffer;
  Buffer << File.rdbuf();
  return Buffer.str();
}

// EXPECT_TRUE is used because ASSERT_TRUE expands to a plain return, which a function with a
// result can't contain. A refused text is therefore reported with its error, and the caller still
// goes on with whatever S holds.
Scenario MustParse(const std::string &Text) {
  Scenario S;
  ScenarioError Error;
  EXPECT_TRUE(ParseScenario(Text, "t.json", S, Error)) << Error.ToString();
  return S;
}

// Puts the lowest byte first: 78 56 34 12 gives 0x12345678. Each byte is widened to uint32_t
// before its shift; as a promoted int, a top byte of 0x80 or more would be shifted into the sign
// bit. Offset + 3 must lie inside Bytes, which the caller has to establish first.
uint32_t Le32(const std::vector<uint8_t> &Bytes, size_t Offset) {
  return uint32_t(Bytes[Offset]) | uint32_t(Bytes[Offset + 1]) << 8 | uint32_t(Bytes[Offset + 2]) << 16 | uint32_t(Bytes[Offset + 3]) << 24;
}

// Compares byte for byte, so the text built into the program and the file in the source tree must
// be changed together, down to spaces and line ends.
TEST(ScenarioParser, BuiltInDefaultIsTheCheckedInExample) {
  EXPECT_EQ(ReadFile(std::string(ZULD_SOURCE_DIR) + "/Scenarios/default.json"), DefaultScenarioText());
}

TEST(ScenarioParser, DefaultScenarioDescribesTheWholeSystem) {
  // Read over a board whose cells all differ from what the text sets.
  PlatformConfig Blank;
  // Three of the cells checked below are expected to be 0x00. Starting from 0xFF, those zeros
  // can't be left over from the starting configuration.
  Blank.Board.CmosCells.fill(0xFF);
  Scenario S;
  ScenarioError Error;
  // Blank goes in as the configuration the text is laid over. The ASSERT ends the test on a
  // refusal, before anything below reads S.
  ASSERT_TRUE(ParseScenario(DefaultScenarioText(), "default", S, Error, Blank)) << Error.ToString();
  ASSERT_GE(S.Events.size(), 7u);
  EXPECT_EQ(S.Events[0].Kind, EventKind::Load);
  // Console at 115200 baud (selector 0) with DEBUG_ERROR|DEBUG_INFO, least significant cell first.
  const auto &Cells = S.Platform.Board.CmosCells;
  EXPECT_EQ(Cells[0x6F], 0x00);
  // The four cells from 0x7A spell 40 00 00 80, that is 0x80000040: 0x80000000 for DEBUG_ERROR and
  // 0x40 for DEBUG_INFO.
  EXPECT_EQ(Cells[0x7A], 0x40);
  EXPECT_EQ(Cells[0x7B], 0x00);
  EXPECT_EQ(Cells[0x7C], 0x00);
  EXPECT_EQ(Cells[0x7D], 0x80);
}

TEST(ScenarioParser, BlockFieldsLandAtTheirOffsetsAndFillTheRest) {
  // The address is written with an underscore between its halves, and the block names three fields
  // and a fill byte but no address of its own.
  Scenario S = MustParse(R"({"events": [{"event": "load"},
    {"event": "smi", "rbx": "0xFFFFFFFF2000_0040",
     "block": {"operation": 7, "barHmbxCtl": "0x12345678", "status": "0xA5A5A5A5", "fill": "0xEE"}}]})");
  const Event &E = S.Events[1];
  // The separator is dropped and the upper half kept: Rbx holds 64 bits, although the block's
  // address below takes just the lower 32.
  EXPECT_EQ(E.Rbx, 0xFFFFFFFF20000040ull);
  ASSERT_TRUE(E.Block.has_value());
  // Default address: EBX only.
  EXPECT_EQ(E.Block->Address, 0x20000040u);
  const std::vector<uint8_t> &B = E.Block->Bytes;
  // The checks below read up to byte 35, so the size has to be asserted before them.
  ASSERT_EQ(B.size(), 36u);
  // The fields are four bytes wide, with the operation at 4, barHmbxCtl at 8 and the status at 20.
  EXPECT_EQ(Le32(B, 4), 7u);
  EXPECT_EQ(Le32(B, 8), 0x12345678u);
  EXPECT_EQ(Le32(B, 20), 0xA5A5A5A5u);
  // These are the first and last bytes of the three gaps the fields leave: 0 to 3, 12 to 19 and 24
  // to 35. A field that was too wide or misplaced at a gap's edge would overwrite the fill there.
  for (size_t I : {0u, 3u, 12u, 19u, 24u, 35u}) {
    EXPECT_EQ(B[I], 0xEE) << "byte " << I;
  }
}

TEST(ScenarioParser, RawBlockAndAddressWithoutRbx) {
  // The reverse of the test above: the block has an address and the event has no "rbx". The raw
  // bytes are separated in three ways, by a space, a colon and a dash.
  Scenario S = MustParse(R"({"events": [{"event": "load"},
    {"event": "smi", "block": {"address": "0x20001000", "raw": "01 02 03:04-05"}}]})");
  const Event &E = S.Events[1];
  // Without an "rbx" of its own, the event takes the block's address.
  EXPECT_EQ(E.Rbx, 0x20001000u);
  ASSERT_TRUE(E.Block.has_value());
  EXPECT_TRUE(E.Block->Raw);
  // Raw bytes are taken as they stand: five are given and five are kept, with no filling up to the
  // 36 bytes of a block described by fields.
  EXPECT_EQ(E.Block->Bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(ScenarioParser, NamesAndNumbersForStatusesAndFlags) {
  // Mixes the spellings the reader takes: a name or a number for a type, flag names joined by a
  // bar, and a status as printed text, as a macro name without its prefix or as a number.
  Scenario S = MustParse(R"({
    "platform": {
      "gcd": [{"base": 0, "length": "0x1000", "type": "reserved", "capabilities": "PRESENT|INITIALIZED|WB"}],
      "memoryAttributesTable": {"entries": [{"type": 5, "physicalStart": "0x2000", "pages": 1, "attribute": "RUNTIME|RO"}]},
      "protocols": {"operation": {"returns": "Out of Resources"}, "variable": {"setVariableStatus": "DEVICE_ERROR"}},
      "faults": [{"service": "gSmst->SmmAllocatePool", "call": 2, "status": "0x8000000000000009"}]
    },
    "events": [{"event": "load"}, {"event": "serviceCall", "this": null, "result": -5}]})");
  const PlatformConfig &P = S.Platform;
  EXPECT_EQ(P.Gcd[0].GcdMemoryType, EfiGcdMemoryTypeReserved);
  // PRESENT is 0x0100000000000000, INITIALIZED is 0x0200000000000000 and WB is 8; the three are
  // combined into one mask.
  EXPECT_EQ(P.Gcd[0].Capabilities, 0x0300000000000008ull);
  // RUNTIME is the top bit, and RO is 0x20000.
  EXPECT_EQ(P.MemoryAttributesTable->Entries[0].Attribute, 0x8000000000020000ull);
  // The printed text "Out of Resources" becomes the error bit plus 9, the same value the fault in
  // this scenario gives as a number.
  EXPECT_EQ(P.Protocols.OperationStatus, 0x8000000000000009ull);
  // The variable service's status is a rule that yields to the scenario's own faults.
  const std::vector<FaultRule> &Rules = P.Faults.Rules();
  // The text lists one fault but two rules result, since "setVariableStatus" becomes a rule of its
  // own. The written fault must come first.
  ASSERT_EQ(Rules.size(), 2u);
  EXPECT_EQ(Rules[0].Service, "gSmst->SmmAllocatePool");
  EXPECT_EQ(Rules[0].Call, 2u);
  EXPECT_EQ(Rules[0].Status, 0x8000000000000009ull);
  EXPECT_EQ(Rules[1].Service, "SmmVariable->SmmSetVariable");
  // A "call" in a text is counted from 1, so this 0 can't come from one: the rule carries no call
  // number.
  EXPECT_EQ(Rules[1].Call, 0u);
  EXPECT_EQ(Rules[1].Status, 0x8000000000000007ull);
  EXPECT_TRUE(S.Events[1].NullThis);
  // "this" is null but "result" is a number, so the two pointers are judged apart and the number
  // is kept, sign included, as the value before the call.
  EXPECT_FALSE(S.Events[1].NullResult);
  EXPECT_EQ(S.Events[1].ResultBefore, -5);
}

TEST(StatusNames, AsPercentRPrintsThemAndBack) {
  struct Case {
    uint64_t Status;
    const char *Text;
    const char *Macro;
    const char *Printed = nullptr; // what %r prints, where it is not Text
  } Cases[] = {
      {0, "Success", "EFI_SUCCESS"},
      {5, "Warning Stale Data", "EFI_WARN_STALE_DATA"},
      {6, "00000006", "0x00000006"},
      {0x8000000000000002ull, "Invalid Parameter", "EFI_INVALID_PARAMETER"},
      {0x8000000000000009ull, "Out of Resources", "EFI_OUT_OF_RESOURCES"},
      {0x800000000000001Dull, "Reserved (29)", "0x800000000000001D"},
      {0x8000000000000023ull, "HTTP Error", "EFI_HTTP_ERROR"},
      {0x8000000000000024ull, "8000000000000024", "0x8000000000000024", "00000024"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(StatusText(C.Status), C.Text);
    EXPECT_EQ(StatusMacroName(C.Status), C.Macro);
    EXPECT_EQ(StatusPrinted(C.Status), C.Printed != nullptr ? C.Printed : C.Text);
    uint64_t Back = 1234;
    if (C.Macro[0] == 'E') {
      ASSERT_TRUE(StatusFromName(C.Macro, Back)) << C.Macro;
      EXPECT_EQ(Back, C.Status);
      ASSERT_TRUE(StatusFromName(C.Text, Back)) << C.Text;
      EXPECT_EQ(Back, C.Status);
    }
  }
  uint64_t Unused = 0;
  EXPECT_FALSE(StatusFromName("EFI_NOT_A_STATUS", Unused));
}

TEST(ScenarioParser, OffsetsBecomeLineAndColumn) {
  size_t Line = 0;
  size_t Column = 0;
  OffsetToLineColumn("ab\ncd\n\nef", 4, Line, Column);
  EXPECT_EQ(Line, 2u);
  EXPECT_EQ(Column, 2u);
  OffsetToLineColumn("ab\ncd\n\nef", 7, Line, Column);
  EXPECT_EQ(Line, 4u);
  EXPECT_EQ(Column, 1u);
}

// One text that must be refused. The members are plain pointers, so a text put together at run
// time must outlive the table; that is why those strings stand at namespace scope below.
struct MalformedCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char *Name;
  const char *Text;
  // Compared whole. Text that isn't JSON is placed by line and column; text that is JSON but no
  // scenario is placed by a JSON pointer, in which a slash inside a key is written ~1, so the key
  // a/b shows as a~1b. An unterminated text is placed one column past its end: 31 characters give
  // 1:32.
  const char *Where;
  const char *Message; // part of the message
};

// A pointer to a literal is set before any code runs, so WithEvents can use it while the strings
// below are being initialized.
const char *const kLoad = R"({"event": "load"})";

// The load put in front makes the given events start at /events/1, which is the index the table
// expects. Platform must be a complete JSON object.
std::string WithEvents(const std::string &Events, const std::string &Platform = "{}") {
  // The comma is added just when there are events to follow; otherwise the text would fail as bad
  // syntax before reaching the fault under test.
  return R"({"platform": )" + Platform + R"(, "events": [)" + kLoad + (Events.empty() ? "" : ", " + Events) + "]}";
}

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, GivesFilePlaceAndExpectation) {
  const MalformedCase &C = GetParam();
  Scenario S;
  ScenarioError Error;
  // Stops here if the text is accepted, since Error would then say nothing about this case.
  ASSERT_FALSE(ParseScenario(C.Text, "bad.json", S, Error));
  EXPECT_EQ(Error.File, "bad.json");
  EXPECT_EQ(Error.Where, C.Where) << Error.ToString();
  EXPECT_NE(Error.Message.find(C.Message), std::string::npos) << Error.ToString();
  // Searching backwards from position 0 can match at the start and nowhere else, so this asks that
  // the printed error begins with the file name.
  EXPECT_EQ(Error.ToString().rfind("bad.json", 0), 0u);
}

const std::string kTrailingComma = "{\n  \"events\": [\n    {\"event\": \"load\",}\n  ]\n}";
const std::string kUnknownBlockField = WithEvents(R"({"event": "smi", "rbx": "0x20000000", "block": {"barHmbxCt1": 1}})");
const std::string kSmiValueRange = WithEvents(R"({"event": "smi", "rbx": 1, "value": "0x1E0"})");
const std::string kRawAndFields = WithEvents(R"({"event": "smi", "rbx": 1, "block": {"raw": "00", "operation": 1}})");
const std::string kOddRaw = WithEvents(R"({"event": "smi", "rbx": 1, "block": {"raw": "00 1"}})");
const std::string kNoCpu = WithEvents(R"({"event": "smi", "rbx": 1, "cpu": 2})", R"({"cpus": 2})");
const std::string kNoAddress = WithEvents(R"({"event": "smi", "block": {}})");
const std::string kTwoLoads = WithEvents(kLoad);
const std::string kBadStatus = WithEvents("", R"({"protocols": {"operation": {"returns": "EFI_BOGUS"}}})");
const std::string kCmosTwice = WithEvents("", R"({"console": {"baud": 9600}, "cmos": {"0x6F": 0}})");
const std::string kBaud = WithEvents("", R"({"console": {"baud": 38400}})");
const std::string kUartBase = WithEvents("", R"({"uarts": {"0x3E8": {}}})");
const std::string kUartState = WithEvents("", R"({"uarts": {"0x2F8": {"state": "broken"}}})");
const std::string kCapability =
    WithEvents("", R"({"gcd": [{"base": 0, "length": 1, "type": "reserved", "capabilities": "PRESENT|TESTD"}]})");
const std::string kEmptyLevel = WithEvents("", R"({"console": {"level": ""}})");
const std::string kTrailingBar = WithEvents("", R"({"gcd": [{"base": 0, "length": 1, "type": "reserved", "capabilities": "PRESENT|"}]})");
const std::string kDescriptorSize = WithEvents("", R"({"memoryAttributesTable": {"descriptorSize": 32}})");
const std::string kFaultCall =
    WithEvents("", R"({"faults": [{"service": "gSmst->SmmAllocatePool", "call": 0, "status": "EFI_OUT_OF_RESOURCES"}]})");
const std::string kCpusType = WithEvents("", R"({"cpus": "two"})");
const std::string kNegative = WithEvents("", R"({"fifoSelector": -1})");
const std::string kCmosIndex = WithEvents("", R"({"cmos": {"0x80": 1}})");
const std::string kWindowBase = WithEvents("", R"({"registerWindow": {"base": "0xFD000010"}})");
// Ends 1 byte into RAM; starts on SMRAM's last page; covers a range of the
// scenario's own SMRAM map.
const std::string kWindowOverRam = WithEvents("", R"({"registerWindow": {"base": "0x0F000100"}})");
const std::string kWindowOverSmram = WithEvents("", R"({"registerWindow": {"base": "0x7F7FF000"}})");
const std::string kWindowOverSmramMap =
    WithEvents("", R"({"smram": [{"cpuStart": "0xC0000000", "size": "0x1000"}], "registerWindow": {"base": "0xBFFFFF00"}})");
const std::string kUnknownService = WithEvents("", R"({"faults": [{"service": "gSmst->Nothing", "status": 1}]})");
const std::string kGcdTypeHexRange =
    WithEvents("", R"({"gcd": [{"base": "0x10000000", "length": "0x1000", "type": "0x100000000"}]})");
const std::string kFaultAndEvent = WithEvents(R"({"event": "reset"})", R"({"faults": [{"service": "gSmst->Nothing", "status": 1}]})");

INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    testing::Values(
        MalformedCase{"Empty", "", "1:1", "unexpected end of input"},
        MalformedCase{"Unterminated", R"({"events": [ {"event": "load"} )", "1:32", "expected ']'"},
        MalformedCase{"TrailingComma", kTrailingComma.c_str(), "3:22", "expected string literal"},
        MalformedCase{"DuplicateKey", R"({"events": [], "name": "a", "name": "b"})", "/name", "given twice"},
        MalformedCase{"DuplicateKeyInAList", R"({"events": [], "platform": {"gcd": [{}, {"a/b": 1, "a/b": 2}]}})", "/platform/gcd/1/a~1b",
                      "given twice"},
        MalformedCase{"NotAnObject", "[]", "/", "expected a scenario"},
        MalformedCase{"NoEvents", R"({"name": "x"})", "/", "needs \"events\""},
        MalformedCase{"UnknownTopLevel", R"({"events": [], "platfrom": {}})", "/platfrom", "unknown field \"platfrom\""},
        MalformedCase{"UnknownBlockField", kUnknownBlockField.c_str(), "/events/1/block/barHmbxCt1", "expected one of: address, operation"},
        MalformedCase{"UnknownEvent", R"({"events": [{"event": "reset"}]})", "/events/0/event", "unknown event \"reset\""},
        MalformedCase{"SmiBeforeLoad", R"({"events": [{"event": "smi", "rbx": 1}]})", "/events/0", "needs the module loaded"},
        MalformedCase{"CheckWithoutLength", R"({"events": [{"event": "load"}, {"event": "bufferCheck", "address": 1}]})", "/events/1",
                      "needs \"address\" and \"length\""},
        // Once a crash: the store's fault plan took it and threw past the reader.
        MalformedCase{"SetVariableSucceeds", R"({"platform": {"protocols": {"variable": {"setVariableStatus": "EFI_SUCCESS"}}}, "events": []})",
                      "/platform/protocols/variable/setVariableStatus", "Success is no failure"},
        MalformedCase{"TwoLoads", kTwoLoads.c_str(), "/events/1", "loaded once"},
        MalformedCase{"SmiValueRange", kSmiValueRange.c_str(), "/events/1/value", "out of range; at most 0xFF"},
        MalformedCase{"RawAndFields", kRawAndFields.c_str(), "/events/1/block/operation", "not both"},
        MalformedCase{"OddRaw", kOddRaw.c_str(), "/events/1/block/raw", "odd number of hex digits"},
        MalformedCase{"NoSuchCpu", kNoCpu.c_str(), "/events/1/cpu", "does not exist"},
        MalformedCase{"SmiWithoutAddress", kNoAddress.c_str(), "/events/1", "needs \"rbx\""},
        MalformedCase{"UnknownStatus", kBadStatus.c_str(), "/platform/protocols/operation/returns", "expected a status"},
        MalformedCase{"CmosCellTwice", kCmosTwice.c_str(), "/platform/cmos/0x6F", "already set by /platform/console/baud"},
        MalformedCase{"Baud", kBaud.c_str(), "/platform/console/baud", "115200, 57600, 19200 or 9600"},
        MalformedCase{"UartBase", kUartBase.c_str(), "/platform/uarts/0x3E8", "expected \"0x3F8\" or \"0x2F8\""},
        MalformedCase{"UartState", kUartState.c_str(), "/platform/uarts/0x2F8/state", "\"present\", \"absent\" or \"stuck\""},
        MalformedCase{"CapabilityName", kCapability.c_str(), "/platform/gcd/0/capabilities", "unknown capability \"TESTD\""},
        MalformedCase{"EmptyFlags", kEmptyLevel.c_str(), "/platform/console/level", "unknown message level \"\""},
        MalformedCase{"TrailingBar", kTrailingBar.c_str(), "/platform/gcd/0/capabilities", "unknown capability \"\""},
        MalformedCase{"DescriptorSize", kDescriptorSize.c_str(), "/platform/memoryAttributesTable/descriptorSize", "below 40"},
        MalformedCase{"FaultCallZero", kFaultCall.c_str(), "/platform/faults/0/call", "counted from 1"},
        MalformedCase{"WrongType", kCpusType.c_str(), "/platform/cpus", "expected a number"},
        MalformedCase{"Negative", kNegative.c_str(), "/platform/fifoSelector", "expected an unsigned number"},
        MalformedCase{"CmosIndex", kCmosIndex.c_str(), "/platform/cmos/0x80", "0x00 to 0x7F"},
        MalformedCase{"WindowBase", kWindowBase.c_str(), "/platform/registerWindow/base", "256-byte aligned"},
        MalformedCase{"WindowOverRam", kWindowOverRam.c_str(), "/platform/registerWindow/base", "over the machine's RAM"},
        MalformedCase{"WindowOverSmram", kWindowOverSmram.c_str(), "/platform/registerWindow/base", "over the machine's SMRAM"},
        MalformedCase{"WindowOverSmramMap", kWindowOverSmramMap.c_str(), "/platform/registerWindow/base", "of the scenario's map"},
        MalformedCase{"GcdTypeHexPast32Bits", kGcdTypeHexRange.c_str(), "/platform/gcd/0/type", "out of range; at most 0xFFFFFFFF"},
        MalformedCase{"UnknownFaultService", kUnknownService.c_str(), "/platform/faults/0/service", "unknown service \"gSmst->Nothing\""},
        // What the file says wrongly comes before a fault the machine cannot take.
        MalformedCase{"ReadingErrorBeforeFault", kFaultAndEvent.c_str(), "/events/1/event", "unknown event \"reset\""}),
    [](const testing::TestParamInfo<MalformedCase> &Info) { return std::string(Info.param.Name); });

// Each bound on the document holds exactly: at the bound the text is read on
// (it may still fail for another reason), one past it is refused, there.
struct BoundCase {
  const char *Name;
  size_t Limit;
  std::string (*Make)(size_t Units);
  // A std::string because some places are computed. For the depth row the outer object is level 1,
  // so the 65th level is the array reached by /name and then 63 times /0.
  std::string Where;
  const char *Message; // part of the message
};

// GoogleTest finds this overload through the type's namespace. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const BoundCase &C, std::ostream *Out) { *Out << C.Name; }

// Field has to open its own list, as "smram": [ does. The list and one object are closed here, so
// a field that opens a second object needs one more brace from its caller.
std::string PlatformList(const char *Field, const std::string &Entry, size_t Count) {
  return R"({"platform": {)" + std::string(Field) + Repeat(Entry, Count, ",") + R"(]}, "events": [{"event": "load"}]})";
}

class Bound : public testing::TestWithParam<BoundCase> {};

TEST_P(Bound, HoldsExactly) {
  const BoundCase &C = GetParam();
  Scenario S;
  ScenarioError Error;
  // The result is ignored on purpose: a text at the limit may be refused for another reason, and
  // the next check asks just that the reason isn't this bound.
  ParseScenario(C.Make(C.Limit), "big.json", S, Error);
  // The output is cut to 300 characters, since the message might quote a text of megabytes.
  EXPECT_EQ(Error.Message.find(C.Message), std::string::npos) << Error.ToString().substr(0, 300);
  ASSERT_FALSE(ParseScenario(C.Make(C.Limit + 1), "big.json", S, Error));
  EXPECT_EQ(Error.Where, C.Where);
  EXPECT_NE(Error.Message.find(C.Message), std::string::npos) << Error.ToString().substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bound,
    testing::Values(
        BoundCase{"Bytes", 4u << 20,
                  [](size_t Bytes) {
                    std::string Text = WithEvents("");
                    // Blanks after the document change its size but not its meaning, so the text
                    // is exactly Bytes long. Bytes must be at least the document's own length, or
                    // the subtraction would wrap.
                    return Text + std::string(Bytes - Text.size(), ' ');
                  },
                  "", "too large: a scenario is at most 4 MiB"},
        BoundCase{
            "Depth", 64,
            [](size_t Levels) { return R"({"events": [], "name": )" + std::string(Levels - 1, '[') + std::string(Levels - 1, ']') + "}"; },
            "/name" + Repeat("/0", 63), "nested deeper than 64 levels"},
        BoundCase{
            "Events", 4096,
            [](size_t Count) { return R"({"events": [)" + std::string(kLoad) + Repeat(R"(, {"event": "endOfDxe"})", Count - 1) + "]}"; },
            "/events", "too many entries in the event list: more than 4096"},
        BoundCase{"Smram", 256,
                  [](size_t Count) { return PlatformList(R"("smram": [)", R"({"cpuStart": "0x7F000000", "size": "0x1000"})", Count); },
                  "/platform/smram", "too many entries in the SMRAM map: more than 256"},
        BoundCase{"Gcd", 256,
                  [](size_t Count) { return PlatformList(R"("gcd": [)", R"({"base": 0, "length": 1, "type": "mmio"})", Count); },
                  "/platform/gcd", "too many entries in the GCD memory space map: more than 256"},
        BoundCase{"MatEntries", 256,
                  [](size_t Count) {
                    // This field opens two objects and PlatformList closes one before its
                    // "events". The added brace balances the text, and "events" ends up inside
                    // "platform", which doesn't matter to a bound on the entries.
                    return PlatformList(R"("memoryAttributesTable": {"entries": [)", R"({"type": 5, "physicalStart": 0, "pages": 1})",
                                        Count) +
                           "}";
                  },
                  "/platform/memoryAttributesTable/entries", "too many entries in the memory attributes table's entries: more than 256"},
        BoundCase{
            "Faults", 256,
            [](size_t Count) { return PlatformList(R"("faults": [)", R"({"service": "gSmst->SmmAllocatePool", "status": 1})", Count); },
            "/platform/faults", "too many entries in the fault list: more than 256"},
        BoundCase{"ObjectMembers", 4096,
                  [](size_t Count) {
                    std::string Cells;
                    // The keys are the numbers 0, 1, 2 and so on, because a repeated key would be
                    // refused for that instead. Most lie past cell 0x7F, so the text at the limit
                    // isn't a valid scenario either.
                    for (size_t I = 0; I < Count; ++I) {
                      Cells += (I == 0 ? "\"" : ", \"") + std::to_string(I) + "\": 0";
                    }
                    return R"({"events": [], "platform": {"cmos": {)" + Cells + "}}}";
                  },
                  "/platform/cmos", "too many entries in an object: more than 4096"}),
    [](const testing::TestParamInfo<BoundCase> &Info) { return std::string(Info.param.Name); });

TEST(ScenarioParser, MissingFileIsNamed) {
  Scenario S;
  ScenarioError Error;
  ASSERT_FALSE(LoadScenarioFile("/nonexistent/scenario.json", S, Error));
  // With no text read there is no place to give: the message follows the file name directly.
  EXPECT_EQ(Error.ToString(), "/nonexistent/scenario.json: cannot open the file");
}

} // namespace
} // namespace emu::tool
