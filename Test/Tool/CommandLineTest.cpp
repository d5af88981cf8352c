// The tool's promises to whoever runs it: usage errors and ranges refused in
// one line with exit 1, no report lost to a failed write, no line forged by a
// file, one reader for every command, the same bytes on every run, and a
// long faults run that keeps what it did when it is stopped.
#include "Scenario/JsonNode.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

using emu::tool::test::Outcome;
using emu::tool::test::RunTool;
using emu::tool::test::Scenario;
using emu::tool::test::Slurp;
using emu::tool::test::TempPath;
using nlohmann::json;

std::string WriteScenario(const std::string &Name, const std::string &Text) {
  std::string Path = TempPath(Name + ".json");
  std::ofstream(Path, std::ios::binary) << Text;
  return Path;
}

// Every usage error, the parser's own and the ranges the tool checks, is
// exit 1 and one short line that says what was wrong.
TEST(CommandLine, UsageErrorsExitOneWithOneLine) {
  struct Row {
    const char *Arguments;
    const char *Says;
  };
  const Row Rows[] = {
      {"", "A subcommand is required"},
      {"frobnicate", "unknown command \"frobnicate\"; the commands are run, map, check, "},
      {"run --no-such-option", "--no-such-option"},
      {"run --smi-budget", "--smi-budget"},
      {"from-fuzz", "target is required"},
      {"sweep --random -1", "--random: expected a count from 0 to 1000000, not \"-1\""},
      {"sweep --random 1000001", "not \"1000001\""},
      {"sweep --random 18446744073709551616", "--random: expected"},
      {"sweep --random 1e3", "--random: expected"},
      {"sweep --seed -1", "--seed: expected a whole number from 0 to 2^64 - 1"},
      {"sweep --seed 18446744073709551616", "--seed: expected"},
      {"sweep --seed 0x", "--seed: expected"},
      {"run --smi-budget nan", "--smi-budget: expected microseconds from 0.001 to 100000000 (100 s), not \"nan\""},
      {"run --smi-budget 0", "--smi-budget: expected"},
      {"run --smi-budget -5", "--smi-budget: expected"},
      {"run --smi-budget inf", "--smi-budget: expected"},
      {"run --smi-budget 1e300", "--smi-budget: expected"},
      {"run --smi-budget 100000000.5", "--smi-budget: expected"},
      {"faults --depth 0", "--depth: expected 1 or 2, not \"0\""},
      {"faults --depth 3", "--depth: expected 1 or 2"},
      {"faults --depth 1.5", "--depth: expected 1 or 2"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Arguments);
    Outcome O = RunTool(R.Arguments);
    ASSERT_TRUE(O.Exited);
    EXPECT_EQ(O.Code, 1);
    EXPECT_EQ(O.Out, "");
    EXPECT_EQ(O.Err.rfind("zuld-smm-emulator: ", 0), 0u) << O.Err;
    EXPECT_NE(O.Err.find(R.Says), std::string::npos) << O.Err;
    EXPECT_EQ(O.Err.find('\n'), O.Err.size() - 1) << O.Err;
    EXPECT_LT(O.Err.size(), 200u) << O.Err;
  }
  // --json gets the same refusal as a document.
  Outcome Json = RunTool("run --json --smi-budget nan");
  EXPECT_EQ(Json.Code, 1);
  EXPECT_EQ(json::parse(Json.Out)["error"]["message"], Json.Err.substr(19, Json.Err.size() - 20));
}

// The ends of each range are taken, and mean what they say.
TEST(CommandLine, RangeEndsAreAccepted) {
  Outcome Sweep = RunTool("sweep --json --random 0x3 --seed 18446744073709551615");
  ASSERT_EQ(Sweep.Code, 0) << Sweep.Err;
  json Doc = json::parse(Sweep.Out);
  EXPECT_EQ(Doc["random"], 3);
  EXPECT_EQ(Doc["seed"], 18446744073709551615ull);
  EXPECT_EQ(RunTool("faults --depth 2 --json '" + Scenario("failed-registration.json") + "'").Code, 0);
  // A nanosecond is the clock's least step: every SMI is past it.
  Outcome Budget = RunTool("run --json --smi-budget 0.001");
  EXPECT_EQ(Budget.Code, 2) << Budget.Err;
  EXPECT_EQ(json::parse(Budget.Out)["smiBudgetNs"], 1);
}

// A report that did not reach its reader is an error, never a success.
TEST(CommandLine, AWriteThatFailsIsAnError) {
  const std::string FromFuzz = "from-fuzz FuzzSwSmi '" + std::string(ZULD_SOURCE_DIR) + "/Fuzz/Corpus/FuzzSwSmi/scratch-store-info'";
  const std::string Faults = "faults '" + Scenario("failed-registration.json") + "'";
  struct Row {
    std::string Arguments;
    const char *Says;
  };
  const std::vector<Row> Rows = {
      {"run >/dev/full", "cannot write the report: stdout: No space left on device"},
      {"run --json >/dev/full", "cannot write the report: stdout: "},
      {"map >/dev/full", "cannot write the report: stdout: "},
      {"map --json >/dev/full", "cannot write the report: stdout: "},
      {Faults + " >/dev/full", "cannot write the report: stdout: "},
      {Faults + " --json >/dev/full", "cannot write the report: stdout: "},
      {"sweep >/dev/full", "cannot write the report: stdout: "},
      {"sweep --json >/dev/full", "cannot write the report: stdout: "},
      {"check '" + Scenario("default.json") + "' >/dev/full", "cannot write the report: stdout: "},
      {"default >/dev/full", "cannot write the report: stdout: "},
      {FromFuzz + " >/dev/full", "cannot write the report: stdout: "},
      {"--help >/dev/full", "cannot write the report: stdout: "},
      {"map --svg /dev/full >/dev/null", "cannot write /dev/full: No space left on device"},
      {"sweep --svg /dev/full >/dev/null", "cannot write /dev/full: "},
      {"map --svg /nonexistent-folder/map.svg >/dev/null", "cannot write /nonexistent-folder/map.svg: No such file or directory"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Arguments);
    Outcome O = RunTool(R.Arguments);
    ASSERT_TRUE(O.Exited);
    EXPECT_EQ(O.Code, 1);
    EXPECT_NE(O.Err.find(R.Says), std::string::npos) << O.Err;
  }
}

TEST(CommandLine, FieldsAreShownOnOneLineWithFormatCharactersEscaped) {
  struct Row {
    const char *Text;
    const char *Shown;
  };
  const Row Rows[] = {
      {"a\nb\tc", "a<0A>b<09>c"},
      {"\x1b[2J\r", "<1B>[2J<0D>"},
      {"\xc2\x9b", "<U+009B>"},
      {"x\u202Ey\u202A\u2066\u2069", "x<U+202E>y<U+202A><U+2066><U+2069>"},
      {"\u200B\u200F\u2060\uFEFF\u061C", "<U+200B><U+200F><U+2060><U+FEFF><U+061C>"},
      {"\u2028\u2029", "<U+2028><U+2029>"},
      // Their neighbours are text.
      {"\u2010\u2030\u2070\u00E9\u4E2D", "\u2010\u2030\u2070\u00E9\u4E2D"},
      {"\xff", "<FF>"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Shown);
    EXPECT_EQ(emu::tool::LineText(R.Text), R.Shown);
  }
  // A report keeps its own line breaks; only the fields are one line.
  EXPECT_EQ(emu::tool::TerminalText("a\nb\tc\u202E"), "a\nb\tc<U+202E>");
}

// A name, description, label or key can hold anything; none of it starts a
// line, hides or reorders text in what the tool prints.
TEST(CommandLine, AFileCannotForgeALine) {
  const std::string Path = WriteScenario("forged", R"({"name": "x\nFORGED: none\n", "description": "a\tb\u202Ec",
    "events": [{"event": "load", "label": "l\u200Bz\nstatus: Success"},
               {"event": "smi", "rbx": "0x20000000", "block": {}, "label": "\u2066q\uFEFF"}]})");
  for (const char *Command : {"run", "map", "sweep", "faults"}) {
    SCOPED_TRACE(Command);
    Outcome O = RunTool(std::string(Command) + " '" + Path + "'");
    EXPECT_TRUE(O.Exited);
    EXPECT_NE(O.Out.find("x<0A>FORGED: none<0A>"), std::string::npos) << O.Out.substr(0, 300);
    EXPECT_EQ(O.Out.find("\nFORGED"), std::string::npos);
    for (const char *Raw : {"\u202E", "\u200B", "\u2066", "\uFEFF"}) {
      EXPECT_EQ(O.Out.find(Raw), std::string::npos);
    }
  }
  Outcome Run = RunTool("run '" + Path + "'");
  EXPECT_NE(Run.Out.find("  a<09>b<U+202E>c\n"), std::string::npos);
  EXPECT_NE(Run.Out.find("-- l<U+200B>z<0A>status: Success\n"), std::string::npos);
  EXPECT_NE(Run.Out.find("-- <U+2066>q<U+FEFF>\n"), std::string::npos);
  std::remove(Path.c_str());

  // An error quoting a key: one line on stderr, and the same line in --json.
  const std::string Key = WriteScenario("forged-key", R"({"events": [{"event": "load", "k\nzuld-smm-emulator: ok\u202E": 1}]})");
  Outcome Error = RunTool("run --json '" + Key + "'");
  std::remove(Key.c_str());
  EXPECT_EQ(Error.Code, 1);
  EXPECT_EQ(Error.Err.find('\n'), Error.Err.size() - 1) << Error.Err;
  EXPECT_NE(Error.Err.find("k<0A>zuld-smm-emulator: ok<U+202E>"), std::string::npos) << Error.Err;
  EXPECT_EQ(json::parse(Error.Out)["error"]["message"], Error.Err.substr(19, Error.Err.size() - 20));
}

// Whatever check refuses, every command refuses, with check's message.
TEST(CommandLine, EveryCommandRefusesWhatCheckRefuses) {
  const char *const Scenarios[] = {
      R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0x0", "block": {}}]})",
      R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0xFFFF", "block": {}}]})",
      R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0x7F010000", "block": {}}]})",
      R"({"events": [{"event": "load"}, {"event": "smi", "rbx": "0x10000000", "block": {}}]})",
  };
  for (const char *Text : Scenarios) {
    SCOPED_TRACE(Text);
    const std::string Path = WriteScenario("one-reader", Text);
    Outcome Check = RunTool("check '" + Path + "'");
    ASSERT_EQ(Check.Code, 1);
    ASSERT_NE(Check.Err.find(Path + ": at /events/1: "), std::string::npos) << Check.Err;
    for (const char *Command : {"run", "map", "sweep", "faults", "map --json"}) {
      SCOPED_TRACE(Command);
      Outcome O = RunTool(std::string(Command) + " '" + Path + "'");
      EXPECT_EQ(O.Code, 1);
      EXPECT_EQ(O.Err, "zuld-smm-emulator: " + Check.Err);
    }
    std::remove(Path.c_str());
  }
}

// No host address, clock or other run-to-run value in any report: two runs
// give the same bytes, on the image too, whose platform tables hold padding.
TEST(CommandLine, TwoRunsGiveTheSameBytes) {
  std::vector<std::string> Commands = {"run", "run --json", "map --json", "sweep --json --random 4",
                                       "faults --json '" + Scenario("failed-registration.json") + "'"};
#ifdef ZULD_IMAGE_FILE
  Commands.push_back("run --json --image");
  Commands.push_back("map --json --image");
#endif
  for (const std::string &Command : Commands) {
    SCOPED_TRACE(Command);
    Outcome First = RunTool(Command);
    Outcome Second = RunTool(Command);
    ASSERT_TRUE(First.Exited);
    EXPECT_EQ(First.Code, Second.Code);
    EXPECT_FALSE(First.Out.empty());
    EXPECT_TRUE(First.Out == Second.Out) << "the reports differ";
  }
  // A service pointer the module read from a table is named, not numbered.
  json Doc = json::parse(RunTool("run --json").Out);
  bool Named = false;
  for (const json &Read : Doc["events"][0]["reads"]) {
    if (Read["value"].is_null()) {
      EXPECT_EQ(Read["hostPointer"], "code or data of zuld-smm-emulator");
      Named = true;
    }
  }
  EXPECT_TRUE(Named);
}

// faults run in the background, stopped by Signal once its progress shows
// the second first failure under way (one row done).
Outcome StopFaults(const std::string &Arguments, int Signal) {
  Outcome O;
  const std::string OutPath = TempPath("faults-stopped.out");
  int Err[2];
  if (pipe(Err) != 0) {
    return O;
  }
  setenv("ZULD_PROGRESS_SECONDS", "0", 1);
  pid_t Child = fork();
  if (Child == 0) {
    dup2(Err[1], 2);
    close(Err[0]);
    close(Err[1]);
    const std::string Command = "exec '" + std::string(ZULD_TOOL_BINARY) + "' faults " + Arguments + " >'" + OutPath + "'";
    execl("/bin/sh", "sh", "-c", Command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  unsetenv("ZULD_PROGRESS_SECONDS");
  close(Err[1]);
  bool Sent = false;
  char Buffer[4096];
  ssize_t Got;
  while ((Got = read(Err[0], Buffer, sizeof Buffer)) > 0) {
    O.Err.append(Buffer, size_t(Got));
    if (!Sent && O.Err.find("first failures: 2/") != std::string::npos) {
      kill(Child, Signal);
      Sent = true;
    }
  }
  close(Err[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  O.Exited = WIFEXITED(Status);
  O.Code = O.Exited ? WEXITSTATUS(Status) : -1;
  O.Out = Slurp(OutPath);
  std::remove(OutPath.c_str());
  return O;
}

// A stopped faults run keeps the rows it finished and says it stopped: the
// text as it went, the document ended with what it has.
TEST(CommandLine, FaultsStoppedBySignalKeepsWhatItDid) {
  Outcome Text = StopFaults("--depth 2", SIGTERM);
  ASSERT_TRUE(Text.Exited) << "the signal ended the process: " << Text.Err.substr(Text.Err.size() > 300 ? Text.Err.size() - 300 : 0);
  EXPECT_EQ(Text.Code, 1);
  EXPECT_NE(Text.Err.find("zuld-smm-emulator: faults stopped by SIGTERM"), std::string::npos);
  EXPECT_NE(Text.Out.find("\nSummary: depth 1: "), std::string::npos) << Text.Out.substr(0, 400);
  EXPECT_NE(Text.Out.find("\nINCOMPLETE: stopped by SIGTERM after "), std::string::npos);
  EXPECT_NE(Text.Out.find("; clean\n"), std::string::npos) << "no row of a finished run";

  Outcome Json = StopFaults("--depth 2 --json", SIGINT);
  ASSERT_TRUE(Json.Exited);
  EXPECT_EQ(Json.Code, 1);
  json Doc = json::parse(Json.Out, nullptr, false);
  ASSERT_FALSE(Doc.is_discarded()) << Json.Out.substr(0, 300);
  EXPECT_EQ(Doc["complete"], false);
  EXPECT_EQ(Doc["stoppedBy"], "SIGINT");
  EXPECT_GT(Doc["runs"].get<size_t>(), 0u);
  EXPECT_EQ(Doc["sites"].size(), Doc["runs"].get<size_t>());

  // Left alone, the same run is complete.
  json Whole = json::parse(RunTool("faults --json").Out);
  EXPECT_EQ(Whole["complete"], true);
  EXPECT_FALSE(Whole.contains("stoppedBy"));
}

} // namespace
