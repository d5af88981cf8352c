// zuld-smm-emulator: runs the SMM module on an emulated server and shows what
// it did, as a serial terminal and a bus analyser would.
#include "Scenario/DefaultScenario.h"
#include "Commands/Faults.h"
#include "Scenario/FromFuzz.h"
#include "Scenario/JsonNode.h"
#include "Commands/MemoryMap.h"
#include "Reports/Reports.h"
#include "Player/Runner.h"
#include "Scenario/ScenarioParser.h"
#include "Commands/Sweep.h"

#include "Image/ImageLoader.h"
#include "Reports/Output.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

using namespace emu::tool;

// Returned for every failure that goes through ReportError, so also for a run that could not start
// or a picture that could not be written, not just for a bad scenario.
constexpr int kExitScenarioError = 1;
// Used by faults and sweep when they ran to their end and found something. The run command does
// not use it: its findings show in the report alone.
constexpr int kExitFindings = 2;

// Why a command could not run, and, when it says, which file and where.
struct Failure {
  std::string Message;
  std::string File; // empty: no file is to blame
  std::string Where;
  std::string What;
};

Failure FromScenarioError(const ScenarioError &E) { return {E.ToString(), E.File, E.Where, E.Message}; }

// A command's error after the scenario was read: the machine's refusal
// ("at /events/1: ...") is located in the scenario; a module that cannot be
// loaded is the image's fault, not the scenario's.
Failure FromRunError(const Scenario &S, const emu::ModuleChoice &Module, const std::string &RunError) {
  const std::string kModule = "the module cannot be loaded: ";
  if (RunError.rfind(kModule, 0) == 0) {
    Failure F{RunError, "", "", RunError.substr(kModule.size())};
    if (Module.Image) {
      F.File = Module.ImagePath.empty() ? emu::LoadedImage::DefaultPath() : Module.ImagePath;
    }
    return F;
  }
  Failure F{S.Source + ": " + RunError, S.Source, "", RunError};
  if (RunError.rfind("at /", 0) == 0 && RunError.find(": ") != std::string::npos) {
    F.Where = RunError.substr(3, RunError.find(": ") - 3);
    F.What = RunError.substr(RunError.find(": ") + 2);
  }
  return F;
}

// A file name or a console transcript may hold any bytes; the document stays
// valid UTF-8 whatever they were.
std::string JsonText(const nlohmann::ordered_json &Doc) {
  return Doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// An error is one line on stderr, and with --json the same line in a
// document on stdout.
int ReportError(const Failure &F, bool Json) {
  const std::string Line = LineText(F.Message);
  std::fprintf(stderr, "zuld-smm-emulator: %s\n", Line.c_str());
  if (Json) {
    nlohmann::ordered_json Doc;
    Doc["formatVersion"] = kReportFormatVersion;
    Doc["error"] = {{"message", Line}};
    if (!F.File.empty()) {
      Doc["error"]["file"] = F.File;
      Doc["error"]["where"] = F.Where;
      Doc["error"]["what"] = F.What;
    }
    std::string Why;
    if (!WriteOut(JsonText(Doc), Why)) {
      std::fprintf(stderr, "zuld-smm-emulator: cannot write the report: %s\n", Why.c_str());
    }
  }
  return kExitScenarioError;
}

int ReportError(const std::string &Text, bool Json) { return ReportError(Failure{Text, "", "", ""}, Json); }

// Writes a command's output; a report that did not reach its reader in full
// is an error, never a success.
bool Emit(const std::string &Text) {
  std::string Why;
  if (WriteOut(Text, Why)) {
    return true;
  }
  ReportError("cannot write the report: " + Why, false);
  return false;
}

// Every command reads a scenario as check does and refuses what it refuses,
// with the same message.
bool Load(const std::string &Path, const emu::ModuleChoice &Module, Scenario &S, Failure &F) {
  ScenarioError Error;
  bool Read = Path.empty() ? ParseScenario(DefaultScenarioText(), kDefaultScenarioSource, S, Error) : LoadScenarioFile(Path, S, Error);
  if (!Read) {
    F = FromScenarioError(Error);
    return false;
  }
  std::string RunError;
  if (!CheckScenario(S, RunError)) {
    F = FromRunError(S, Module, RunError);
    return false;
  }
  return true;
}

// --image takes an optional file; a scenario written right after it
// (run --image s.json) is the scenario, not the image.
emu::ModuleChoice ModuleFrom(CLI::App &Command, std::string &ImagePath, std::string &ScenarioPath, const std::string &MapPath) {
  // Asks whether the option was given and not whether ImagePath is empty, because --image alone
  // leaves the path empty and still means the shipped image.
  if (Command.count("--image") == 0) {
    return emu::ModuleChoice::HostBuild();
  }
  // The length test comes first, since size() - 5 would wrap on a shorter name. "s.json" has six
  // characters and is taken as the scenario, while a bare ".json" stays the image. If a scenario
  // was already named, the path stays the image whatever its ending. After the move ImagePath is
  // empty, just as with --image alone.
  if (ScenarioPath.empty() && ImagePath.size() > 5 && ImagePath.compare(ImagePath.size() - 5, 5, ".json") == 0) {
    ScenarioPath = ImagePath;
    ImagePath.clear();
  }
  return emu::ModuleChoice::ShippedImage(ImagePath, MapPath);
}

// --map FILE beside a command's --image: where the image's names come from
// when not from its own symbol table.
void AddMapOption(CLI::App &Command, CLI::Option *Image, std::string &MapPath) {
  // needs() makes the parser refuse --map without --image. The option keeps a reference to MapPath
  // and fills it during parsing, so the variable must live until then.
  Command.add_option("--map", MapPath, "The image's link map (lld-link /map), for function names; else the image's own symbol table")
      ->needs(Image);
}

// The value as the message quotes it: short, and one line whatever it held.
std::string Quoted(const std::string &Text) { return "\"" + LineText(Text.size() > 40 ? Text.substr(0, 40) + "..." : Text) + "\""; }

// A whole number in decimal or 0x hexadecimal, nothing before or after it.
std::optional<uint64_t> WholeNumber(const std::string &Text) {
  bool Hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const char *First = Text.data() + (Hex ? 2 : 0);
  const char *Last = Text.data() + Text.size();
  uint64_t Value = 0;
  auto [End, Error] = std::from_chars(First, Last, Value, Hex ? 16 : 10);
  if (First == Last || Error != std::errc() || End != Last) {
    return std::nullopt;
  }
  return Value;
}

// Options are ranged here rather than by the parser, so that each refusal is
// one line a person would write: no type names, no largest double in full.
bool RangedCount(const char *Option, const std::string &Text, uint64_t Min, uint64_t Max, const char *What, uint64_t &Out,
                 std::string &Why) {
  std::optional<uint64_t> Value = WholeNumber(Text);
  if (!Value || *Value < Min || *Value > Max) {
    Why = std::string(Option) + ": expected " + What + ", not " + Quoted(Text);
    return false;
  }
  Out = *Value;
  return true;
}

// The largest --random: each value is an SMI and a row of the report.
constexpr uint64_t kMaxRandom = 1000000;
// The longest --smi-budget, in microseconds: past the watchdog's 10 s, so
// any budget a hang would not end first.
constexpr double kMaxSmiBudgetUs = 100e6;

bool SmiBudget(const std::string &Text, uint64_t &Ns, std::string &Why) {
  double Us = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Us);
  // At least a nanosecond: the virtual clock counts no finer.
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size() || !std::isfinite(Us) || Us < 0.001 ||
      Us > kMaxSmiBudgetUs) {
    Why = "--smi-budget: expected microseconds from 0.001 to 100000000 (100 s), not " + Quoted(Text);
    return false;
  }
  Ns = uint64_t(Us * 1000.0);
  return true;
}

volatile std::sig_atomic_t gStop = 0;

// The first SIGINT or SIGTERM ends a long command after the run in progress,
// with what it has; a second one ends the process at once.
extern "C" void OnStop(int Signal) {
  gStop = Signal;
  std::signal(Signal, SIG_DFL);
}

} // namespace

int main(int argc, char **argv) {
  CLI::App App{"Runs the ZuldMovraSmm SMM module on an emulated x86-64 server and reports what it did:\n"
               "each event's status, the request blocks, the variable store, both serial consoles."};
  App.require_subcommand(1);
  App.set_help_all_flag("--help-all", "Help for every subcommand");
  App.set_version_flag("--version", std::string("zuld-smm-emulator ") + ZULD_VERSION + " (scenario format " +
                                        std::to_string(kScenarioFormatVersion) + ", report format " +
                                        std::to_string(kReportFormatVersion) + ")");

  std::string RunPath;
  bool RunJson = false;
  bool RunTrace = false;
  std::string RunSmiBudget;
  CLI::App *Run = App.add_subcommand("run", "Run a scenario (the built-in default when no file is given) and print its report");
  Run->add_option("scenario", RunPath, "Scenario file (JSON); see docs/scenario-format.md");
  Run->add_flag("--json", RunJson, "Print the report as one JSON document");
  Run->add_flag("--trace", RunTrace, "Add every port and MMIO access, in order");
  Run->add_option("--smi-budget", RunSmiBudget,
                  "Report every SMI longer than this many microseconds (0.001 to 100000000) on the virtual clock as a finding")
      ->option_text("MICROSECONDS");
  std::string RunImage;
  std::string RunLinkMap;
  AddMapOption(*Run, Run->add_option("--image", RunImage, "Run the shipped PE32+ image instead of the host build: the one this build made, or FILE")
      ->expected(0, 1), RunLinkMap);

  std::string MapPath;
  std::string SvgPath;
  bool MapJson = false;
  CLI::App *Map =
      App.add_subcommand("map", "Draw the scenario's physical memory and mark the request blocks the module refuses after ready-to-lock");
  Map->add_option("scenario", MapPath, "Scenario file (JSON); the built-in default when left out");
  Map->add_option("--svg", SvgPath, "Also write the picture as an SVG file");
  Map->add_flag("--json", MapJson, "Print the regions as JSON instead of the text picture");
  std::string MapImage;
  std::string MapLinkMap;
  AddMapOption(*Map, Map->add_option("--image", MapImage, "Load the shipped PE32+ image (this build's, or FILE) and say where it lies in SMRAM")
      ->expected(0, 1), MapLinkMap);

  std::vector<std::string> CheckPaths;
  CLI::App *Check = App.add_subcommand("check", "Read scenario files and report any error without running them");
  Check->add_option("scenarios", CheckPaths, "Scenario files (JSON)")->required();

  std::string FaultsPath;
  bool FaultsJsonOut = false;
  std::string FaultsImage;
  std::string FaultsDepth = "1";
  CLI::App *FaultsCmd =
      App.add_subcommand("faults", "Run the scenario once per platform-service call with that call failed, and check each run; "
                                   "exit 2 with findings");
  FaultsCmd->add_option("scenario", FaultsPath, "Scenario file (JSON); the built-in default when left out");
  FaultsCmd->add_flag("--json", FaultsJsonOut, "Print the call sites and findings as one JSON document");
  std::string FaultsLinkMap;
  AddMapOption(*FaultsCmd, FaultsCmd->add_option("--image", FaultsImage, "Run the shipped PE32+ image (this build's, or FILE)")->expected(0, 1), FaultsLinkMap);
  FaultsCmd->add_option("--depth", FaultsDepth, "2: after each failure, fail every call on the path that follows it in turn too")
      ->option_text("1|2");

  std::string SweepPath;
  std::string SweepSvgPath;
  std::string SweepImage;
  std::string SweepRandom = "0";
  std::string SweepSeed = "1";
  bool SweepJsonOut = false;
  CLI::App *SweepCmd =
      App.add_subcommand("sweep", "After ready-to-lock, raise SMI 0xE0 with EBX at every edge of the memory map +-64 "
                                  "bytes and at random values, and hold each verdict against the model; exit 2 on a mismatch");
  SweepCmd->add_option("scenario", SweepPath, "Scenario file (JSON); the built-in default when left out");
  SweepCmd->add_option("--random", SweepRandom, "Also this many seeded random RBX values (0 to 1000000)")->option_text("N");
  SweepCmd->add_option("--seed", SweepSeed, "Seed of the random values (0 to 2^64-1, decimal or 0x hex)")->option_text("S");
  SweepCmd->add_option("--svg", SweepSvgPath, "Write accepted and refused bands along the address axis as an SVG file");
  SweepCmd->add_flag("--json", SweepJsonOut, "Print the values, their verdicts and the mismatches as one JSON document");
  std::string SweepLinkMap;
  AddMapOption(*SweepCmd, SweepCmd->add_option("--image", SweepImage, "Run the shipped PE32+ image (this build's, or FILE)")->expected(0, 1), SweepLinkMap);

  App.add_subcommand("default", "Print the built-in default scenario, a starting point for your own");

  std::string FuzzTarget;
  std::string FuzzInput;
  CLI::App *FromFuzzCommand =
      App.add_subcommand("from-fuzz", "Print the scenario that replays one fuzz input (a corpus entry or a finding) on the emulator");
  FromFuzzCommand->add_option("target", FuzzTarget, "The fuzz target: FuzzSwSmi, FuzzPlatformTables or FuzzBufferCheck")->required();
  FromFuzzCommand->add_option("input", FuzzInput, "The input file")->required();

  // A reader gone (a closed pipe) is a failed write, reported, not a signal
  // that ends the process unheard.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &E) {
    if (E.get_exit_code() == 0) {
      // --help, --help-all, --version: their text is output like any other.
      std::ostringstream Out;
      std::ostringstream Err;
      App.exit(E, Out, Err);
      return Emit(Out.str()) ? 0 : kExitScenarioError;
    }
    // Every usage error is exit 1 and one line.
    std::string Text = E.what();
    Text = Text.substr(0, Text.find('\n'));
    // The library takes a mistyped command for a stray argument and asks
    // for a command: name the one it did not know.
    if (argc > 1 && argv[1][0] != '-') {
      std::string Names;
      bool Known = false;
      for (CLI::App *Sub : App.get_subcommands([](CLI::App *) { return true; })) {
        Known = Known || Sub->check_name(argv[1]);
        Names += (Names.empty() ? "" : ", ") + Sub->get_name();
      }
      if (!Known) {
        Text = "unknown command " + Quoted(argv[1]) + "; the commands are " + Names;
      }
    }
    return ReportError(Text + " (see --help)", false);
  }

  if (App.got_subcommand("default")) {
    return Emit(DefaultScenarioText()) ? 0 : kExitScenarioError;
  }

  if (FromFuzzCommand->parsed()) {
    // Bounded as a scenario file is: a device or pipe that never ends is
    // read no further than one byte past the bound.
    constexpr size_t kMaxFuzzInput = size_t(4) << 20;
    std::ifstream File(FuzzInput, std::ios::binary);
    std::vector<uint8_t> Input;
    char Chunk[1 << 16];
    while (File && Input.size() <= kMaxFuzzInput && File.read(Chunk, sizeof(Chunk)).gcount() > 0) {
      Input.insert(Input.end(), Chunk, Chunk + File.gcount());
    }
    if (File.bad() || !File.is_open()) {
      return ReportError(FuzzInput + ": cannot read the file", false);
    }
    if (Input.size() > kMaxFuzzInput) {
      return ReportError(FuzzInput + ": too large: a fuzz input is at most 4 MiB (" + std::to_string(kMaxFuzzInput) + " bytes)", false);
    }
    std::string Name = FuzzInput.substr(FuzzInput.find_last_of('/') + 1);
    std::string Json;
    std::string Why;
    if (!ScenarioFromFuzzInput(FuzzTarget, Input, Name, Json, Why)) {
      return ReportError(FuzzInput + ": " + Why, false);
    }
    return Emit(Json) ? 0 : kExitScenarioError;
  }

  if (Check->parsed()) {
    int Status = 0;
    std::string Out;
    for (const std::string &Path : CheckPaths) {
      Scenario S;
      Failure F;
      if (!Load(Path, emu::ModuleChoice::HostBuild(), S, F)) {
        std::fprintf(stderr, "%s\n", LineText(F.Message).c_str());
        Status = kExitScenarioError;
      } else {
        Out += LineText(Path) + ": ok, " + std::to_string(S.Events.size()) + " events\n";
      }
    }
    return Emit(Out) ? Status : kExitScenarioError;
  }

  if (FaultsCmd->parsed()) {
    uint64_t Depth = 1;
    std::string Why;
    if (!RangedCount("--depth", FaultsDepth, 1, 2, "1 or 2", Depth, Why)) {
      return ReportError(Why, FaultsJsonOut);
    }
    emu::ModuleChoice Module = ModuleFrom(*FaultsCmd, FaultsImage, FaultsPath, FaultsLinkMap);
    Scenario S;
    Failure F;
    if (!Load(FaultsPath, Module, S, F)) {
      return ReportError(F, FaultsJsonOut);
    }
    // The text goes out a row at a time, so a run ended early, or killed,
    // keeps every row it finished; the document is whole or not at all, so
    // it waits for the end (a signal ends it early, marked so).
    FaultsWatch Watch;
    Watch.Stop = &gStop;
    if (!FaultsJsonOut) {
      Watch.OnRows = [](const FaultsReport &R, size_t From, std::string &Error) {
        std::string Text = From == 0 && R.Runs.empty() ? FaultsTextHead(R) : FaultsTextRows(R, From, R.Runs.size());
        return WriteOut(TerminalText(Text), Error);
      };
    }
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    FaultsReport Report;
    std::string RunError;
    if (!RunFaults(S, Module, Report, RunError, unsigned(Depth), &Watch)) {
      if (RunError.rfind("stdout: ", 0) == 0) {
        return ReportError("cannot write the report: " + RunError, false);
      }
      return ReportError(FromRunError(S, Module, RunError), FaultsJsonOut);
    }
    if (!Emit(FaultsJsonOut ? JsonText(FaultsJson(Report)) : TerminalText(FaultsTextTail(Report)))) {
      return kExitScenarioError;
    }
    if (!Report.StoppedBy.empty()) {
      std::fprintf(stderr, "zuld-smm-emulator: faults stopped by %s: the report holds the runs that finished\n", Report.StoppedBy.c_str());
      return Report.Findings() == 0 ? kExitScenarioError : kExitFindings;
    }
    return Report.Findings() == 0 ? 0 : kExitFindings;
  }

  if (SweepCmd->parsed()) {
    SweepOptions Options;
    uint64_t Random = 0;
    std::string Why;
    if (!RangedCount("--random", SweepRandom, 0, kMaxRandom, "a count from 0 to 1000000", Random, Why) ||
        !RangedCount("--seed", SweepSeed, 0, UINT64_MAX, "a whole number from 0 to 2^64 - 1 (decimal, or hex after 0x)", Options.Seed, Why)) {
      return ReportError(Why, SweepJsonOut);
    }
    Options.Random = size_t(Random);
    Options.Module = ModuleFrom(*SweepCmd, SweepImage, SweepPath, SweepLinkMap);
    Scenario S;
    Failure F;
    if (!Load(SweepPath, Options.Module, S, F)) {
      return ReportError(F, SweepJsonOut);
    }
    SweepReport Report;
    std::string RunError;
    if (!RunSweep(S, Options, Report, RunError)) {
      return ReportError(FromRunError(S, Options.Module, RunError), SweepJsonOut);
    }
    if (!Emit(SweepJsonOut ? JsonText(SweepJson(Report)) : TerminalText(SweepText(Report)))) {
      return kExitScenarioError;
    }
    if (!SweepSvgPath.empty() && !WriteWholeFile(SweepSvgPath, SweepSvg(Report), Why)) {
      return ReportError(Why, false);
    }
    return Report.Mismatches.empty() ? 0 : kExitFindings;
  }

  if (Map->parsed()) {
    emu::ModuleChoice Module = ModuleFrom(*Map, MapImage, MapPath, MapLinkMap);
    Scenario S;
    Failure F;
    if (!Load(MapPath, Module, S, F)) {
      return ReportError(F, MapJson);
    }
    MemoryMap Picture = BuildMemoryMap(S, MachineRam(), RegisterWindowSize());
    std::string RunError;
    if (!MarkModuleVerdicts(S, Module, Picture, RunError)) {
      return ReportError(FromRunError(S, Module, RunError), MapJson);
    }
    std::string ModuleText;
    if (Module.Image) {
      std::string Why;
      std::optional<emu::ModuleIdentity> Placed = PlaceModule(S, Module, Why);
      if (!Placed) {
        return ReportError(FromRunError(S, Module, Why), MapJson);
      }
      ModuleText = "image " + Placed->Path + ", sha256 " + Placed->Sha256 + ", loaded at SMRAM " + Hex(Placed->Base) + "-" +
                   Hex(Placed->Base + Placed->Size - 1);
      Picture.Title += " (" + ModuleText + ")";
    }
    std::string Out;
    if (MapJson) {
      nlohmann::ordered_json Doc;
      Doc["formatVersion"] = kReportFormatVersion;
      Doc["title"] = Picture.Title;
      Doc["addressLimit"] = Hex(Picture.AddressLimit);
      if (!ModuleText.empty()) {
        Doc["module"] = ModuleText;
      }
      Doc["regions"] = nlohmann::ordered_json::array();
      for (const MapRegion &R : Picture.Regions) {
        nlohmann::ordered_json J = {
            {"kind", RegionKindName(R.Kind)}, {"name", R.Name}, {"start", Hex(R.Start)}, {"size", Hex(R.Size)}, {"detail", R.Detail}};
        if (R.Kind == RegionKind::Block) {
          J["refusedAfterReadyToLock"] = R.Refused;
          J["reason"] = R.Reason;
          J["phases"] = nlohmann::ordered_json::array();
          for (size_t P = 0; P < kMapPhases; ++P) {
            const PhaseVerdict &V = R.Phases[P];
            J["phases"].push_back({{"phase", MapPhaseName(MapPhase(P))}, {"asked", V.Known}, {"refused", V.Refused}, {"reason", V.Reason}});
          }
        }
        Doc["regions"].push_back(J);
      }
      Doc["findings"] = FindingsJson(Picture.Findings);
      Out = JsonText(Doc);
    } else {
      std::string Text = MapText(Picture);
      if (!Picture.Findings.empty()) {
        Text += "\nFindings\n";
        for (const Finding &Found : Picture.Findings) {
          Text += "  " + Found.Class + ": " + LineText(Found.Text) + "\n";
        }
      }
      Out = TerminalText(Text);
    }
    if (!Emit(Out)) {
      return kExitScenarioError;
    }
    std::string Why;
    if (!SvgPath.empty() && !WriteWholeFile(SvgPath, MapSvg(Picture), Why)) {
      return ReportError(Why, false);
    }
    return Picture.Findings.empty() ? 0 : kExitFindings;
  }

  RunOptions Options;
  Options.Module = ModuleFrom(*Run, RunImage, RunPath, RunLinkMap);
  std::string Why;
  if (Run->count("--smi-budget") != 0) {
    uint64_t BudgetNs = 0;
    if (!SmiBudget(RunSmiBudget, BudgetNs, Why)) {
      return ReportError(Why, RunJson);
    }
    Options.SmiBudgetNs = BudgetNs;
  }
  Scenario S;
  Failure F;
  if (!Load(RunPath, Options.Module, S, F)) {
    return ReportError(F, RunJson);
  }
  Options.Trace = RunTrace;
  RunResult Result;
  std::string RunError;
  if (!RunScenario(S, Options, Result, RunError)) {
    return ReportError(FromRunError(S, Options.Module, RunError), RunJson);
  }
  if (!Emit(RunJson ? JsonText(JsonReport(Result)) : TerminalText(TextReport(Result)))) {
    return kExitScenarioError;
  }
  return Result.Findings.empty() ? 0 : kExitFindings;
}
