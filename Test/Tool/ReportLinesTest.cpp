// Lines of the report that say what the module did to a device, checked
// against what happened: each row a board the module meets, the lines its
// report must carry and those it must not.
#include "Core/Guids.h"
#include "Machine/Machine.h"
#include "Reports/Reports.h"
#include "Player/Runner.h"
#include "Scenario/ScenarioParser.h"

#include <gtest/gtest.h>

#include <regex>

namespace emu::tool {
namespace {

struct ReportCase {
  const char *Name;
  const char *Text;
  std::vector<const char *> Shows;
  std::vector<const char *> Never;
  // A peer driver installs the variable protocol with no interface just
  // before the SMI: the handler calls through NULL.
  bool NullVariableService = false;
};

void PrintTo(const ReportCase &C, std::ostream *Out) { *Out << C.Name; }

class ReportLines : public testing::TestWithParam<ReportCase> {};

RunResult RunCase(const ReportCase &C) {
  Scenario S;
  ScenarioError Error;
  EXPECT_TRUE(ParseScenario(C.Text, C.Name, S, Error)) << Error.ToString();
  RunOptions Options;
  if (C.NullVariableService) {
    Options.Observe = [](Machine &M, size_t Index, bool After) {
      if (Index == 1 && !After) {
        EFI_HANDLE Handle = nullptr;
        M.Smm().Database().Install(&Handle, guids::kSmmVariable, nullptr);
      }
    };
  }
  RunResult R;
  std::string Why;
  EXPECT_TRUE(RunScenario(S, Options, R, Why)) << Why;
  return R;
}

TEST_P(ReportLines, SayOnlyWhatHappened) {
  const ReportCase &C = GetParam();
  std::string Text = TextReport(RunCase(C));
  for (const char *Line : C.Shows) {
    EXPECT_NE(Text.find(Line), std::string::npos) << "missing: " << Line << "\n" << Text;
  }
  for (const char *Line : C.Never) {
    EXPECT_EQ(Text.find(Line), std::string::npos) << "untrue: " << Line << "\n" << Text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportLines,
    testing::Values(
        // Preset at 8N1 and the wanted divisor with its FIFOs off: the
        // module leaves it so, and every IIR read shows 00 in bits 7:6.
        ReportCase{"UnusableFifosNeverTurnedOn",
                   R"({"platform": {"uarts": {"0x3F8": {"fifoUsable": false, "lcr": "0x03", "divisor": 1}}},
                       "events": [{"event": "load"}]})",
                   {"UART 0x3F8 (present, kept its power-on settings 115200 8N1)"},
                   {"IIR bits 7:6 read 10"}},
        ReportCase{"UnusableFifosTurnedOn",
                   R"({"platform": {"uarts": {"0x3F8": {"fifoUsable": false}}}, "events": [{"event": "load"}]})",
                   {"its IIR bits 7:6 read 10 while the FIFOs are on", "UART 0x3F8 (present, programmed 115200 8N1)"},
                   {}},
        // The decode pair closed again by a power-on Super I/O that keeps
        // both UARTs elsewhere: nothing the module writes reaches them.
        ReportCase{"NeverProgrammed",
                   R"({"platform": {"superIo": {"ldn3Activate": "0x01", "ldn3Base": "0x03E8"}}, "events": [{"event": "load"}]})",
                   {"UART 0x3F8 (present, kept its power-on settings no clock 5N1)"},
                   {"programmed no clock"}},
        ReportCase{"FaultedSmi",
                   R"({"platform": {"protocols": {"variable": {"present": false}}},
                       "events": [{"event": "load"}, {"event": "smi", "rbx": "0x20000000", "block": {}}]})",
                   {"     module fault: SIGSEGV", "SMIs 1 (refused or failed 0, faulted 1, blocks rewritten 0)"},
                   {"the module module"},
                   true}),
    [](const testing::TestParamInfo<ReportCase> &Info) { return std::string(Info.param.Name); });

// A break held to the end: the line under the transcript counts the bytes
// whose frames went out under it, as the JSON does, and names those still
// in the transmitter apart.
TEST(ReportLines, BreakCountsAgreeWithTheJsonAndNameTheBytesStillQueued) {
  ReportCase C{"Break", R"({"platform": {"uarts": {"0x3F8": {"lcr": "0xC3", "divisor": 1, "fifoEnabled": true}}},
                            "events": [{"event": "load"}, {"event": "smi", "rbx": "0x20000000", "block": {}}]})",
               {}, {}};
  RunResult R = RunCase(C);
  nlohmann::ordered_json Json = JsonReport(R);
  const auto &Uart = Json["uarts"][0];
  ASSERT_TRUE(Uart.contains("notes")) << Uart.dump(1);
  std::smatch Got;
  std::string Line = Uart["notes"][0].get<std::string>();
  ASSERT_TRUE(std::regex_search(Line, Got, std::regex("the (\\d+) bytes shifted out meanwhile never reached the line; (\\d+) more bytes "
                                                      "were still in the transmitter at the end")))
      << Line;
  EXPECT_EQ(std::stoul(Got[1]), Uart["maskedBytes"].get<size_t>());
  // Every byte written reached the line, was masked, or is still queued.
  size_t Written = R.Uarts[1].Text.size();
  EXPECT_EQ(std::stoul(Got[1]) + std::stoul(Got[2]), Written) << "the second UART received every byte the first was sent";
}

} // namespace
} // namespace emu::tool
