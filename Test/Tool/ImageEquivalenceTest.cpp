// Every example scenario, and the built-in default, run on the host build
// and on the shipped image: the reports must be the same but for the line
// naming the module (events and their statuses, blocks before and after,
// variables, both UART transcripts, assertions, pool in use, and every port
// and MMIO access of the trace in order).
#include "DefaultScenario.h"
#include "Examples.h"
#include "Image/ImageLoader.h"
#include "Image/ImageTraps.h"
#include "Reports.h"
#include "Runner.h"
#include "ScenarioParser.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace emu::tool {
namespace {

using test::ExampleNames;
using test::LoadExample;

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
  EXPECT_EQ(HostJson.dump(1), ImageJson.dump(1));
}

INSTANTIATE_TEST_SUITE_P(Examples, Equivalence, ::testing::ValuesIn(ExampleNames()),
                         [](const auto &Info) { return test::ExampleTestName(Info.param); });

} // namespace
} // namespace emu::tool
