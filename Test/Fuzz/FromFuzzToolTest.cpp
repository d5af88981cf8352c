// The tool's from-fuzz command, as a person runs it: a corpus input becomes a
// scenario file that `run` plays, and the report shows what the fuzz target
// computed for that input.
#include "SwSmiTarget.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// Runs Command through the shell, so callers can redirect with > and 2>&1, and returns what it
// wrote to standard output. Status is pclose's raw wait status, not the exit code: zero means a
// normal exit with code 0, and the tests only compare it with zero.
std::string Output(const std::string &Command, int &Status) {
  std::string Text;
  FILE *Pipe = popen(Command.c_str(), "r");
  std::array<char, 4096> Buffer;
  // fread returns 0 once the output ends, which stops the loop. Draining the pipe before pclose
  // keeps the child from writing into a closed one.
  while (size_t N = fread(Buffer.data(), 1, Buffer.size(), Pipe)) {
    Text.append(Buffer.data(), N);
  }
  Status = pclose(Pipe);
  return Text;
}

TEST(FromFuzzTool, AStoreFromTheCorpusRunsAsItsScenario) {
  const fs::path Input = fs::path(ZULD_SOURCE_DIR) / "Fuzz/Corpus/FuzzSwSmi/scratch-store-info";
  std::ifstream File(Input, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  emu::fuzz::SwSmiOutcome Fuzz = emu::fuzz::RunSwSmiInput(Bytes.data(), Bytes.size());
  emu::fuzz::ReleaseSwSmiMachine();
  // Guards the premise: the checks on the report's variables mean something only if the target
  // itself saw a store.
  ASSERT_TRUE(Fuzz.Stored.has_value());

  // The process id keeps test processes that run at the same time from sharing this file.
  const fs::path Scenario = fs::temp_directory_path() / ("from-fuzz-" + std::to_string(getpid()) + ".json");
  int Status = 0;
  Output(std::string(ZULD_TOOL_BINARY) + " from-fuzz FuzzSwSmi " + Input.string() + " > " + Scenario.string(), Status);
  ASSERT_EQ(Status, 0);
  nlohmann::json Report = nlohmann::json::parse(Output(std::string(ZULD_TOOL_BINARY) + " run --json " + Scenario.string(), Status));
  // Removed ahead of the assertion, because a failed ASSERT returns from the test at once and
  // would leave the file behind.
  fs::remove(Scenario);
  ASSERT_EQ(Status, 0);

  const nlohmann::json &Smi = Report["events"][3];
  EXPECT_EQ(Smi["status"]["macro"], "EFI_SUCCESS");
  EXPECT_EQ(Smi["block"]["after"]["fields"]["status"], "0x00000000");
  // DEBUG_INFO is on in this input: the handler's lines show.
  EXPECT_EQ(Smi["console"],
            nlohmann::json::array({"MovraSmaConfigureSoftSmiHandler() : Start", "MovraSmaConfigureSoftSmiHandler() : End"}));
  ASSERT_EQ(Report["variables"].size(), 1u);
  // Bytes are listed in memory order, so a 32-bit 0x12345678 reads lowest byte first.
  EXPECT_EQ(Report["variables"][0]["data"], "78 56 34 12");
}

// A trial whose second End-of-DXE loses the untested-memory snapshot: its
// planned failure must still fall there once the handler's own allocations
// come before it, and the buffers EBX cannot name are left out, saying why.
TEST(FromFuzzTool, ABufferCheckTrialRunsAsSmisAfterEachStage) {
  const std::string Input = std::string(ZULD_SOURCE_DIR) + "/Fuzz/Corpus/FuzzBufferCheck/untested-snapshot-lost";
  const fs::path Scenario = fs::temp_directory_path() / ("from-fuzz-" + std::to_string(getpid()) + ".json");
  int Status = 0;
  Output(std::string(ZULD_TOOL_BINARY) + " from-fuzz FuzzBufferCheck " + Input + " > " + Scenario.string(), Status);
  ASSERT_EQ(Status, 0);
  nlohmann::json Report = nlohmann::json::parse(Output(std::string(ZULD_TOOL_BINARY) + " run --json " + Scenario.string(), Status));
  fs::remove(Scenario);
  // The shipped module breaks no rule on it (its pool frees nothing through
  // boot services, even with the platform's SMRAM map torn).
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(Report["findings"], nlohmann::json::array());
  ASSERT_EQ(WEXITSTATUS(Status), 0);

  const std::string Description = Report["scenario"]["description"];
  for (const char *Said : {"buffer 1: 0xFFFFFFFFFFFFB2C0 + 0x24, since EBX cannot name an address above 4 GiB",
                           "buffer 4: 0x35F1 + 0x15, since EBX 0x35F1 names memory this build does not emulate", "call 4 is call 5 here"}) {
    EXPECT_NE(Description.find(Said), std::string::npos) << Said << "\n" << Description;
  }
  const std::string Buffer2 = "buffer 2: 0x3015FA23 + 0x9 after ";
  const std::string Asks = " (the handler asks about 36 bytes)";
  struct Row {
    std::string Label;
    const char *Status;
    std::string Line; // the check's refusal, or an assertion
  };
  // Locked before End-of-DXE, every buffer is refused until the snapshots.
  const std::string NoSnapshotYet = "SmmIsBufferOutsideSmmValid: No End-of-DXE snapshot yet: Buffer (0x3015FA23) - Length (0x24) refused";
  const Row Rows[] = {
      {"", "EFI_SUCCESS", ""},
      {Buffer2 + "load" + Asks, "EFI_SUCCESS", ""},
      {"", "EFI_SUCCESS", ""},
      {Buffer2 + "ready-to-lock" + Asks, "EFI_INVALID_PARAMETER", NoSnapshotYet},
      {"", "EFI_SUCCESS", ""},
      {Buffer2 + "ready-to-lock" + Asks, "EFI_INVALID_PARAMETER", NoSnapshotYet},
      {"", "EFI_SUCCESS", ""},
      {Buffer2 + "End-of-DXE" + Asks, "EFI_INVALID_PARAMETER",
       "SmmIsBufferOutsideSmmValid: In Untested Memory Region: Buffer (0x3015FA23) - Length (0x24)"},
      {"", "EFI_SUCCESS", "mSmmMemLibGcdMemSpace != ((void *) 0)"},
      {Buffer2 + "End-of-DXE" + Asks, "EFI_INVALID_PARAMETER",
       "SmmIsBufferOutsideSmmValid: No untested memory snapshot: Buffer (0x3015FA23) - Length (0x24) refused"},
  };
  const nlohmann::json &Events = Report["events"];
  ASSERT_EQ(Events.size(), std::size(Rows));
  for (size_t I = 0; I < std::size(Rows); ++I) {
    SCOPED_TRACE("event " + std::to_string(I + 1));
    EXPECT_EQ(Events[I].value("label", ""), Rows[I].Label);
    EXPECT_EQ(Events[I]["status"]["macro"], Rows[I].Status);
    if (!Rows[I].Line.empty()) {
      EXPECT_NE(Events[I]["console"].dump().find(Rows[I].Line), std::string::npos) << Events[I]["console"];
    }
  }
}

TEST(FromFuzzTool, AnInputThatNeverReachesTheHandlerIsRefusedWithItsReason) {
  int Status = 0;
  std::string Text = Output(std::string(ZULD_TOOL_BINARY) + " from-fuzz FuzzSwSmi " + ZULD_SOURCE_DIR +
                                "/Fuzz/Corpus/FuzzSwSmi/anywhere-platform-tables 2>&1",
                            Status);
  EXPECT_NE(Status, 0);
  EXPECT_NE(Text.find("names the platform's tables"), std::string::npos) << Text;
}

TEST(FromFuzzTool, AnEndlessInputIsReadNoFurtherThanItsBound) {
  int Status = 0;
  // /dev/zero never ends, so a tool that read its whole input before checking the size would hang
  // here instead of failing.
  std::string Text = Output(std::string(ZULD_TOOL_BINARY) + " from-fuzz FuzzSwSmi /dev/zero 2>&1", Status);
  EXPECT_NE(Status, 0);
  EXPECT_NE(Text.find("/dev/zero: too large: a fuzz input is at most 4 MiB"), std::string::npos) << Text.substr(0, 400);
}

} // namespace
