// Every example scenario, and the built-in default, run on the host build
// and on the shipped image: the reports must be the same but for the line
// naming the module (events and their statuses, blocks before and after,
// variables, both UART transcripts, assertions, pool in use, the words read
// outside SMRAM and the findings, and every port and MMIO access of the
// trace in order).
#include "Scenario/DefaultScenario.h"
#include "Examples.h"
#include "Image/ImageLoader.h"
#include "Image/ImageTraps.h"
#include "Reports/Reports.h"
#include "Player/Runner.h"
#include "Memory/PhysicalMemory.h"
#include "Scenario/ScenarioParser.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace emu::tool {
namespace {

using test::ExampleNames;
using test::LoadExample;

// The same report from both forms of the module, the trace included.
void ExpectSameReports(const Scenario &S) {
  RunResult Host;
  RunResult Image;
  RunOptions Options;
  Options.Trace = true;
  std::string Why;
  ASSERT_TRUE(RunScenario(S, Options, Host, Why)) << Why;
  Options.Module = ModuleChoice::ShippedImage();
  ASSERT_TRUE(RunScenario(S, Options, Image, Why)) << Why;
  EXPECT_FALSE(Host.ModuleIsImage);
  EXPECT_TRUE(Image.ModuleIsImage);
  EXPECT_EQ(Image.ModuleSha256.size(), 64u);

  EXPECT_EQ(WithoutModuleLine(TextReport(Host)), WithoutModuleLine(TextReport(Image)));
  EXPECT_FALSE(Host.Trace.empty());
  // The text above carries the trace already (a million accesses where a
  // UART is stuck, too dear to build as JSON under the sanitizers); the
  // JSON adds the fields.
  Host.TraceOn = false;
  Image.TraceOn = false;
  nlohmann::ordered_json HostJson = JsonReport(Host);
  nlohmann::ordered_json ImageJson = JsonReport(Image);
  HostJson.erase("module");
  ImageJson.erase("module");
#ifndef ZULD_HOST_LOADS_AS_IMAGE
  // A host module built otherwise loads otherwise (a word read again, a
  // load split); the words read, in the text, must still agree.
  for (nlohmann::ordered_json *Doc : {&HostJson, &ImageJson}) {
    for (auto &Event : (*Doc)["events"]) {
      Event.erase("reads");
    }
  }
#endif
  EXPECT_EQ(HostJson.dump(1), ImageJson.dump(1));
}

class Equivalence : public ::testing::TestWithParam<std::string> {};

TEST_P(Equivalence, HostBuildAndImageGiveTheSameReport) {
  if (LoadedImage::DefaultPath().empty()) {
    GTEST_SKIP() << "this build makes no image";
  }
  Scenario S;
  ScenarioError Error;
  ASSERT_TRUE(LoadExample(GetParam(), S, Error)) << Error.ToString();
  // Without a CPU HOB the module asks CPUID; where cpuid cannot fault the
  // image would read the host's answers.
  if (!ImageTraps::CpuidFaulting() && !S.Platform.CpuHobMemorySpace.has_value()) {
    GTEST_SKIP() << GetParam() << " depends on CPUID, which this kernel cannot make fault";
  }
  ExpectSameReports(S);
}

INSTANTIATE_TEST_SUITE_P(Examples, Equivalence, ::testing::ValuesIn(ExampleNames()),
                         [](const auto &Info) { return test::ExampleTestName(Info.param); });

// Where the module meets the register window: a block the module copies in
// from the window and back into it (its loads and stores reach the device
// on both forms, 64-bit ones as two 32-bit accesses), one whose copy
// starts at the window's base, and one over the mirrors, which the module
// rewrites with what it read.
struct WindowCase {
  const char *Name;
  const char *Text;
  const char *Shows; // a line of the report both forms must have
};

void PrintTo(const WindowCase &C, std::ostream *Out) { *Out << C.Name; }

class WindowEquivalence : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowEquivalence, BothFormsReachTheDevice) {
  if (LoadedImage::DefaultPath().empty()) {
    GTEST_SKIP() << "this build makes no image";
  }
  Scenario S;
  ScenarioError Error;
  ASSERT_TRUE(ParseScenario(GetParam().Text, "window case", S, Error)) << Error.ToString();
  if (!PhysicalMemory::IsEmulated(S.Platform.Board.WindowBaseRegister, 36)) {
    GTEST_SKIP() << "this build cannot emulate the window's addresses";
  }
  ExpectSameReports(S);
  RunResult Host;
  std::string Why;
  ASSERT_TRUE(RunScenario(S, RunOptions(), Host, Why)) << Why;
  EXPECT_NE(TextReport(Host).find(GetParam().Shows), std::string::npos) << TextReport(Host);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowEquivalence,
    ::testing::Values(WindowCase{"AtTheMirrors",
                                 R"({"platform": {"cpuHob": {"sizeOfMemorySpace": 39}, "registerWindow": {"rangeMirror": "0x11223344"}},
                       "events": [{"event": "load"}, {"event": "smi", "rbx": "0xFDEF2770"}]})",
                                 "request block at 0xFDEF2770 (as found): written back (unchanged)"},
                      WindowCase{"AtTheBase",
                                 R"({"platform": {"cpuHob": {"sizeOfMemorySpace": 39}},
                       "events": [{"event": "load"}, {"event": "smi", "rbx": "0xFD000000"}]})",
                                 "request block at 0xFD000000 (as found): written back (unchanged)"},
                      WindowCase{"AtAnotherBase",
                                 R"({"platform": {"cpuHob": {"sizeOfMemorySpace": 39}, "registerWindow": {"base": "0xE0000000"}},
                       "events": [{"event": "load"}, {"event": "smi", "rbx": "0xE0EF2774"}]})",
                                 "Operation (+4)         0x00000000"},
                      WindowCase{"MisalignedInTheWindow",
                                 R"({"platform": {"cpuHob": {"sizeOfMemorySpace": 39}},
                       "events": [{"event": "load"}, {"event": "smi", "rbx": "0xFDEF276D"}]})",
                                 "8-bit read at 0xef2770"}),
    [](const testing::TestParamInfo<WindowCase> &Info) { return std::string(Info.param.Name); });

// An SMI's loads are watched where what it was handed reaches: a block in
// the open bus that runs onto the next page is read alike, to the last byte.
TEST(Equivalence, ABlockAcrossTwoOpenBusPagesIsReadAlike) {
  if (LoadedImage::DefaultPath().empty()) {
    GTEST_SKIP() << "this build makes no image";
  }
  for (const char *Rbx : {"0x3EFFFFF0", "0x3EFFFFE0"}) {
    Scenario S;
    ScenarioError Error;
    std::string Text = std::string(R"({"events": [{"event": "load"}, {"event": "endOfDxe"}, {"event": "readyToLock"}, {"event": "smi", "rbx": ")") +
                       Rbx + R"("}]})";
    ASSERT_TRUE(ParseScenario(Text, "across", S, Error)) << Error.ToString();
    ExpectSameReports(S);
    RunResult Image;
    RunOptions Options;
    Options.Module = ModuleChoice::ShippedImage();
    std::string Why;
    ASSERT_TRUE(RunScenario(S, Options, Image, Why)) << Why;
    if (Image.ReadsWatched) {
      const auto &Reads = Image.Events.back().Reads;
      ASSERT_FALSE(Reads.empty()) << Rbx;
      EXPECT_GE(Reads.back().Address, 0x3F000000u) << Rbx;
    }
  }
}

// What neither form can take is refused alike, before anything runs: a block
// over the image's SMRAM pages (on the image it would overwrite code; on the
// host build they are empty), EBX into them (the bytes there differ between
// the forms), and a block placed in the register window.
TEST(WindowEquivalence, WhatNeitherFormTakesIsRefusedAlike) {
  if (LoadedImage::DefaultPath().empty()) {
    GTEST_SKIP() << "this build makes no image";
  }
  const char *Texts[] = {
      R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0x7F020000", "block": {}}]})",
      R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0x7F00FFF0"}]})",
      R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0xFD000000", "block": {}}]})",
  };
  for (const char *Text : Texts) {
    Scenario S;
    ScenarioError Error;
    ASSERT_TRUE(ParseScenario(Text, "refused", S, Error)) << Error.ToString();
    RunResult R;
    std::string HostWhy;
    std::string ImageWhy;
    EXPECT_FALSE(RunScenario(S, RunOptions(), R, HostWhy)) << Text;
    RunOptions Image;
    Image.Module = ModuleChoice::ShippedImage();
    EXPECT_FALSE(RunScenario(S, Image, R, ImageWhy)) << Text;
    EXPECT_EQ(HostWhy, ImageWhy);
    EXPECT_NE(HostWhy.find("at /events/1: "), std::string::npos) << HostWhy;
  }
}

} // namespace
} // namespace emu::tool
