// The built tool, run as a developer or CI runs it: the example scenarios'
// JSON reports, and malformed scenarios refused with their error and a
// non-zero exit, never a crash.
#include "Reports/Reports.h"
#include "ScenarioText.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using emu::tool::test::Outcome;
using emu::tool::test::Repeat;
using emu::tool::test::RunTool;
using emu::tool::test::Scenario;
using emu::tool::test::Slurp;
using emu::tool::test::TempPath;
using nlohmann::json;

// A run's document; Code is 2 where the run must have findings.
json RunJson(const std::string &Arguments, int Code = 0) {
  Outcome O = RunTool("run --json " + Arguments);
  EXPECT_TRUE(O.Exited);
  EXPECT_EQ(O.Code, Code) << O.Err;
  json Doc = json::parse(O.Out, nullptr, false);
  EXPECT_FALSE(Doc.is_discarded()) << O.Out.substr(0, 400);
  return Doc;
}

// Looks for Text inside a single entry, so it can't span two lines. A list missing from the report
// reads as null and has no entries, which gives false.
bool HasLine(const json &Lines, const std::string &Text) {
  for (const json &L : Lines) {
    if (L.get<std::string>().find(Text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Used below as the sign that console output got through, on an event's own console as well as on
// a UART.
const char *const kStart = "MovraSmaConfigureSoftSmiHandler() : Start";
const char *const kEnd = "MovraSmaConfigureSoftSmiHandler() : End";

TEST(Tool, DefaultScenarioShowsTheWholeSystem) {
  json R = RunJson("");
  ASSERT_TRUE(R.contains("events"));
  // The list is indexed from 0, while the report's own event numbers start at 1: E[3] is event 4.
  const json &E = R["events"];
  // Must hold before the checks below, which read up to E[6].
  ASSERT_EQ(E.size(), 7u);
  EXPECT_EQ(E[0]["status"]["name"], "Success");

  // The stored value: Status rewritten to 0, nothing else changed.
  EXPECT_EQ(E[3]["status"]["name"], "Success");
  // The whole list is compared, so a second changed field would fail this too.
  EXPECT_EQ(E[3]["block"]["changed"], json::array({"status"}));
  EXPECT_EQ(E[3]["block"]["after"]["fields"]["status"], "0x00000000");
  EXPECT_TRUE(HasLine(E[3]["console"], kStart));
  EXPECT_TRUE(HasLine(E[3]["console"], kEnd));

  // The block in SMRAM: refused and untouched.
  EXPECT_EQ(E[4]["status"]["name"], "Invalid Parameter");
  // "untouched" says that no store reached the block. A block that was stored to with the same
  // bytes gets another verdict, as the next event shows.
  EXPECT_EQ(E[4]["block"]["verdict"], "untouched");
  EXPECT_TRUE(HasLine(E[4]["console"], "SmmIsBufferOutsideSmmValid: Overlap"));

  // A non-zero Operation: success, the block written back byte for byte.
  EXPECT_EQ(E[5]["status"]["name"], "Success");
  EXPECT_EQ(E[5]["block"]["verdict"], "written back (unchanged)");
  EXPECT_FALSE(E[5]["block"]["untouched"].get<bool>());
  // The status still has the value the scenario put there, unlike in E[3], where it became 0.
  EXPECT_EQ(E[5]["block"]["after"]["fields"]["status"], "0x11223344");
  // Every store the module made in that SMI lies in its block, and the
  // service calls it made are there with their statuses.
  ASSERT_FALSE(E[5]["writes"].empty());
  for (const json &W : E[5]["writes"]) {
    // Addresses are hex strings; base 16 lets stoull accept their 0x prefix.
    uint64_t Address = std::stoull(W["address"].get<std::string>(), nullptr, 16);
    EXPECT_GE(Address, 0x20000100u) << W;
    // The block is 36 bytes, 0x24, from 0x20000100. The end of a store is compared, so four bytes
    // at 0x20000120 end at 0x20000124 and still fit.
    EXPECT_LE(Address + W["width"].get<uint64_t>(), 0x20000124u) << W;
  }
  EXPECT_EQ(E[5]["findings"].size(), 0u);
  EXPECT_EQ(E[5]["calls"][0]["service"], "gSmst->SmmLocateProtocol");
  EXPECT_EQ(E[5]["calls"][0]["protocol"], "SmmCpu");
  EXPECT_FALSE(E[5]["calls"][0]["injected"].get<bool>());
  // The refused block's event must show no stores at all, not merely none inside the block.
  EXPECT_TRUE(E[4]["writes"].empty());
  EXPECT_EQ(R["findings"].size(), 0u);

  EXPECT_EQ(E[6]["status"]["name"], "Success");
  EXPECT_EQ(E[6]["call"]["resultAfter"], 0);

  ASSERT_EQ(R["variables"].size(), 1u);
  EXPECT_EQ(R["variables"][0]["name"], "MovraBarHMBXCTL");
  EXPECT_EQ(R["variables"][0]["guid"], "ED32D533-99E6-4209-9CC0-2D72CDD998A7");
  // 0x6 is boot service access (2) plus runtime access (4). The non-volatile bit (1) is not set.
  EXPECT_EQ(R["variables"][0]["attributes"], "0x6");
  EXPECT_EQ(R["variables"][0]["value"], "0x12345678");

  ASSERT_EQ(R["uarts"].size(), 2u);
  // Both UARTs have to carry the same console, so each is asked for the handler's line, the
  // refusal and the line settings.
  for (const json &U : R["uarts"]) {
    EXPECT_TRUE(HasLine(U["lines"], kStart)) << U["base"];
    EXPECT_TRUE(HasLine(U["lines"], "SmmIsBufferOutsideSmmValid: Overlap")) << U["base"];
    // A list with a single entry: no other rate or format may appear in it.
    EXPECT_EQ(U["lineSettings"], json::array({"115200 8N1"})) << U["base"];
  }
  EXPECT_FALSE(R["transcriptsDiffer"].get<bool>());
  EXPECT_EQ(R["assertions"].size(), 0u);
}

TEST(Tool, TextReportOfTheDefaultScenario) {
  // Without a path the tool runs the built-in default scenario.
  Outcome O = RunTool("run");
  ASSERT_TRUE(O.Exited);
  EXPECT_EQ(O.Code, 0) << O.Err;
  for (const char *Text : {"MovraBarHMBXCTL", "0x12345678", "Invalid Parameter", "UART 0x3F8", "UART 0x2F8", kStart, "Summary"}) {
    EXPECT_NE(O.Out.find(Text), std::string::npos) << Text;
  }
  // Only the stored block's Status changed, and it is the one marked.
  EXPECT_NE(O.Out.find("* Status (+20)           0xA5A5A5A5"), std::string::npos);
  // The three blocks show the three verdicts: stored to and changed, not stored to, and stored to
  // without a change.
  EXPECT_NE(O.Out.find("request block at 0x20000000: rewritten"), std::string::npos);
  EXPECT_NE(O.Out.find("request block at 0x7F7FF000: untouched"), std::string::npos);
  EXPECT_NE(O.Out.find("request block at 0x20000100: written back (unchanged)"), std::string::npos);
  // The heading and "none" are searched as one text, so a "none" elsewhere in the report can't
  // satisfy the check.
  EXPECT_NE(O.Out.find("Findings\n  none"), std::string::npos);
  // A star marks a changed field. These two fields must not carry one in any of the blocks.
  EXPECT_EQ(O.Out.find("* BarHmbxCtl"), std::string::npos);
  EXPECT_EQ(O.Out.find("* Operation"), std::string::npos);
}

// The scenario's path is passed after the option, and the accesses are then read from the report's
// "trace" part.
TEST(Tool, TraceListsThePortAccesses) {
  json R = RunJson("--trace " + Scenario("strict-fifo.json"));
  ASSERT_TRUE(R.contains("trace"));
  const json &Accesses = R["trace"]["accesses"];
  EXPECT_GT(Accesses.size(), 100u);
  // Strict FIFO mode resets the first UART's FIFOs at the start of each write.
  size_t FifoResets = 0;
  size_t Load = 0;
  for (const json &A : Accesses) {
    // 0x3FA is the first UART's base 0x3F8 plus 2, its FIFO control register. The value 7 enables
    // the FIFOs (bit 0) and resets the receiving and the sending one (bits 1 and 2).
    FifoResets += A["kind"] == "out" && A["address"] == "0x3FA" && A["value"] == "0x7" ? 1 : 0;
    // Trace entries carry the report's event numbers, so 1 is the load, the first event.
    Load += A["event"] == 1 ? 1 : 0;
  }
  // More than one reset is asked for: a single one could come from the set-up alone.
  EXPECT_GT(FifoResets, 1u);
  EXPECT_GT(Load, 0u);
  // The first access of the load is the hook's read of the window base.
  EXPECT_EQ(Accesses[0]["address"], "0xCF8");
  // A PCI configuration address: the top bit enables it, and 0xF910 holds device 31 (0x1F),
  // function 1, register 0x10 on bus 0.
  EXPECT_EQ(Accesses[0]["value"], "0x8000F910");
}

// Key fields of each example scenario's report: the status of chosen
// events, what became of their blocks, and the variable; no example has a
// finding.
constexpr const char *kUntouched = "untouched";
constexpr const char *kRewritten = "rewritten";
constexpr const char *kWrittenBack = "written back (unchanged)";
// As a verdict, nullptr means that the block isn't looked at. As a status, nullptr does demand
// something: the report must then hold a null status.
constexpr const char *kNoCheck = nullptr;

struct ExampleCase {
  const char *File;
  // A selection, not the full list: events left out here are not checked.
  std::vector<std::tuple<size_t, const char *, const char *>> Events; // index from 0, status, the block's verdict
  const char *Variable;                                               // expected value, or nullptr for an empty store
};

class Example : public testing::TestWithParam<ExampleCase> {};

TEST_P(Example, ReportsTheExpectedOutcome) {
  const ExampleCase &C = GetParam();
  json R = RunJson(Scenario(C.File));
  ASSERT_TRUE(R.contains("events"));
  EXPECT_EQ(R["findings"].size(), 0u) << R["findings"].dump();
  EXPECT_EQ(R["summary"]["findings"], 0) << R["findings"].dump();
  // The hardware is left as the serial decode and the console ask, in their order.
  for (const json &Note : R["deviceNotes"]) {
    const std::string Text = Note.get<std::string>();
    for (const char *Programming : {"the serial decode", "reached no device", "the console reads it once"}) {
      EXPECT_EQ(Text.find(Programming), std::string::npos) << Text;
    }
  }
  for (const auto &[Index, Status, Verdict] : C.Events) {
    ASSERT_LT(Index, R["events"].size());
    const json &E = R["events"][Index];
    if (Status == nullptr) {
      EXPECT_TRUE(E["status"].is_null()) << "event " << Index << ": " << E.dump();
    } else {
      EXPECT_EQ(E["status"]["name"], Status) << "event " << Index << ": " << E.dump();
    }
    if (Verdict != kNoCheck) {
      EXPECT_EQ(E["block"]["verdict"], Verdict) << "event " << Index;
    }
  }
  if (C.Variable == nullptr) {
    EXPECT_EQ(R["variables"].size(), 0u);
  } else {
    ASSERT_EQ(R["variables"].size(), 1u);
    EXPECT_EQ(R["variables"][0]["value"], C.Variable);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Example,
    testing::Values(
        ExampleCase{
            "default.json",
            {{0, "Success", kNoCheck}, {3, "Success", kRewritten}, {4, "Invalid Parameter", kUntouched}, {5, "Success", kWrittenBack}},
            "0x12345678"},
        ExampleCase{"refused-blocks.json",
                    {{2, "Success", kRewritten},
                     {4, "Invalid Parameter", kUntouched},
                     {5, "Invalid Parameter", kUntouched},
                     {6, "Success", kWrittenBack},
                     {7, "Invalid Parameter", kUntouched},
                     {8, "Invalid Parameter", kUntouched},
                     {9, "Invalid Parameter", kNoCheck}},
                    "0x0000C0DE"},
        ExampleCase{"no-variable-service.json", {{1, "Invalid Parameter", kRewritten}, {2, "Invalid Parameter", kRewritten}}, nullptr},
        ExampleCase{"failing-store.json", {{1, "Invalid Parameter", kRewritten}}, nullptr},
        ExampleCase{"failed-registration.json", {{0, "Out of Resources", kNoCheck}, {1, nullptr, kUntouched}}, nullptr},
        ExampleCase{"strict-fifo.json", {{1, "Success", kRewritten}}, "0x00000057"},
        ExampleCase{"fifo-less-uart.json", {{1, "Success", kRewritten}}, "0x00000016"},
        ExampleCase{"superio-active.json", {{1, "Success", kRewritten}}, "0x00009600"},
        ExampleCase{"no-register-window.json", {{1, "Success", kRewritten}}, "0x00000031"},
        ExampleCase{"stuck-uart.json", {{0, "Success", kNoCheck}, {3, "Success", kRewritten}}, "0xCAFEF00D"},
        ExampleCase{"absent-uart.json", {{1, "Success", kRewritten}}, "0x000002F8"},
        ExampleCase{"preset-uarts.json", {{1, "Success", kRewritten}}, "0x00000001"},
        ExampleCase{"preset-uarts-fifo.json", {{1, "Success", kRewritten}}, "0x00000002"},
        ExampleCase{
            "service-calls.json",
            {{1, "Invalid Parameter", kNoCheck}, {2, "Invalid Parameter", kNoCheck}, {3, "Success", kNoCheck}, {4, "Not Found", kNoCheck}},
            nullptr},
        ExampleCase{"operation-fails.json", {{1, "Device Error", kNoCheck}}, nullptr},
        ExampleCase{"no-pointer-checker.json", {{0, "Success", kNoCheck}, {1, "Success", kRewritten}}, "0x0000C4EC"},
        ExampleCase{"serial-decode-closed.json", {{0, "Success", kNoCheck}, {1, "Success", kRewritten}}, "0x0000DEC0"},
        ExampleCase{"superio-elsewhere.json", {{1, "Success", kRewritten}}, "0x000003E8"},
        ExampleCase{"uart-at-break.json", {{1, "Success", kRewritten}}, "0x000000C3"},
        ExampleCase{"fifo-unusable.json", {{1, "Success", kRewritten}}, "0x00000080"},
        ExampleCase{"fifo-unusable-strict.json", {{1, "Success", kRewritten}}, "0x00000081"},
        ExampleCase{"absent-uart-floating-low.json", {{0, "Success", kNoCheck}, {1, "Success", kRewritten}}, "0x00000000"},
        ExampleCase{"nmi-masked.json", {{1, "Success", kRewritten}}, "0x00000070"},
        ExampleCase{"superio-outside-config-mode.json", {{1, "Success", kRewritten}}, "0x0000004E"},
        ExampleCase{"handler-cpu.json", {{1, "Success", kRewritten}, {2, "Success", kRewritten}}, "0x00000003"},
        ExampleCase{"unwithdrawable-protocol.json", {{0, "Success", kNoCheck}, {3, nullptr, kUntouched}, {4, "Success", kNoCheck}}, nullptr},
        ExampleCase{"refused-cancellation.json", {{0, "Device Error", kNoCheck}, {1, "Success", kNoCheck}}, nullptr},
        ExampleCase{"cpuid-fallback.json", {{1, "Success", kRewritten}}, "0x00000044"},
        ExampleCase{"cpuid-without-address-leaf.json", {{1, "Success", kRewritten}}, "0x00000036"},
        ExampleCase{"cpu-hob-above-48-bits.json", {{0, "Success", kNoCheck}, {1, "Success", kRewritten}}, "0x00000030"},
        ExampleCase{"smram-cpu-start.json", {{1, "Success", kRewritten}, {2, "Invalid Parameter", kUntouched}}, "0x2D000000"},
        ExampleCase{"read-only-runtime-data.json", {{2, "Success", kRewritten}, {4, "Invalid Parameter", kUntouched}}, "0x0000DA7A"},
        ExampleCase{"baud-cell-0x04.json", {{1, "Success", kRewritten}}, "0x00019200"},
        ExampleCase{"mirrors-all-ones.json", {{1, "Success", kRewritten}}, "0xFFFFFC98"},
        ExampleCase{"superio-activate-not-one.json", {{1, "Success", kRewritten}}, "0x000000FF"},
        ExampleCase{"smram-size-zero.json", {{3, "Success", kRewritten}, {4, "Invalid Parameter", kUntouched}}, "0x12345678"},
        ExampleCase{"ready-to-lock-first.json", {{2, "Invalid Parameter", kUntouched}, {4, "Success", kRewritten}}, "0x12345678"},
        ExampleCase{"tested-reserved-memory.json", {{3, "Success", kRewritten}, {4, "Invalid Parameter", kUntouched}}, "0x7E57ED00"}),
    [](const testing::TestParamInfo<ExampleCase> &Info) {
      std::string Name = Info.param.File;
      Name = Name.substr(0, Name.find('.'));
      for (char &Ch : Name) {
        Ch = Ch == '-' ? '_' : Ch;
      }
      return Name;
    });

TEST(Tool, ExampleScenarioDetails) {
  // The failing service's own status appears just on the console. The event itself ends with
  // Invalid Parameter, as the table above expects, and the block's status field with 0xFFFFFFFF.
  json Failing = RunJson(Scenario("failing-store.json"));
  EXPECT_TRUE(HasLine(Failing["events"][1]["console"],
                      "MovraSmaConfigureSoftSmiHandler() : mSmmVariable->SmmSetVariable  Status  = Out of Resources"));
  EXPECT_EQ(Failing["events"][1]["block"]["after"]["fields"]["status"], "0xFFFFFFFF");

  // The value after the call tells whether the callee wrote to the caller's result: a 5 was left
  // as it was, a 0 was written.
  json Calls = RunJson(Scenario("service-calls.json"));
  EXPECT_EQ(Calls["events"][1]["call"]["resultAfter"], 5); // NULL This: not written
  EXPECT_EQ(Calls["events"][3]["call"]["resultAfter"], 0); // a warning is success
  EXPECT_EQ(Calls["events"][4]["call"]["resultAfter"], 5); // no operation protocol: not written
  EXPECT_FALSE(Calls["events"][4]["assertions"].empty());

  json Operation = RunJson(Scenario("operation-fails.json"));
  // A failing operation writes -1, whereas a missing operation protocol, above, leaves the result
  // alone.
  EXPECT_EQ(Operation["events"][1]["call"]["resultAfter"], -1);

  json Checker = RunJson(Scenario("no-pointer-checker.json"));
  // The load succeeds here, as the table expects, and still records an assertion. Success by
  // itself doesn't show a clean start.
  EXPECT_FALSE(Checker["events"][0]["assertions"].empty());

  json Registration = RunJson(Scenario("failed-registration.json"));
  // After the failed registration the later SMI finds no handler, which the report must state
  // rather than leave out.
  EXPECT_FALSE(Registration["events"][1]["smi"]["handled"].get<bool>());
  EXPECT_FALSE(Registration["assertions"].empty());
  // The withdrawn protocol: nothing was called, so there is no result to show.
  const json &Withdrawn = Registration["events"][2]["call"];
  EXPECT_FALSE(Withdrawn["protocolFound"].get<bool>());
  // The key has to be absent. A value there would suggest that a call took place.
  EXPECT_FALSE(Withdrawn.contains("resultAfter")) << Withdrawn.dump();
  EXPECT_NE(Registration["events"][2]["note"].get<std::string>().find("not called"), std::string::npos) << Registration["events"][2].dump();

  // The registration failed and the protocol could not be withdrawn: the driver stays, says so, and serves.
  json Kept = RunJson(Scenario("unwithdrawable-protocol.json"));
  // The message spans three literals but is one line of the console; HasLine needs it whole within
  // one entry.
  EXPECT_TRUE(HasLine(Kept["events"][0]["console"], "ZuldMovraSmmEntryPoint: software SMI 0xE0 has no handler (Out of Resources) and the "
                                                     "service protocol could not be withdrawn (Access Denied): the driver stays loaded, "
                                                     "serving the protocol only"));
  EXPECT_EQ(Kept["events"][4]["call"]["resultAfter"], 0);
  // Nothing was unloaded, so the report must have no such part. The next scenario is the contrast:
  // its load fails and the image is dropped.
  EXPECT_FALSE(Kept["events"][0].contains("unloadedImage"));

  // A refused cancellation leaves a notification in the dropped image: the injection's doing, and never called.
  json Left = RunJson(Scenario("refused-cancellation.json"));
  // What is left behind is listed under its cause: nothing may be put down to the module, and the
  // one leftover belongs to the injected fault.
  EXPECT_EQ(Left["events"][0]["unloadedImage"]["module"].size(), 0u);
  EXPECT_EQ(Left["events"][0]["unloadedImage"]["injected"].size(), 1u);
  // The entry is repeated at the second event, where the notification would have been called, and
  // it names the event at which the image went.
  EXPECT_EQ(Left["events"][1]["unloadedImage"]["injected"],
            json::array({"the SMM core's notification of SmmEndOfDxe would call SmmMemLibInternalOnEndOfDxe, in the image unloaded at "
                         "event 1; not called"}));
  // Once that event has passed, the leftover isn't reported again.
  EXPECT_FALSE(Left["events"][2].contains("unloadedImage"));

  json Quiet = RunJson(Scenario("fifo-less-uart.json"));
  // A silent console doesn't fail the SMI: the table above expects this example to succeed and to
  // store its value.
  for (const json &U : Quiet["uarts"]) {
    EXPECT_EQ(U["text"], "") << U["base"];
  }

  // A stuck second UART holds up every write: neither console shows a line.
  json Stuck = RunJson(Scenario("stuck-uart.json"));
  // The stuck port is the second one, but both texts must be empty, since a line is not written to
  // one port when the other can't take it.
  EXPECT_EQ(Stuck["uarts"][1]["state"], "stuck");
  for (const json &U : Stuck["uarts"]) {
    EXPECT_EQ(U["text"], "") << U["base"];
  }

  // An absent first UART reads as idle: the second shows every line.
  json Absent = RunJson(Scenario("absent-uart.json"));
  // The contrast to the stuck port: a missing one does not hold up the other.
  EXPECT_EQ(Absent["uarts"][0]["state"], "absent");
  EXPECT_EQ(Absent["uarts"][0]["text"], "");
  EXPECT_TRUE(HasLine(Absent["uarts"][1]["lines"], kStart));
  EXPECT_TRUE(HasLine(Absent["events"][1]["console"], kEnd));

  // Preset ports are left alone; with their FIFOs off the console is silent.
  json Preset = RunJson(Scenario("preset-uarts.json"));
  // This example and the next differ in the result: silence on the first port here, the handler's
  // line there.
  EXPECT_EQ(Preset["uarts"][0]["text"], "");
  json PresetFifo = RunJson(Scenario("preset-uarts-fifo.json"));
  EXPECT_TRUE(HasLine(PresetFifo["uarts"][0]["lines"], kStart));

  // Logical device 2 left inactive: its UART hears nothing, and the report says why.
  json Slow = RunJson(Scenario("superio-active.json"));
  // The first port runs at the rate set for this example, so the silence of the second isn't
  // caused by a console that is off.
  EXPECT_EQ(Slow["uarts"][0]["lineSettings"], json::array({"9600 8N1"}));
  EXPECT_EQ(Slow["uarts"][1]["text"], "");
  EXPECT_TRUE(HasLine(Slow["uarts"][1]["notes"], "Super I/O logical device 2 was inactive (activate register 0x30 = 0x00)"));
}

// Examples that each take one path of the start-up or of the checks: the
// line or setting that shows the path was taken.
TEST(Tool, ExamplesOfOnePathEach) {
  const struct {
    const char *File;
    // Counted from 0, as in the report's list.
    size_t Event;
    // The three limits show the address width each path ends with: eleven F digits are 44 bits,
    // nine are 36 and twelve are 48. The two refusals show the block's start and its length 0x24,
    // 36 bytes, along with the region it ran into.
    const char *Line; // on the event's console
  } Rows[] = {
      {"cpuid-fallback.json", 0, "mSmmMemLibInternalMaximumSupportAddress = 0xFFFFFFFFFFF"},
      {"cpuid-without-address-leaf.json", 0, "mSmmMemLibInternalMaximumSupportAddress = 0xFFFFFFFFF"},
      {"cpu-hob-above-48-bits.json", 0, "mSmmMemLibInternalMaximumSupportAddress = 0xFFFFFFFFFFFF"},
      {"smram-cpu-start.json", 2,
       "SmmIsBufferOutsideSmmValid: Overlap: Buffer (0x7F000100) - Length (0x24), CpuStart (0x7F000000) - PhysicalSize (0x800000)"},
      {"read-only-runtime-data.json", 4, "SmmIsBufferOutsideSmmValid: In RuntimeCode Region: Buffer (0x2E000800) - Length (0x24)"},
  };
  for (const auto &R : Rows) {
    json Doc = RunJson(Scenario(R.File));
    // Ends the whole test, not just this row, since there is no event to look at.
    ASSERT_LT(R.Event, Doc["events"].size()) << R.File;
    EXPECT_TRUE(HasLine(Doc["events"][R.Event]["console"], R.Line)) << R.File << "\n" << Doc["events"][R.Event]["console"].dump(1);
    // The examples take unusual paths, but none of them may trip an assertion on the way.
    EXPECT_TRUE(Doc["assertions"].empty()) << R.File << " " << Doc["assertions"].dump();
  }

  json Baud = RunJson(Scenario("baud-cell-0x04.json"));
  for (const json &U : Baud["uarts"]) {
    // One entry, so neither port was at another rate before it.
    EXPECT_EQ(U["lineSettings"], json::array({"19200 8N1"})) << U["base"];
  }
  // An activate register of 0xFF or 0x81 is not "active": the table is written and both UARTs hear the console.
  json SuperIo = RunJson(Scenario("superio-activate-not-one.json"));
  for (const json &U : SuperIo["uarts"]) {
    EXPECT_TRUE(HasLine(U["lines"], kStart)) << U["base"];
    // The message reads U["notes"] just when the check fails, that is when the key exists. On a
    // const json, reading a key that isn't there would be undefined.
    EXPECT_FALSE(U.contains("notes")) << U["notes"].dump();
  }
}

// The states the machine models beyond a working console, each named in
// the report under the UART it concerns.
TEST(Tool, ExampleScenariosOfRoutingBreakAndFifoStatus) {
  // The baseline: the default scenario has no notes on its ports, so the notes asked for below
  // belong to the examples that show them.
  json Default = RunJson("");
  for (const json &U : Default["uarts"]) {
    EXPECT_FALSE(U.contains("notes")) << U.dump();
  }
  // The default's SMI does not mention an executing CPU; the example for it at the end of this
  // test does.
  EXPECT_FALSE(Default["events"][3]["smi"].contains("executingCpu"));

  json Closed = RunJson(Scenario("serial-decode-closed.json"));
  for (const json &U : Closed["uarts"]) {
    // The decode starts closed here, yet both ports carry the console and no note remains.
    EXPECT_TRUE(HasLine(U["lines"], kStart)) << U["base"];
    EXPECT_FALSE(U.contains("notes")) << U.dump();
  }

  json Elsewhere = RunJson(Scenario("superio-elsewhere.json"));
  EXPECT_EQ(Elsewhere["uarts"][0]["text"], "");
  // The device answers, but at another base, so the note gives both addresses: where it was and
  // where the console expected it.
  EXPECT_TRUE(HasLine(Elsewhere["uarts"][0]["notes"], "logical device 3 was active at 0x03E8 (base registers 0x60/0x61), not at 0x3F8"));
  // The misplaced first port must not silence the second.
  EXPECT_TRUE(HasLine(Elsewhere["uarts"][1]["lines"], kStart));

  json Break = RunJson(Scenario("uart-at-break.json"));
  EXPECT_EQ(Break["uarts"][0]["text"], "");
  // Break is part of the line setting as shown, so the port's rate and format look normal and the
  // word at the end explains the silence.
  EXPECT_EQ(Break["uarts"][0]["programmed"], "115200 8N1 break");
  EXPECT_EQ(Break["uarts"][0]["lineSettings"], json::array({"115200 8N1 break"}));
  // Bytes were sent to the port and lost on the line. A count of 0 would mean that the console had
  // not tried.
  EXPECT_GT(Break["uarts"][0]["maskedBytes"].get<size_t>(), 0u);
  EXPECT_TRUE(HasLine(Break["uarts"][0]["notes"], "line held at break (LCR bit 6) from 0.000 us to the end: the "));
  EXPECT_TRUE(HasLine(Break["uarts"][1]["lines"], kStart));
  // The module knows nothing of the break: its own console still runs to the handler's last line.
  EXPECT_TRUE(HasLine(Break["events"][1]["console"], kEnd));

  json Nmi = RunJson(Scenario("nmi-masked.json"));
  // 0x6F is 0110 1111 in binary. Selecting that cell through port 0x70 therefore also writes bit
  // 7, the NMI mask, as 0, which enables the NMI.
  EXPECT_TRUE(HasLine(Nmi["deviceNotes"], "rtc-cmos: NMI, masked at power-on, enabled by the write of 0x6F to port 0x70 (bit 7 clear)"))
      << Nmi["deviceNotes"].dump();
  // The note on the change and a note that nothing changed exclude one another.
  EXPECT_FALSE(HasLine(Nmi["deviceNotes"], "NMI left disabled"));

  // No entry key: every access to the chip goes unanswered, and so do the UARTs.
  json Locked = RunJson(Scenario("superio-outside-config-mode.json"));
  EXPECT_TRUE(HasLine(Locked["deviceNotes"], "found the chip outside its configuration mode and went unanswered (writes ignored, reads "
                                             "0xFF); no entry key (0x87 0x87 to 0x4E) was written"))
      << Locked["deviceNotes"].dump();
  for (const json &U : Locked["uarts"]) {
    EXPECT_EQ(U["text"], "") << U["base"];
    // With the chip unreachable the ports were not set up, so three signs must agree: no text,
    // power-on settings kept and a note on the inactive device.
    EXPECT_TRUE(U["keptPowerOnSettings"].get<bool>()) << U["base"];
    EXPECT_TRUE(HasLine(U["notes"], "was inactive (activate register 0x30 = 0x00)")) << U.dump();
  }

  json Unusable = RunJson(Scenario("fifo-unusable.json"));
  // On a 16550 a working FIFO reads 11 in these two bits; 10 stands for one that is enabled but
  // can't be used.
  EXPECT_TRUE(HasLine(Unusable["uarts"][0]["notes"], "IIR bits 7:6 read 10"));
  for (const json &U : Unusable["uarts"]) {
    // The console still writes to such a port. The strict example that follows has the same kind
    // of port and must stay silent.
    EXPECT_TRUE(HasLine(U["lines"], kStart)) << U["base"];
  }
  json Strict = RunJson(Scenario("fifo-unusable-strict.json"));
  for (const json &U : Strict["uarts"]) {
    EXPECT_EQ(U["text"], "") << U["base"];
  }

  json Floating = RunJson(Scenario("absent-uart-floating-low.json"));
  EXPECT_EQ(Floating["uarts"][0]["state"], "absent");
  // A read of 0x00 has the transmitter-empty bits clear, so the port looks busy for good, unlike
  // the absent port above that reads as idle. That is why the second port is silent too.
  EXPECT_TRUE(HasLine(Floating["uarts"][0]["notes"], "found no part there: each read returned 0x00"));
  for (const json &U : Floating["uarts"]) {
    EXPECT_EQ(U["text"], "") << U["base"];
  }

  json Cpus = RunJson(Scenario("handler-cpu.json"));
  // The CPU that raised the SMI and the one that ran the handler are reported apart: 2 and 0 here,
  // while event 3 was run by CPU 3.
  EXPECT_EQ(Cpus["events"][1]["smi"]["cpu"], 2);
  EXPECT_EQ(Cpus["events"][1]["smi"]["executingCpu"], 0);
  EXPECT_EQ(Cpus["events"][2]["smi"]["executingCpu"], 3);
  Outcome Text = RunTool("run '" + Scenario("handler-cpu.json") + "'");
  EXPECT_NE(Text.Out.find("smi 0xE0 on CPU 2, RBX 0x0000000020000000, handler run by CPU 0"), std::string::npos) << Text.Out;
}

// A stuck UART's polls fill the trace: the report says where recording
// stopped and how many accesses went unrecorded, in all and per event.
TEST(Tool, TraceSaysHowManyAccessesItDidNotRecord) {
  // The text report is read here, not the JSON one, because the wording of the two cap messages is
  // under test.
  Outcome O = RunTool("run --trace '" + Scenario("stuck-uart.json") + "'");
  ASSERT_EQ(O.Code, 0) << O.Err;
  unsigned long long Recorded = 0, Cap = 0, Dropped = 0;
  size_t At = O.Out.find("\nTrace (");
  ASSERT_NE(At, std::string::npos);
  // sscanf stops at the first character that differs, so three numbers read prove the wording up
  // to the third of them. The words after it are not compared.
  ASSERT_EQ(std::sscanf(O.Out.c_str() + At,
                        "\nTrace (%llu accesses recorded, then the recording cap of %llu was reached: %llu more not recorded)", &Recorded,
                        &Cap, &Dropped),
            3)
      << O.Out.substr(At, 200);
  // Recording has to stop exactly at the cap, neither before nor after it.
  EXPECT_EQ(Recorded, Cap);
  EXPECT_GT(Dropped, 0u);
  // All of them in the SMI, the event that was running when the cap came.
  char Line[160];
  // The event's line is rebuilt from the totals read above. Finding it with the same Dropped shows
  // that event 4 accounts for the full number.
  std::snprintf(Line, sizeof Line, "\n  -- %llu further accesses of event 4 not recorded: the recording cap of %llu was reached\n", Dropped,
                Cap);
  EXPECT_NE(O.Out.find(Line), std::string::npos);
  // The load ran before the cap was reached, so it may not claim any lost accesses.
  EXPECT_EQ(O.Out.find("further accesses of event 1 "), std::string::npos);
}

struct BadInput {
  // Used for the temporary file and for the test, so it has to suit both and be unique.
  const char *Name;
  // Written to the file as a C string, which ends at the first zero byte. Texts with a zero byte
  // inside are therefore in the Hostile table below, whose texts are std::string.
  const char *Text;
  // Joined directly to the path, so it starts with the separator: ":5:1: " for bad syntax, ": at "
  // and a JSON pointer for a field or an event.
  const char *Place; // in the error message after the file name
};

class Rejected : public testing::TestWithParam<BadInput> {};

TEST_P(Rejected, ExitsNonZeroWithTheErrorAndRunsNothing) {
  const BadInput &B = GetParam();
  std::string Path = TempPath(std::string(B.Name) + ".json");
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before the tool starts.
  std::ofstream(Path, std::ios::binary) << B.Text;
  Outcome O = RunTool("run '" + Path + "'");
  // Removed before the first ASSERT, so that a crash of the tool doesn't leave the file behind.
  std::remove(Path.c_str());
  ASSERT_TRUE(O.Exited) << "the tool crashed";
  // 1 is the status for input that is refused. The faults command uses 2 when it ran and has
  // something to report.
  EXPECT_EQ(O.Code, 1);
  EXPECT_NE(O.Err.find(Path + B.Place), std::string::npos) << O.Err;
  // An empty stdout shows that no event ran before the scenario was found to be unusable.
  EXPECT_EQ(O.Out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rejected,
    testing::Values(
        BadInput{"syntax", "{\n  \"events\": [\n    {\"event\": \"load\"}\n  \n}\n", ":5:1: "},
        BadInput{"binary", "\x01\x02\xff", ":1:1: "},
        BadInput{"mistyped", R"({"platform": {"cpus": true}, "events": [{"event": "load"}]})", ": at /platform/cpus: "},
        BadInput{"unknown", R"({"events": [{"event": "load", "when": 1}]})", ": at /events/0/when: "},
        BadInput{"unmappable", R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0x100", "block": {}}]})", ": at /events/1: "},
        BadInput{"blockOverPlatformTables", R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0x10000000", "block": {}}]})",
                 ": at /events/1: "},
        BadInput{"blockOverTheImagePages", R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0x7F010000", "block": {}}]})",
                 ": at /events/1: "},
        BadInput{"ebxIntoTheImagePages", R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0x7F08FFF0"}]})", ": at /events/1: "},
        BadInput{"blockInTheWindow", R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0xFDEF2770", "block": {}}]})",
                 ": at /events/1: "},
        BadInput{"windowOverRam", R"({"platform": {"registerWindow": {"base": "0x2F000000"}}, "events": [{"event": "load"}]})",
                 ": at /platform/registerWindow/base: "},
        BadInput{"ebxIntoUnmappedSmst",
                 R"({"platform": {"smram": [{"cpuStart": "0x7F100000", "size": "0x100000"}]},
                                 "events": [{"event": "load"}, {"event": "smi", "rbx": "0x7F000000"}]})",
                 ": at /events/1: "},
        BadInput{"noSuchExecutingCpu",
                 R"({"platform": {"cpus": 2}, "events": [{"event": "load"}, {"event": "smi", "rbx": "0x20000000", "executingCpu": 2}]})",
                 ": at /events/1/executingCpu: "},
        BadInput{"unknownFault", R"({"platform": {"faults": [{"service": "gSmst->Nothing", "status": 1}]}, "events": [{"event": "load"}]})",
                 ": at /platform/faults/0/service: "},
        BadInput{
            "unknownProtocol",
            R"({"platform": {"faults": [{"service": "gSmst->SmmLocateProtocol", "protocol": "Nope", "status": 1}]}, "events": [{"event": "load"}]})",
            ": at /platform/faults/0/protocol: "},
        BadInput{
            "protocolOnAServiceThatNamesNone",
            R"({"platform": {"faults": [{"service": "SmmAccess2->GetCapabilities", "protocol": "SmmAccess2", "status": 1}]}, "events": [{"event": "load"}]})",
            ": at /platform/faults/0/protocol: SmmAccess2->GetCapabilities names no protocol"},
        BadInput{"nullFromAServiceWithNoBuffer",
                 R"({"platform": {"faults": [{"service": "gBS->AllocatePool", "returnNull": true}]}, "events": [{"event": "load"}]})",
                 ": at /platform/faults/0/returnNull: "}),
    [](const testing::TestParamInfo<BadInput> &Info) { return std::string(Info.param.Name); });

// One entry is 98 bytes long, which sets the sizes below.
const char *const kMatEntry = R"({"type": "runtimeServicesCode", "physicalStart": "0x20000000", "pages": 1, "attribute": "RUNTIME"})";

// With the comma an entry takes 99 bytes. 16000 of them are about 1.6 million bytes, under the 4
// MiB limit, so the count of entries is what refuses them; 60000 are about 5.9 million and are
// refused for size.
std::string MatEntries(size_t Count) {
  return R"({"platform": {"memoryAttributesTable": {"entries": [)" + Repeat(kMatEntry, Count, ",") +
         R"(]}}, "events": [{"event": "load"}]})";
}

// Files built to hurt the reader: each is refused with a located error and
// exit status 1 at once, and with --json the error is still a valid document.
struct HostileCase {
  const char *Name; // also in the file name
  // A function, so that a text of megabytes exists just while its own test runs.
  std::string (*Make)();
  // Nesting is refused at the 65th level, 64 steps below the root, so the pointer has 64 parts. A
  // key of 3 MiB is cut to 61 characters and three dots.
  std::string Where; // "line:column", a JSON pointer, or "" for the whole file
  const char *What;  // part of the message
};

// Prints the name alone, so that a failure doesn't dump the long Where string or raw pointers.
void PrintTo(const HostileCase &C, std::ostream *Out) { *Out << C.Name; }

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, RefusedAtOnceWithALocatedErrorDocument) {
  const HostileCase &C = GetParam();
  // One name contains the byte 0xFF, which goes into the file name to test how a path that isn't
  // valid UTF-8 is reported.
  std::string Path = TempPath(std::string(C.Name) + ".json");
  std::ofstream(Path, std::ios::binary) << C.Make();
  Outcome O = RunTool("run --json '" + Path + "'");
  std::remove(Path.c_str());
  ASSERT_TRUE(O.Exited) << "the tool crashed";
  EXPECT_EQ(O.Code, 1);
  // A byte of the file name that is not text reaches the terminal shown.
  std::string Shown = Path;
  // Replaces the bytes one at a time, searching from the start again. The replacement holds no
  // 0xFF, so the loop ends; a path without one is left as it is.
  for (size_t At; (At = Shown.find('\xFF')) != std::string::npos;) {
    Shown.replace(At, 1, "<FF>");
  }
  // With --json the error goes to both places: as a line on stderr, checked here, and as a
  // document on stdout, checked below.
  EXPECT_NE(O.Err.find(Shown), std::string::npos) << O.Err.substr(0, 400);
  EXPECT_NE(O.Err.find(C.What), std::string::npos) << O.Err.substr(0, 400);
  json Doc = json::parse(O.Out, nullptr, false);
  // A JSON document must be valid UTF-8, so this also fails if the odd byte of the file name or of
  // the text was copied into it as it was.
  ASSERT_FALSE(Doc.is_discarded()) << O.Out.substr(0, 400);
  EXPECT_EQ(Doc["error"]["where"], C.Where);
  // The same part of the message has to be in both, so a script and a reader are told the same
  // thing.
  EXPECT_NE(Doc["error"]["what"].get<std::string>().find(C.What), std::string::npos) << Doc.dump();
  // However large the file, the message is a line.
  EXPECT_LT(O.Err.size(), 1024u) << O.Err.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    testing::Values(
        HostileCase{"nestedArrays", [] { return std::string(100000, '[') + std::string(100000, ']'); }, Repeat("/0", 64),
                    "nested deeper than 64 levels"},
        HostileCase{"nestedObjects", [] { return Repeat(R"({"a":)", 100000) + "1" + std::string(100000, '}'); }, Repeat("/a", 64),
                    "nested deeper than 64 levels"},
        HostileCase{"floatOverflow", [] { return std::string(R"({"platform": {"cpus": 1e400}, "events": []})"); }, "1:23",
                    "number out of range: 1e400"},
        HostileCase{"longInteger", [] { return "{\n  \"platform\": {\"cpus\": " + std::string(5000, '9') + "}, \"events\": []}"; }, "2:24",
                    "number out of range: 9999"},
        HostileCase{"byteOutsideString", [] { return std::string("{\"events\": [\xFF\xFE]}"); }, "1:13", "<FF>"},
        HostileCase{"byteInString", [] { return std::string("{\"name\": \"a\xC3(\", \"events\": []}"); }, "1:13", "ill-formed UTF-8 byte"},
        HostileCase{"fileName\xFF", [] { return std::string(R"({"events": [{"event": "smi"}]})"); }, "/events/0", "needs \"rbx\""},
        HostileCase{"manyEvents", [] { return R"({"events": [)" + Repeat(R"({"event": "load"})", 100000, ",") + "]}"; }, "/events",
                    "too many entries in the event list: more than 4096"},
        HostileCase{"manyTableEntries", [] { return MatEntries(16000); }, "/platform/memoryAttributesTable/entries",
                    "too many entries in the memory attributes table's entries: more than 256"},
        HostileCase{"longArray", [] { return R"({"platform": {"cpus": [)" + Repeat("0", 1000000, ",") + "]}}"; }, "/platform/cpus",
                    "too many entries in an array: more than 4096"},
        HostileCase{"oversized", [] { return MatEntries(60000); }, "", "too large: a scenario is at most 4 MiB"},
        // The reader would take a NUL for the end of the input.
        HostileCase{"nulThenJunk", [] { return std::string(R"({"events": [{"event": "load"}]})") + std::string(1, '\0') + "junk"; }, "1:32",
                    "a NUL byte"},
        HostileCase{"numberThenNul", [] { return std::string("123") + std::string(1, '\0'); }, "1:4", "a NUL byte"},
        HostileCase{"upperCaseHexPrefix", [] { return std::string(R"({"platform": {"cpus": "0X2"}, "events": []})"); }, "/platform/cpus",
                    "expected a number"},
        HostileCase{"doubledSeparator", [] { return std::string(R"({"platform": {"cpus": "0x1__0"}, "events": []})"); }, "/platform/cpus",
                    "expected a number"},
        HostileCase{"hugeUnknownKey", [] { return R"({"events": [], ")" + std::string(size_t(3) << 20, 'k') + R"(": 1})"; },
                    "/" + std::string(61, 'k') + "...", "unknown field \"kkkk"}),
    [](const testing::TestParamInfo<HostileCase> &Info) {
      std::string Name = Info.param.Name;
      return Name.substr(0, Name.find('\xFF'));
    });

// A slow SMI is found by its time on the virtual clock: the default's console
// SMI that prints the most is the longest, and only it passes 10 ms.
TEST(Tool, SmiBudgetMakesEveryLongerSmiAFinding) {
  Outcome Text = RunTool("run --smi-budget 10000");
  ASSERT_EQ(Text.Code, 2) << Text.Err;
  EXPECT_NE(Text.Out.find("     time: 17.74 ms on the virtual clock, past the budget\n"), std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find("  event 5 (smi): slow-smi: took 17.74 ms on the virtual clock, past the budget of 10.00 ms\n"), std::string::npos);
  EXPECT_NE(Text.Out.find("; longest SMI event 5, 17.74 ms\n"), std::string::npos);
  EXPECT_EQ(Text.Out.find("event 4 (smi): took"), std::string::npos);

  json Doc = json::parse(RunTool("run --json --smi-budget 10000").Out);
  EXPECT_EQ(Doc["smiBudgetNs"], 10000000);
  EXPECT_EQ(Doc["findings"],
            json::parse(R"([{"class": "slow-smi", "event": 5, "text": "took 17.74 ms on the virtual clock, past the budget of 10.00 ms"}])"));
  EXPECT_EQ(Doc["summary"]["findings"], 1);
  EXPECT_EQ(Doc["summary"]["longestSmi"]["event"], 5);
  EXPECT_EQ(Doc["events"][3]["overBudget"], false);
  EXPECT_EQ(Doc["events"][4]["overBudget"], true);
  // Without a budget the times are still there, and nothing is a finding.
  Doc = json::parse(RunTool("run --json").Out);
  EXPECT_EQ(Doc["events"][4]["durationNs"], 17740000);
  EXPECT_EQ(Doc["summary"]["findings"], 0);
  EXPECT_NE(RunTool("run --smi-budget 0").Code, 0);
}

// A long command in a CI log says how far it got.
TEST(Tool, ProgressLinesWhenStderrIsAFile) {
  // The tool inherits this through popen. With an interval of 0 seconds even a short command is
  // due a progress line.
  setenv("ZULD_PROGRESS_SECONDS", "0", 1);
  Outcome O = RunTool("faults '" + Scenario("failed-registration.json") + "'");
  // Taken back at once, before the checks, so that the tools started by later tests don't inherit
  // it.
  unsetenv("ZULD_PROGRESS_SECONDS");
  EXPECT_NE(O.Err.find("faults: 1/"), std::string::npos) << O.Err.substr(0, 300);
  // stderr is a file here. A carriage return, used to redraw a line on a terminal, would run the
  // lines together in a log.
  EXPECT_EQ(O.Err.find('\r'), std::string::npos) << "plain lines, not a redrawn one";
}

// Bytes from a file or a module reach a terminal as text, never as commands.
TEST(Tool, ControlCharactersAreShownEscaped) {
  std::string Path = TempPath("control.json");
  // A raw string keeps the backslashes, so the file holds the escapes as plain text. The control
  // characters appear when the reader decodes the key, which the error message then has to quote.
  std::ofstream(Path, std::ios::binary) << R"({"events": [{"event": "load", "\u001b[2J\u0007": 1}]})";
  Outcome Error = RunTool("run '" + Path + "'");
  EXPECT_EQ(Error.Code, 1);
  EXPECT_EQ(Error.Err.find('\x1b'), std::string::npos) << Error.Err;
  EXPECT_EQ(Error.Err.find('\x07'), std::string::npos) << Error.Err;
  // Each control byte is shown as its hex value in angle brackets, and the printable characters
  // between them stay.
  EXPECT_NE(Error.Err.find("unknown field \"<1B>[2J<07>\""), std::string::npos) << Error.Err;

  // Opening the same path again empties it first. This text is a valid scenario, so its name and
  // label reach the report instead of an error.
  std::ofstream(Path, std::ios::binary) << R"({"name": "\u009b31m\u001b]0;title\u0007",
    "events": [{"event": "load"}, {"event": "smi", "label": "\u001b[31mred", "rbx": "0x20000000", "block": {}}]})";
  Outcome Report = RunTool("run '" + Path + "'");
  std::remove(Path.c_str());
  EXPECT_EQ(Report.Code, 0) << Report.Err;
  EXPECT_EQ(Report.Out.find('\x1b'), std::string::npos);
  // U+009B is a control character that introduces a terminal command in one character. In UTF-8 it
  // is the two bytes C2 9B, so a search for 0x1B alone would miss it.
  EXPECT_EQ(Report.Out.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(Report.Out.find("<1B>[31mred"), std::string::npos) << Report.Out.substr(0, 600);
}

TEST(Tool, JsonErrorDocumentForScripts) {
  std::string Path = TempPath("json-error.json");
  std::ofstream(Path, std::ios::binary) << R"({"events": [{"event": "smi"}]})";
  Outcome O = RunTool("run --json '" + Path + "'");
  std::remove(Path.c_str());
  ASSERT_TRUE(O.Exited);
  EXPECT_EQ(O.Code, 1);
  json Doc = json::parse(O.Out, nullptr, false);
  ASSERT_FALSE(Doc.is_discarded()) << O.Out;
  // The path appears as given, without quotes, so a script can match it with its own argument.
  EXPECT_EQ(Doc["error"]["file"], Path);
  EXPECT_EQ(Doc["error"]["where"], "/events/0");
}

TEST(Tool, ImageRunsTheDefaultScenarioWithTheSameReport) {
#ifndef ZULD_IMAGE_FILE
  GTEST_SKIP() << "this build makes no image";
#else
  // Both run the built-in default scenario; they differ just in the module that is loaded.
  Outcome Host = RunTool("run");
  Outcome Image = RunTool("run --image");
  ASSERT_EQ(Image.Code, 0) << Image.Err;
  EXPECT_NE(Host.Out.find("  module: host build "), std::string::npos);
  EXPECT_NE(Image.Out.find(std::string("  module: image ") + ZULD_IMAGE_FILE + ", sha256 "), std::string::npos) << Image.Out;
  // Each names where its stores came from: the image's trapped stores fault.
  EXPECT_NE(Host.Out.find("; stores by "), std::string::npos) << Host.Out.substr(0, 400);
  EXPECT_NE(Image.Out.find("; stores by page faults, dirty pages by "), std::string::npos) << Image.Out.substr(0, 400);
  // The line that names the module differs by design, so it is taken out of both reports.
  // Everything else has to be identical.
  EXPECT_EQ(emu::tool::WithoutModuleLine(Host.Out), emu::tool::WithoutModuleLine(Image.Out));

  // A scenario right after --image is the scenario; a file there is the image.
  Outcome Named = RunTool("run --image '" + Scenario("absent-uart.json") + "'");
  // The path follows --image after a blank and must be read as the scenario. An image of one's own
  // is joined with an equals sign, as in the run after this.
  EXPECT_EQ(Named.Code, 0) << Named.Err;
  EXPECT_NE(Named.Out.find("Scenario absent-uart"), std::string::npos) << Named.Out.substr(0, 200);
  Outcome Given = RunTool(std::string("run --image='") + ZULD_IMAGE_FILE + "' '" + Scenario("absent-uart.json") + "'");
  // The image named here is the one that plain --image uses, so the two reports must agree.
  EXPECT_EQ(emu::tool::WithoutModuleLine(Given.Out), emu::tool::WithoutModuleLine(Named.Out));

  Outcome Map = RunTool("map --image");
  EXPECT_EQ(Map.Code, 0) << Map.Err;
  // The address is left open after 0x7F0, so the check holds wherever in that part of SMRAM the
  // image lands.
  EXPECT_NE(Map.Out.find("loaded at SMRAM 0x7F0"), std::string::npos) << Map.Out.substr(0, 300);
#endif
}

TEST(Tool, AnImageAloneInItsFolderGivesTheHostBuildsReport) {
#ifndef ZULD_IMAGE_FILE
  GTEST_SKIP() << "this build makes no image";
#else
  // No map, no disassembler beside it: the image is all there is.
  std::string Folder = TempPath("lone");
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  std::string Lone = Folder + "/lone.efi";
  std::filesystem::copy_file(ZULD_IMAGE_FILE, Lone);
  const std::string Path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The trace names the function of each breakpoint: the image's own table must.
  for (const char *Example : {"default.json", "failed-registration.json"}) {
    Outcome Host = RunTool("run --trace '" + Scenario(Example) + "'");
    setenv("PATH", Folder.c_str(), 1);
    Outcome Image = RunTool("run --trace --image='" + Lone + "' '" + Scenario(Example) + "'");
    setenv("PATH", Path.c_str(), 1);
    ASSERT_EQ(Image.Code, 0) << Example << ": " << Image.Err;
    EXPECT_NE(Image.Out.find("  module: image " + Lone + ", sha256 "), std::string::npos) << Image.Out.substr(0, 400);
    EXPECT_EQ(emu::tool::WithoutModuleLine(Host.Out), emu::tool::WithoutModuleLine(Image.Out)) << Example;
  }
  EXPECT_NE(RunTool("run --trace --image='" + Lone + "' '" + Scenario("failed-registration.json") + "'").Out.find("int3    in DebugAssert"),
            std::string::npos);
  // Without the table (PointerToSymbolTable and NumberOfSymbols cleared) the
  // breakpoint is told as an offset into the module.
  std::string Bytes = Slurp(Lone);
  uint32_t FileHeader = 0;
  std::memcpy(&FileHeader, &Bytes[0x3C], 4);
  Bytes.replace(FileHeader + 4 + 8, 8, 8, '\0');
  std::string Nameless = Folder + "/nameless.efi";
  std::ofstream(Nameless, std::ios::binary) << Bytes;
  Outcome Offsets = RunTool("run --trace --image='" + Nameless + "' '" + Scenario("failed-registration.json") + "'");
  EXPECT_EQ(Offsets.Code, 0) << Offsets.Err;
  EXPECT_NE(Offsets.Out.find("int3    in ZuldMovraSmm+0x"), std::string::npos);
  // A map given is read; one that is not there is a clear error, and nothing runs.
  std::string BuildMap = std::string(ZULD_IMAGE_FILE).substr(0, std::string(ZULD_IMAGE_FILE).size() - 4) + ".map";
  Outcome Mapped = RunTool(std::string("run --image='") + ZULD_IMAGE_FILE + "' --map='" + BuildMap + "'");
  EXPECT_EQ(Mapped.Code, 0) << Mapped.Err;
  Outcome NoMap = RunTool("run --image='" + Lone + "' --map='" + Folder + "/lone.map'");
  EXPECT_EQ(NoMap.Code, 1);
  EXPECT_EQ(NoMap.Out, "");
  EXPECT_NE(NoMap.Err.find("the link map " + Folder + "/lone.map: no such file"), std::string::npos) << NoMap.Err;
  EXPECT_NE(RunTool("run --map='" + Folder + "/lone.map'").Code, 0) << "--map needs --image";
  std::filesystem::remove_all(Folder);
#endif
}

TEST(Tool, ImageTheLoaderRefusesRunsNothing) {
#ifndef ZULD_IMAGE_FIXTURE_DIR
  GTEST_SKIP() << "this build makes no image fixtures";
#else
  Outcome O = RunTool(std::string("run --image='") + ZULD_IMAGE_FIXTURE_DIR + "/WritableCode.efi'");
  EXPECT_TRUE(O.Exited);
  // An image the loader turns down ends like a bad scenario: status 1 and nothing on stdout. The
  // tag in brackets on stderr names the rule it broke.
  EXPECT_EQ(O.Code, 1);
  EXPECT_EQ(O.Out, "");
  EXPECT_NE(O.Err.find("[wx-section]"), std::string::npos) << O.Err;
#endif
}

// A file that cannot be the image or its map is refused before it is read
// whole, naming the file and why; nothing runs.
TEST(Tool, UnreadableImagesAndMapsAreRefusedNamingTheFile) {
#ifndef ZULD_IMAGE_FILE
  GTEST_SKIP() << "this build makes no image";
#else
  const std::string Folder = TempPath("folder");
  std::filesystem::create_directories(Folder);
  const std::string Image = ZULD_IMAGE_FILE;
  const std::pair<std::string, std::string> Rows[] = {
      {"run --image=/dev/zero", "the image /dev/zero: is larger than the 8 MiB an image file may be"},
      {"run --image='" + Folder + "'", "the image " + Folder + ": is a folder, not an image file"},
      {"map --image=/dev/zero", "the image /dev/zero: is larger than the 8 MiB an image file may be"},
      {"run --image='" + Image + "' --map=/dev/zero", "the link map /dev/zero: is larger than the 4 MiB a link map may be"},
      {"run --image='" + Image + "' --map='" + Folder + "'", "the link map " + Folder + ": is a folder, not a link map"},
  };
  for (const auto &[Arguments, Reason] : Rows) {
    Outcome O = RunTool(Arguments);
    EXPECT_TRUE(O.Exited) << Arguments;
    EXPECT_EQ(O.Code, 1) << Arguments;
    EXPECT_EQ(O.Out, "") << Arguments;
    EXPECT_NE(O.Err.find(Reason), std::string::npos) << Arguments << ": " << O.Err;
  }
  std::filesystem::remove_all(Folder);
#endif
}

TEST(Tool, CommandLine) {
  // Help is a success and goes to stdout, so it can be piped; it must at least mention its own
  // command.
  for (const char *Sub : {"run", "map", "check", "default"}) {
    Outcome O = RunTool(std::string(Sub) + " --help");
    EXPECT_EQ(O.Code, 0) << Sub;
    EXPECT_NE(O.Out.find(Sub), std::string::npos) << Sub;
  }
  // No command, an unknown command and a missing file: any status but 0 will do.
  EXPECT_NE(RunTool("").Code, 0);
  EXPECT_NE(RunTool("frobnicate").Code, 0);
  EXPECT_NE(RunTool("run /nonexistent.json").Code, 0);

  Outcome Default = RunTool("default");
  // Compared byte for byte, so the output can be redirected to a file and used as a scenario.
  EXPECT_EQ(Default.Out, Slurp(Scenario("default.json")));

  std::string Svg = TempPath("map.svg");
  // One call gives both the text on stdout and the picture in the file.
  Outcome Map = RunTool("map '" + Scenario("refused-blocks.json") + "' --svg '" + Svg + "'");
  EXPECT_EQ(Map.Code, 0) << Map.Err;
  EXPECT_NE(Map.Out.find("REFUSED"), std::string::npos);
  // The closing tag comes last in the picture, so finding it shows that the file was written to
  // its end.
  EXPECT_NE(Slurp(Svg).find("</svg>"), std::string::npos);
  std::remove(Svg.c_str());

  std::string All;
  for (const auto &Entry : std::filesystem::directory_iterator(std::string(ZULD_SOURCE_DIR) + "/Scenarios")) {
    // Takes whatever lies in the folder, so a scenario added there is checked without being listed
    // here. The order of the entries is not specified and must not matter.
    All += " '" + Entry.path().string() + "'";
  }
  Outcome Check = RunTool("check" + All);
  EXPECT_EQ(Check.Code, 0) << Check.Err;
}

TEST(Tool, FaultsNamesTheCallSiteOnAModuleWithTheOldPoolFault) {
  // The shipped module first: the same command has to end with 0, or the findings below would not
  // be due to the other module.
  Outcome Clean = RunTool("faults --json");
  ASSERT_TRUE(Clean.Exited);
  EXPECT_EQ(Clean.Code, 0) << Clean.Out.substr(0, 2000);

  // The pool library's FreePool without its SMRAM copy goes to gBS->FreePool:
  // once that copy is missing, every SMI calls a boot service and leaks its
  // 36-byte copy.
  setenv("ZULD_MODULE", ZULD_FAULTY_POOL_MODULE, 1);
  Outcome Faulty = RunTool("faults --json");
  // Cleared before the first check, so that a failure can't leave later tests running the other
  // module.
  unsetenv("ZULD_MODULE");
  ASSERT_TRUE(Faulty.Exited);
  // 2 says that the command ran and found something. A command that could not run ends with 1.
  EXPECT_EQ(Faulty.Code, 2) << Faulty.Err;
  json Doc = json::parse(Faulty.Out, nullptr, false);
  ASSERT_FALSE(Doc.is_discarded()) << Faulty.Out.substr(0, 400);
  // Points into Doc, so it stays valid as long as Doc isn't changed. It is still null if no entry
  // fits, which the ASSERT below catches.
  const json *Site = nullptr;
  for (const json &S : Doc["sites"]) {
    // Events and calls count from 1: this is the first pool allocation of the load, made to fail
    // for lack of resources.
    if (S["event"] == 1 && S["service"] == "gSmst->SmmAllocatePool" && S["call"] == 1 && S["fault"] == "EFI_OUT_OF_RESOURCES") {
      Site = &S;
    }
  }
  ASSERT_NE(Site, nullptr);
  EXPECT_TRUE(HasLine((*Site)["findings"], "boot service gBS->FreePool called in SMM at run time")) << Site->dump(2);
  EXPECT_TRUE(HasLine((*Site)["findings"], "the SMM pool holds 36 bytes in 1 blocks more than before")) << Site->dump(2);
  // The findings belong to the call site that causes them. The first entry of the list, an earlier
  // call, must have none.
  EXPECT_TRUE((*Doc["sites"].begin())["findings"].empty()) << "a call site before the copy is made stays clean";
}

// An SMRAM descriptor of size 0 leaves the whole SMM pool outside the pool
// library's copy. The shipped FreePool still gives every buffer to the SMM
// pool; the old one, put back in a test module, calls gBS->FreePool in the
// SMI, which run finds as a call-out on the host build and the image alike.
TEST(Tool, FreePoolOutsideTheSmramCopyCallsNoBootService) {
  struct Row {
    const char *Form;
    const char *HostModule; // nullptr: the shipped one
    std::string Arguments;
    bool Faulty;
  };
  std::vector<Row> Rows = {{"shipped host build", nullptr, "", false},
                           {"host build with the old FreePool", ZULD_FAULTY_POOL_MODULE, "", true}};
#ifdef ZULD_IMAGE_FILE
  const std::string Faulty = std::filesystem::path(ZULD_IMAGE_FILE).parent_path() / "ZuldMovraSmmFaultyPool.efi";
  Rows.push_back({"shipped image", nullptr, "--image", false});
  Rows.push_back({"image with the old FreePool", nullptr, "--image='" + Faulty + "'", true});
#endif
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Form);
    if (R.HostModule != nullptr) {
      setenv("ZULD_MODULE", R.HostModule, 1);
    }
    json Doc = RunJson(R.Arguments + " '" + Scenario("smram-size-zero.json") + "'", R.Faulty ? 2 : 0);
    unsetenv("ZULD_MODULE");
    std::vector<std::string> BootCalls; // in the SMIs
    // End-of-DXE hands the GCD map back to boot services, as it may.
    for (const json &E : Doc["events"]) {
      for (const json &C : E["event"] == "smi" ? E["calls"] : json::array()) {
        if (C["service"].get<std::string>().rfind("gBS->", 0) == 0) {
          BootCalls.push_back(C["service"].get<std::string>());
        }
      }
    }
    bool CallOut = false;
    bool Misfree = false; // boot services refuse the SMM pool's block
    for (const json &F : Doc["findings"]) {
      CallOut = CallOut || (F["class"] == "call-out" && F["event"] == 4 &&
                            F["text"] == "boot service gBS->FreePool called in SMM at run time");
      Misfree = Misfree || (F["class"] == "pool-corruption" && F["event"] == 4 &&
                            F["text"].get<std::string>().find("is not a boot-services pool block") != std::string::npos);
    }
    if (R.Faulty) {
      EXPECT_EQ(BootCalls, std::vector<std::string>{"gBS->FreePool"});
      EXPECT_TRUE(CallOut) << Doc["findings"].dump(1);
      EXPECT_TRUE(Misfree) << Doc["findings"].dump(1);
    } else {
      EXPECT_EQ(BootCalls, std::vector<std::string>{});
      EXPECT_EQ(Doc["findings"].size(), 0u) << Doc["findings"].dump(1);
    }
  }
}

// The load event names each library constructor's status in start-up order,
// on both forms: all Success on a healthy platform, the one that failed
// where a protocol is missing, and those that depend on it after it.
TEST(Tool, LoadShowsEachLibraryConstructorsStatus) {
  const std::vector<std::string> Names = {
      "BaseDebugLibSerialPortConstructor", "UefiBootServicesTableLibConstructor",         "SmmServicesTableLibConstructor",
      "SmmMemoryAllocationLibConstructor", "UefiRuntimeServicesTableLibConstructor",      "HobLibConstructor",
      "DxeServicesTableLibConstructor",    "ZuldSmmExternalPointerCheckerLibConstructor", "SmmMemLibInternalInitialize"};
  const std::string NoSmst = TempPath("no-smm-base.json");
  std::ofstream(NoSmst, std::ios::binary) << R"({"platform": {"protocols": {"smmBase2": false}}, "events": [{"event": "load"}]})";
  struct Row {
    std::string Scenario;
    std::vector<const char *> Statuses;
  };
  const Row Rows[] = {
      {Scenario("default.json"), {"Success", "Success", "Success", "Success", "Success", "Success", "Success", "Success", "Success"}},
      {Scenario("no-pointer-checker.json"),
       {"Success", "Success", "Success", "Success", "Success", "Success", "Success", "Not Found", "Success"}},
      {NoSmst, {"Success", "Success", "Not Found", "Not Ready", "Success", "Success", "Success", "Not Ready", "Not Ready"}},
  };
  std::vector<std::string> Forms = {""};
#ifdef ZULD_IMAGE_FILE
  Forms.push_back("--image");
#endif
  for (const Row &R : Rows) {
    for (const std::string &Form : Forms) {
      SCOPED_TRACE(R.Scenario + " " + Form);
      json Doc = RunJson(Form + " '" + R.Scenario + "'");
      const json &Got = Doc["events"][0]["constructors"];
      ASSERT_EQ(Got.size(), Names.size()) << Got.dump(1);
      for (size_t I = 0; I < Names.size(); ++I) {
        EXPECT_EQ(Got[I]["function"], Names[I]);
        EXPECT_EQ(Got[I]["status"]["name"], R.Statuses[I]) << Names[I];
      }
    }
  }
  Outcome Text = RunTool("run '" + NoSmst + "'");
  std::remove(NoSmst.c_str());
  EXPECT_NE(Text.Out.find("     library constructors, in start-up order:\n"
                          "       BaseDebugLibSerialPortConstructor: Success\n"
                          "       UefiBootServicesTableLibConstructor: Success\n"
                          "       SmmServicesTableLibConstructor: Not Found\n"),
            std::string::npos)
      << Text.Out.substr(0, 1200);
}

// Modules with one mistake each about what they read or accept: the report
// names it in the SMIs, on the host build and on the image alike, and faults
// and sweep fail on it. The shipped module has none on any example (above).
TEST(Tool, EachReadMistakeIsFoundOnBothForms) {
  struct Row {
    const char *Module;
    const char *Scenario; // empty: the built-in default
    size_t Event;
    const char *Kind;
    const char *Text;
  };
  const Row Rows[] = {
      {"DoubleFetch", "", 4, "double-fetch", "the module read 36 bytes at 0x20000000 3 times in one SMI: a double fetch"},
      {"EarlyRead", "", 4, "read-before-acceptance",
       "the module read 4 bytes at 0x20000000, in its request block, before SmmIsBufferOutsideSmmValid accepted the block"},
      {"StrayRead", "", 4, "stray-read",
       "the module read 4 bytes at 0x10001000, in the HOB list, which the platform hands over for the load and End-of-DXE only"},
      // Checked after the copy: found from the check's own entry, whatever
      // the order of the handler's other calls.
      {"CopyFirst", "", 4, "read-before-acceptance",
       "the module read 36 bytes at 0x20000000, in its request block, before SmmIsBufferOutsideSmmValid accepted the block"},
      {"CopyFirst", "refused-blocks.json", 5, "refused-block-read",
       "the module read 36 bytes of its request block in 8 loads, but the platform's rules refuse the block at 0x2F000100"},
      // SmmSetVariable handed the caller's block: the pointer, and the
      // service's read of it after the handler's own copy.
      {"HandsBlock", "", 4, "service-pointer-outside-smram",
       "the module handed SmmVariable->SmmSetVariable its Data at 0x20000008 (4 bytes), outside SMRAM"},
      {"HandsBlock", "", 4, "double-fetch",
       "the module read 4 bytes at 0x20000008 twice in one SMI, once through SmmVariable->SmmSetVariable"},
      // No check at all: a block in SMRAM is rewritten and answered Success.
      {"NoCheck", "", 5, "refused-block-written",
       "the module changed its request block, but the platform's rules refuse the block at 0x7F7FF000"},
      // On the image the linker drops the unused check: still never accepted.
      {"NoCheck", "", 4, "read-before-acceptance",
       "the module read 36 bytes at 0x20000000, in a request block SmmIsBufferOutsideSmmValid never accepted"},
      {"NoCheck", "refused-blocks.json", 9, "refused-block-success",
       "the SMI answered Success, but the platform's rules refuse the block at 0x3FFFFFF0 (\"SmmIsBufferOutsideSmmValid: Overflow:"},
  };
  for (const Row &R : Rows) {
    const std::string File = *R.Scenario != 0 ? " '" + Scenario(R.Scenario) + "'" : "";
    std::vector<std::pair<std::string, json>> Runs;
    setenv("ZULD_MODULE", (std::string(ZULD_READ_FAULT_MODULES) + "/ZuldMovraSmm" + R.Module + ".so").c_str(), 1);
    Runs.emplace_back("host build", RunJson(File, 2));
    unsetenv("ZULD_MODULE");
#ifdef ZULD_IMAGE_FILE
    std::string Image = std::filesystem::path(ZULD_IMAGE_FILE).parent_path() / (std::string("ZuldMovraSmm") + R.Module + ".efi");
    Runs.emplace_back("image", RunJson("--image='" + Image + "'" + File, 2));
#endif
    for (const auto &[Form, Doc] : Runs) {
      SCOPED_TRACE(std::string(R.Module) + File + " on the " + Form);
      bool Found = false;
      for (const json &F : Doc["findings"]) {
        // Event 0 is the run as a whole (the variable store at the end).
        if (F["event"] != 0) {
          EXPECT_EQ(Doc["events"][F["event"].get<size_t>() - 1]["event"], "smi") << F;
        }
        Found = Found || (F["class"] == R.Kind && F["event"] == R.Event && F["text"].get<std::string>().rfind(R.Text, 0) == 0);
      }
      EXPECT_TRUE(Found) << Doc["findings"].dump(1);
    }
  }
  for (const char *Module : {"DoubleFetch", "CopyFirst", "NoCheck", "HandsBlock"}) {
    SCOPED_TRACE(Module);
    setenv("ZULD_MODULE", (std::string(ZULD_READ_FAULT_MODULES) + "/ZuldMovraSmm" + Module + ".so").c_str(), 1);
    Outcome Faults = RunTool("faults");
    Outcome Sweep = RunTool("sweep");
    unsetenv("ZULD_MODULE");
    EXPECT_EQ(Faults.Code, 2) << Faults.Err;
    if (std::string(Module) == "DoubleFetch") {
      EXPECT_NE(Faults.Out.find("a double fetch"), std::string::npos) << Faults.Out.substr(0, 2000);
    }
    EXPECT_EQ(Sweep.Code, 2) << Sweep.Err;
    // The module's verdict is what it did to the block: one that reads a
    // refused block and leaves it is not said to have accepted it.
    const bool SaysAccepted = Sweep.Out.find("the module accepted the block") != std::string::npos;
    EXPECT_EQ(SaysAccepted, std::string(Module) == "NoCheck") << Sweep.Out.substr(0, 2000);
  }
}

// A console wait without its bound on a stuck UART: the watchdog ends the
// load as a finding that names the wait, and the run ends; the shipped
// module's bounded waits on the same UART run to their end.
TEST(Tool, AConsoleWaitWithoutItsBoundEndsAsAFinding) {
  setenv("ZULD_MODULE", ZULD_UNBOUNDED_WAIT_MODULE, 1);
  Outcome Hung = RunTool("run --json '" + Scenario("stuck-uart.json") + "'");
  unsetenv("ZULD_MODULE");
  ASSERT_TRUE(Hung.Exited);
  EXPECT_EQ(Hung.Code, 2) << Hung.Err;
  json Doc = json::parse(Hung.Out, nullptr, false);
  ASSERT_FALSE(Doc.is_discarded()) << Hung.Out.substr(0, 400);
  ASSERT_EQ(Doc["findings"].size(), 1u) << Doc["findings"].dump(2);
  const json &Finding = Doc["findings"][0];
  EXPECT_EQ(Finding["event"], 1);
  EXPECT_EQ(Finding["class"], "hang");
  const std::string Hang = Finding.value("text", "");
  EXPECT_EQ(Hang.rfind("the event ran past its budget of 10 s on the virtual clock, at ZuldMovraSmmUnboundedWait.so+0x", 0), 0u) << Hang;
  EXPECT_TRUE(Doc["events"][0]["status"].is_null());

  Outcome Shipped = RunTool("run --json '" + Scenario("stuck-uart.json") + "'");
  ASSERT_EQ(Shipped.Code, 0) << Shipped.Err;
  Doc = json::parse(Shipped.Out, nullptr, false);
  ASSERT_FALSE(Doc.is_discarded());
  EXPECT_TRUE(Doc["findings"].empty()) << Doc["findings"].dump(2);
  EXPECT_EQ(Doc["variables"].size(), 1u) << "the SMI still stores its value";
}

// The forms a module can take in a run: the host build, and the image with
// and without its map.
struct ModuleForm {
  std::string Name;
  std::string Arguments;
  bool Host;
};

std::vector<ModuleForm> FormsOf(const std::string &ImageStem) {
  std::vector<ModuleForm> Forms{{"host build", "", true}};
#ifdef ZULD_IMAGE_FILE
  const std::string Stem = (std::filesystem::path(ZULD_IMAGE_FILE).parent_path() / ImageStem).string();
  Forms.push_back({"image", "--image='" + Stem + ".efi'", false});
  Forms.push_back({"image with its map", "--image='" + Stem + ".efi' --map='" + Stem + ".map'", false});
#endif
  return Forms;
}

Outcome RunForm(const ModuleForm &Form, const std::string &HostModule, const std::string &Arguments) {
  if (Form.Host) {
    setenv("ZULD_MODULE", HostModule.c_str(), 1);
  }
  Outcome O = RunTool(Arguments + " " + Form.Arguments);
  unsetenv("ZULD_MODULE");
  return O;
}

// A module that runs away, by a recursion into the stack's guard page, a
// store far outside every emulated range, or a spin that touches no device,
// is stopped and reported at its own function on either form (with its
// callers on the host build), never blamed on the emulator.
TEST(Tool, ARunawayModuleIsReportedAtItsOwnFunction) {
  struct Case {
    const char *Module;
    const char *Class;
    const char *Starts;
    const char *Function;
  } Cases[] = {
      {"Recursion", "module-fault", "module fault: SIGSEGV writing the host stack's end at ", "RecurseWithoutBound"},
      {"FarStore", "module-fault", "module fault: SIGSEGV writing 0x500000000000 at ", "StoreFarAway"},
      {"Spin", "hang", "the event ran past the watchdog's backstop of host time in code that touches no device, at ",
       "SpinWithoutDevice"},
  };
  // A second of host time is enough for the spin.
  setenv("ZULD_WATCHDOG", "100,1000", 1);
  for (const Case &C : Cases) {
    const std::string Stem = std::string("ZuldMovraSmm") + C.Module;
    const std::string HostModule = std::string(ZULD_RUNAWAY_MODULES) + "/" + Stem + ".so";
    for (const ModuleForm &Form : FormsOf(Stem)) {
      SCOPED_TRACE(std::string(C.Module) + " on the " + Form.Name);
      Outcome O = RunForm(Form, HostModule, "run --json");
      ASSERT_TRUE(O.Exited) << O.Err;
      EXPECT_EQ(O.Code, 2) << O.Err;
      json Doc = json::parse(O.Out, nullptr, false);
      ASSERT_FALSE(Doc.is_discarded()) << O.Out.substr(0, 400) << O.Err;
      ASSERT_EQ(Doc["findings"].size(), 1u) << Doc["findings"].dump(1);
      const json &Finding = Doc["findings"][0];
      EXPECT_EQ(Finding["event"], 1);
      EXPECT_EQ(Finding["class"], C.Class);
      const std::string Text = Finding.value("text", "");
      EXPECT_EQ(Text.rfind(C.Starts, 0), 0u) << Text;
      EXPECT_NE(Text.find(" at " + Stem + (Form.Host ? ".so+0x" : ".efi+0x")), std::string::npos) << Text;
      const std::string Place = std::string(" in ") + C.Function;
      EXPECT_NE(Text.find(Form.Host ? Place + ", called from __wrap_SerialPortWrite < " : Place), std::string::npos)
          << Text;
      EXPECT_EQ(Text.find("zuld-smm-emulator"), std::string::npos) << Text;
    }
  }
  unsetenv("ZULD_WATCHDOG");
}

// A poll without its bound on a stuck UART touches a port every iteration:
// on the image each access is a trap or carried out by the traps, dearer in
// host time than the host build's call, yet the virtual clock ends both at
// the same access, with the same report but for where the module is.
TEST(Tool, AnUnboundedPollEndsByTheVirtualClockOnBothForms) {
  const std::string HostModule = ZULD_UNBOUNDED_WAIT_MODULE;
  setenv("ZULD_WATCHDOG", "300,1000", 1);
  std::vector<std::pair<std::string, std::string>> Reports;
  for (const ModuleForm &Form : FormsOf("ZuldMovraSmmUnboundedWait")) {
    SCOPED_TRACE(Form.Name);
    Outcome O = RunForm(Form, HostModule, "run '" + Scenario("stuck-uart.json") + "'");
    ASSERT_TRUE(O.Exited) << O.Err;
    EXPECT_EQ(O.Code, 2) << O.Err;
    // The report without the module line, and each place cut to its function.
    std::string Report;
    std::istringstream Lines(emu::tool::WithoutModuleLine(O.Out));
    for (std::string Line; std::getline(Lines, Line);) {
      const size_t At = Line.find(", at ZuldMovraSmmUnboundedWait.");
      if (At != std::string::npos) {
        const size_t In = Line.find(" in IoLibInternalRead8", At);
        EXPECT_NE(In, std::string::npos) << Line;
        Line = Line.substr(0, At) + (In == std::string::npos ? "" : " in IoLibInternalRead8");
      }
      Report += Line + "\n";
    }
    EXPECT_NE(Report.find("event 1 (load): hang: the event ran past its budget of 0.3 s on the virtual clock in "
                          "IoLibInternalRead8\n"),
              std::string::npos)
        << Report;
    Reports.emplace_back(Form.Name, Report);
  }
  unsetenv("ZULD_WATCHDOG");
  for (size_t I = 1; I < Reports.size(); ++I) {
    EXPECT_EQ(Reports[0].second, Reports[I].second) << Reports[0].first << " and " << Reports[I].first;
  }
}

TEST(Tool, MapMarksBlocksWithTheModulesOwnRefusalLine) {
  Outcome Map = RunTool("map --json");
  ASSERT_EQ(Map.Code, 0) << Map.Err;
  json Doc = json::parse(Map.Out, nullptr, false);
  ASSERT_FALSE(Doc.is_discarded());
  // The checks stand inside the search, so without this flag a map that lacks the block would pass
  // unseen.
  bool Found = false;
  for (const json &R : Doc["regions"]) {
    // The default scenario's block on the last page of SMRAM: the range from 0x7F000000 is
    // 0x800000 long and ends at 0x7F800000.
    if (R["kind"] == "block" && R["start"] == "0x7F7FF000") {
      Found = true;
      EXPECT_TRUE(R["refusedAfterReadyToLock"].get<bool>());
      // The reason has to be the module's own console line, number for number; 0x24 is the block's
      // 36 bytes.
      EXPECT_EQ(
          R["reason"],
          "SmmIsBufferOutsideSmmValid: Overlap: Buffer (0x7F7FF000) - Length (0x24), CpuStart (0x7F000000) - PhysicalSize (0x800000)");
    }
  }
  EXPECT_TRUE(Found);
}

// A block accepted until ready-to-lock shows each phase's verdict, drawn at
// its address, on a picture wide enough for its longest line.
TEST(Tool, MapGivesEachPhasesVerdictAndFitsItsText) {
  std::string Svg = TempPath("phases.svg");
  // The JSON document and the picture come from the same run, so they can be compared with one
  // another.
  Outcome Map = RunTool("map --json '" + Scenario("refused-blocks.json") + "' --svg '" + Svg + "'");
  ASSERT_EQ(Map.Code, 0) << Map.Err;
  json Doc = json::parse(Map.Out);
  std::string Picture = Slurp(Svg);
  std::remove(Svg.c_str());
  // Maps a block's description to its verdicts, one per phase in the order of the report. Two
  // blocks with the same description would share one entry, and the count at the end of the test
  // would then no longer match.
  std::map<std::string, std::vector<bool>> Refused;
  for (const json &R : Doc["regions"]) {
    if (R["kind"] == "block") {
      for (const json &P : R["phases"]) {
        // The module must have been asked in this phase; without that a "not refused" would say
        // nothing.
        EXPECT_TRUE(P["asked"].get<bool>()) << R.dump();
        Refused[R["detail"]].push_back(P["refused"].get<bool>());
      }
    }
  }
  // Three phases: the block in untested memory is accepted twice and refused in the last, once
  // ready-to-lock has passed.
  EXPECT_EQ(Refused["untested memory, before ready-to-lock: accepted"], (std::vector<bool>{false, false, true}));
  // For SMRAM the phase makes no difference. One byte inside is enough for a refusal, and a block
  // that ends just where SMRAM begins is accepted.
  EXPECT_EQ(Refused["last byte in SMRAM: refused"], (std::vector<bool>{true, true, true}));
  EXPECT_EQ(Refused["ends where SMRAM begins: accepted"], (std::vector<bool>{false, false, false}));

  // Skips the seven characters of the attribute up to its opening quote; stoi then stops at the
  // closing one. The first width in the picture is the one taken.
  int Width = std::stoi(Picture.substr(Picture.find("width=\"") + 7));
  size_t Longest = 0;
  // Stepping one character past the match keeps the search from finding the same element again.
  for (size_t At = 0; (At = Picture.find("<text", At)) != std::string::npos; ++At) {
    size_t Open = Picture.find('>', At) + 1;
    int X = std::stoi(Picture.substr(Picture.find("x=\"", At) + 3));
    // Estimates where a text ends, at 6 units per character: one that starts at 10 and has 50
    // characters ends at 310. The text is counted as written in the file, so an escaped character
    // counts with its full length.
    Longest = std::max(Longest, size_t(X) + 6 * (Picture.find("</text>", Open) - Open));
  }
  EXPECT_GE(size_t(Width), Longest) << "a line runs past the picture";
  // Blocks further up the address space are drawn further down.
  std::vector<double> Ys;
  for (size_t At = 0; (At = Picture.find("<g class=\"block\">", At)) != std::string::npos; ++At) {
    // Takes the first y after the group opens as the height at which the block is drawn.
    Ys.push_back(std::stod(Picture.substr(Picture.find("y=\"", At) + 3)));
  }
  // Equal heights pass as well, since is_sorted asks just that no value is smaller than the one
  // before.
  EXPECT_TRUE(std::is_sorted(Ys.begin(), Ys.end())) << Picture.substr(0, 300);
  // One group for each block of the map, so none is missing from the picture or drawn twice.
  EXPECT_EQ(Ys.size(), Refused.size());
}

} // namespace
