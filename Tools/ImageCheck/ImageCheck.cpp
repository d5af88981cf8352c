// ZuldImageCheck: checks a linked firmware image against the rules an SMM
// image must meet, or prints its size by section.
//
//   ZuldImageCheck [--map FILE] [--objdump PROGRAM] [--expect-fail RULE,...] IMAGE
//   ZuldImageCheck --sizes IMAGE
//
// Exit status 0 when every rule holds (or, with --expect-fail, when exactly the
// listed rules fail), 1 when not, 2 for a usage or input error.
#include "ImageRules.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

extern char **environ;

namespace emu {
namespace {

constexpr std::string_view kFormatRule = "format";

bool ReadFile(const std::string &Path, std::string &Contents) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return false;
  }
  Contents.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return !In.bad();
}

// Runs Program with Args (no shell) and collects its standard output.
bool RunAndCapture(const std::string &Program, const std::vector<std::string> &Args, std::string &Output,
                   std::string &Why) {
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    Why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  posix_spawn_file_actions_addclose(&Actions, Pipe[1]);
  std::vector<char *> Argv;
  Argv.push_back(const_cast<char *>(Program.c_str()));
  for (const std::string &A : Args) {
    Argv.push_back(const_cast<char *>(A.c_str()));
  }
  Argv.push_back(nullptr);
  pid_t Child = 0;
  const int Spawned = posix_spawnp(&Child, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  close(Pipe[1]);
  if (Spawned != 0) {
    close(Pipe[0]);
    Why = "cannot run " + Program + ": " + std::strerror(Spawned);
    return false;
  }
  char Buffer[65536];
  ssize_t Got = 0;
  while ((Got = read(Pipe[0], Buffer, sizeof Buffer)) != 0) {
    if (Got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    Output.append(Buffer, static_cast<size_t>(Got));
  }
  close(Pipe[0]);
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(Status)) {
    Why = Program + " was killed by signal " + std::to_string(WTERMSIG(Status));
    return false;
  }
  if (WEXITSTATUS(Status) != 0) {
    Why = Program + " exited with status " + std::to_string(WEXITSTATUS(Status));
    return false;
  }
  return true;
}

std::set<std::string> SplitRules(const std::string &List) {
  std::set<std::string> Rules;
  std::stringstream In(List);
  std::string Item;
  while (std::getline(In, Item, ',')) {
    if (!Item.empty()) {
      Rules.insert(Item);
    }
  }
  return Rules;
}

std::string JoinRules(const std::set<std::string> &Rules) {
  std::string Text;
  for (const std::string &R : Rules) {
    Text += (Text.empty() ? "" : ",") + R;
  }
  return Text.empty() ? "none" : Text;
}

int Usage() {
  std::cerr << "usage: ZuldImageCheck [--map FILE] [--objdump PROGRAM] [--expect-fail RULE,...] IMAGE\n"
               "       ZuldImageCheck --sizes IMAGE\n"
               "rules: format";
  for (std::string_view R : ImageRuleNames()) {
    std::cerr << ' ' << R;
  }
  std::cerr << '\n';
  return 2;
}

int Main(int Argc, char **Argv) {
  std::string MapPath;
  std::string Objdump = "llvm-objdump";
  std::optional<std::set<std::string>> Expected;
  bool Sizes = false;
  std::string ImagePath;
  for (int I = 1; I < Argc; ++I) {
    const std::string_view Arg = Argv[I];
    if ((Arg == "--map" || Arg == "--objdump" || Arg == "--expect-fail") && I + 1 < Argc) {
      const std::string Value = Argv[++I];
      if (Arg == "--map") {
        MapPath = Value;
      } else if (Arg == "--objdump") {
        Objdump = Value;
      } else {
        Expected = SplitRules(Value);
      }
    } else if (Arg == "--sizes") {
      Sizes = true;
    } else if (!Arg.empty() && Arg[0] != '-' && ImagePath.empty()) {
      ImagePath = Arg;
    } else {
      return Usage();
    }
  }
  if (ImagePath.empty()) {
    return Usage();
  }
  if (Expected) {
    for (const std::string &R : *Expected) {
      const auto &Names = ImageRuleNames();
      if (R != kFormatRule && std::find(Names.begin(), Names.end(), R) == Names.end()) {
        std::cerr << "unknown rule " << R << '\n';
        return Usage();
      }
    }
  }

  std::string Contents;
  if (!ReadFile(ImagePath, Contents)) {
    std::cerr << ImagePath << ": cannot read\n";
    return 2;
  }
  std::vector<RuleFailure> Failures;
  std::string ParseError;
  std::optional<PeImage> Image =
      PeImage::Parse(std::vector<uint8_t>(Contents.begin(), Contents.end()), ParseError);
  if (!Image) {
    Failures.push_back({std::string(kFormatRule), ParseError});
  } else if (Sizes) {
    std::cout << ImagePath << ":\n" << DescribeSections(*Image);
    return 0;
  } else {
    ImageFacts Facts;
    if (MapPath.empty()) {
      Facts.EntrySymbolWhy = "no link map given (--map)";
    } else {
      std::string Map;
      if (!ReadFile(MapPath, Map)) {
        Facts.EntrySymbolWhy = "cannot read link map " + MapPath;
      } else if (!(Facts.EntrySymbolRva = FindMapSymbol(Map, kEntrySymbol, *Image))) {
        Facts.EntrySymbolWhy = "the link map names no _ModuleEntryPoint";
      }
    }
    std::string Listing;
    if (RunAndCapture(Objdump, {"-d", "--no-show-raw-insn", ImagePath}, Listing, Facts.DisassemblyWhy)) {
      Facts.Disassembly = std::move(Listing);
    }
    Failures = CheckImage(*Image, Facts);
  }

  std::set<std::string> Failed;
  for (const RuleFailure &F : Failures) {
    std::cout << "FAIL " << F.Rule << ": " << F.Found << '\n';
    Failed.insert(F.Rule);
  }
  if (!Expected) {
    if (Failed.empty()) {
      std::cout << ImagePath << ": all " << ImageRuleNames().size() << " rules hold\n";
    }
    return Failed.empty() ? 0 : 1;
  }
  if (Failed != *Expected) {
    std::cout << ImagePath << ": expected to break " << JoinRules(*Expected) << ", broke " << JoinRules(Failed)
              << '\n';
    return 1;
  }
  std::cout << ImagePath << ": broke exactly " << JoinRules(Failed) << ", as expected\n";
  return 0;
}

} // namespace
} // namespace emu

int main(int Argc, char **Argv) { return emu::Main(Argc, Argv); }
