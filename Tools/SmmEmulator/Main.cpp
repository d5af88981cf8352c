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

#include <CLI/CLI.hpp>

#include <fstream>
#include <optional>
#include <iostream>
#include <vector>

namespace {

using namespace emu::tool;

constexpr int kExitScenarioError = 1;
constexpr int kExitFindings = 2;

bool Load(const std::string &Path, Scenario &S, ScenarioError &Error) {
  if (Path.empty()) {
    return ParseScenario(DefaultScenarioText(), kDefaultScenarioSource, S, Error);
  }
  return LoadScenarioFile(Path, S, Error);
}

// A file name or a console transcript may hold any bytes; the document stays
// valid UTF-8 whatever they were.
std::string JsonText(const nlohmann::ordered_json &Doc) {
  return Doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int ReportError(const std::string &Text, bool Json, const ScenarioError *Where) {
  std::cerr << "zuld-smm-emulator: " << TerminalText(Text) << "\n";
  if (Json) {
    nlohmann::ordered_json Doc;
    Doc["formatVersion"] = kReportFormatVersion;
    Doc["error"] = {{"message", Text}};
    if (Where != nullptr) {
      Doc["error"]["file"] = Where->File;
      Doc["error"]["where"] = Where->Where;
      Doc["error"]["what"] = Where->Message;
    }
    std::cout << JsonText(Doc) << "\n";
  }
  return kExitScenarioError;
}

// --image takes an optional file; a scenario written right after it
// (run --image s.json) is the scenario, not the image.
emu::ModuleChoice ModuleFrom(CLI::App &Command, std::string &ImagePath, std::string &ScenarioPath, const std::string &MapPath) {
  if (Command.count("--image") == 0) {
    return emu::ModuleChoice::HostBuild();
  }
  if (ScenarioPath.empty() && ImagePath.size() > 5 && ImagePath.compare(ImagePath.size() - 5, 5, ".json") == 0) {
    ScenarioPath = ImagePath;
    ImagePath.clear();
  }
  return emu::ModuleChoice::ShippedImage(ImagePath, MapPath);
}

// --map FILE beside a command's --image: where the image's names come from
// when not from its own symbol table.
void AddMapOption(CLI::App &Command, CLI::Option *Image, std::string &MapPath) {
  Command.add_option("--map", MapPath, "The image's link map (lld-link /map), for function names; else the image's own symbol table")
      ->needs(Image);
}

bool WriteFile(const std::string &Path, const std::string &Text) {
  std::ofstream File(Path, std::ios::binary);
  File << Text;
  File.close();
  return !File.fail();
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
  double RunSmiBudgetUs = 0;
  CLI::App *Run = App.add_subcommand("run", "Run a scenario (the built-in default when no file is given) and print its report");
  Run->add_option("scenario", RunPath, "Scenario file (JSON); see docs/scenario-format.md");
  Run->add_flag("--json", RunJson, "Print the report as one JSON document");
  Run->add_flag("--trace", RunTrace, "Add every port and MMIO access, in order");
  Run->add_option("--smi-budget", RunSmiBudgetUs, "Report every SMI longer than this many microseconds on the virtual clock as a finding")
      ->check(CLI::PositiveNumber);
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
  unsigned FaultsDepth = 1;
  CLI::App *FaultsCmd =
      App.add_subcommand("faults", "Run the scenario once per platform-service call with that call failed, and check each run; "
                                   "exit 2 with findings");
  FaultsCmd->add_option("scenario", FaultsPath, "Scenario file (JSON); the built-in default when left out");
  FaultsCmd->add_flag("--json", FaultsJsonOut, "Print the call sites and findings as one JSON document");
  std::string FaultsLinkMap;
  AddMapOption(*FaultsCmd, FaultsCmd->add_option("--image", FaultsImage, "Run the shipped PE32+ image (this build's, or FILE)")->expected(0, 1), FaultsLinkMap);
  FaultsCmd->add_option("--depth", FaultsDepth, "2: after each failure, fail every call on the path that follows it in turn too")
      ->check(CLI::Range(1u, 2u));

  std::string SweepPath;
  std::string SweepSvgPath;
  std::string SweepImage;
  size_t SweepRandom = 0;
  uint64_t SweepSeed = 1;
  bool SweepJsonOut = false;
  CLI::App *SweepCmd =
      App.add_subcommand("sweep", "After ready-to-lock, raise SMI 0xE0 with EBX at every edge of the memory map +-64 "
                                  "bytes and at random values, and hold each verdict against the model; exit 2 on a mismatch");
  SweepCmd->add_option("scenario", SweepPath, "Scenario file (JSON); the built-in default when left out");
  SweepCmd->add_option("--random", SweepRandom, "Also this many seeded random RBX values");
  SweepCmd->add_option("--seed", SweepSeed, "Seed of the random values");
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
  FromFuzzCommand->add_option("input", FuzzInput, "The input file")->required()->check(CLI::ExistingFile);

  CLI11_PARSE(App, argc, argv);

  if (App.got_subcommand("default")) {
    std::cout << DefaultScenarioText();
    return 0;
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
      return ReportError(FuzzInput + ": cannot read the file", false, nullptr);
    }
    if (Input.size() > kMaxFuzzInput) {
      return ReportError(FuzzInput + ": too large: a fuzz input is at most 4 MiB (" + std::to_string(kMaxFuzzInput) + " bytes)", false,
                         nullptr);
    }
    std::string Name = FuzzInput.substr(FuzzInput.find_last_of('/') + 1);
    std::string Json;
    std::string Why;
    if (!ScenarioFromFuzzInput(FuzzTarget, Input, Name, Json, Why)) {
      return ReportError(FuzzInput + ": " + Why, false, nullptr);
    }
    std::cout << Json;
    return 0;
  }

  if (Check->parsed()) {
    int Status = 0;
    for (const std::string &Path : CheckPaths) {
      Scenario S;
      ScenarioError Error;
      std::string RunError;
      if (!LoadScenarioFile(Path, S, Error)) {
        std::cerr << TerminalText(Error.ToString()) << "\n";
        Status = kExitScenarioError;
      } else if (!CheckScenario(S, RunError)) {
        std::cerr << TerminalText(Path + ": " + RunError) << "\n";
        Status = kExitScenarioError;
      } else {
        std::cout << TerminalText(Path) << ": ok, " << S.Events.size() << " events\n";
      }
    }
    return Status;
  }

  if (FaultsCmd->parsed()) {
    emu::ModuleChoice Module = ModuleFrom(*FaultsCmd, FaultsImage, FaultsPath, FaultsLinkMap);
    Scenario S;
    ScenarioError Error;
    if (!Load(FaultsPath, S, Error)) {
      return ReportError(Error.ToString(), FaultsJsonOut, &Error);
    }
    FaultsReport Report;
    std::string RunError;
    if (!RunFaults(S, Module, Report, RunError, FaultsDepth)) {
      return ReportError(S.Source + ": " + RunError, FaultsJsonOut, nullptr);
    }
    std::cout << (FaultsJsonOut ? JsonText(FaultsJson(Report)) + "\n" : TerminalText(FaultsText(Report)));
    return Report.Findings() == 0 ? 0 : kExitFindings;
  }

  if (SweepCmd->parsed()) {
    SweepOptions Options;
    Options.Module = ModuleFrom(*SweepCmd, SweepImage, SweepPath, SweepLinkMap);
    Options.Random = SweepRandom;
    Options.Seed = SweepSeed;
    Scenario S;
    ScenarioError Error;
    if (!Load(SweepPath, S, Error)) {
      return ReportError(Error.ToString(), SweepJsonOut, &Error);
    }
    SweepReport Report;
    std::string RunError;
    if (!RunSweep(S, Options, Report, RunError)) {
      return ReportError(S.Source + ": " + RunError, SweepJsonOut, nullptr);
    }
    std::cout << (SweepJsonOut ? JsonText(SweepJson(Report)) + "\n" : TerminalText(SweepText(Report)));
    if (!SweepSvgPath.empty() && !WriteFile(SweepSvgPath, SweepSvg(Report))) {
      return ReportError("cannot write " + SweepSvgPath, false, nullptr);
    }
    return Report.Mismatches.empty() ? 0 : kExitFindings;
  }

  if (Map->parsed()) {
    emu::ModuleChoice Module = ModuleFrom(*Map, MapImage, MapPath, MapLinkMap);
    Scenario S;
    ScenarioError Error;
    if (!Load(MapPath, S, Error)) {
      return ReportError(Error.ToString(), MapJson, &Error);
    }
    MemoryMap Picture = BuildMemoryMap(S, MachineRam(), RegisterWindowSize());
    std::string RunError;
    if (!MarkModuleVerdicts(S, Module, Picture, RunError)) {
      return ReportError(S.Source + ": " + RunError, MapJson, nullptr);
    }
    std::string ModuleText;
    if (Module.Image) {
      std::string Why;
      std::optional<emu::ModuleIdentity> Placed = PlaceModule(S, Module, Why);
      if (!Placed) {
        return ReportError(S.Source + ": " + Why, MapJson, nullptr);
      }
      ModuleText = "image " + Placed->Path + ", sha256 " + Placed->Sha256 + ", loaded at SMRAM " + Hex(Placed->Base) + "-" +
                   Hex(Placed->Base + Placed->Size - 1);
      Picture.Title += " (" + ModuleText + ")";
    }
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
      std::cout << JsonText(Doc) << "\n";
    } else {
      std::string Text = MapText(Picture);
      if (!Picture.Findings.empty()) {
        Text += "\nFindings\n";
        for (const Finding &F : Picture.Findings) {
          Text += "  " + F.Class + ": " + F.Text + "\n";
        }
      }
      std::cout << TerminalText(Text);
    }
    if (!SvgPath.empty() && !WriteFile(SvgPath, MapSvg(Picture))) {
      return ReportError("cannot write " + SvgPath, false, nullptr);
    }
    return Picture.Findings.empty() ? 0 : kExitFindings;
  }

  RunOptions Options;
  Options.Module = ModuleFrom(*Run, RunImage, RunPath, RunLinkMap);
  Scenario S;
  ScenarioError Error;
  if (!Load(RunPath, S, Error)) {
    return ReportError(Error.ToString(), RunJson, &Error);
  }
  Options.Trace = RunTrace;
  if (RunSmiBudgetUs > 0) {
    Options.SmiBudgetNs = uint64_t(RunSmiBudgetUs * 1000.0);
  }
  RunResult Result;
  std::string RunError;
  if (!RunScenario(S, Options, Result, RunError)) {
    return ReportError(S.Source + ": " + RunError, RunJson, nullptr);
  }
  if (RunJson) {
    std::cout << JsonText(JsonReport(Result)) << "\n";
  } else {
    std::cout << TerminalText(TextReport(Result));
  }
  return Result.Findings.empty() ? 0 : kExitFindings;
}
