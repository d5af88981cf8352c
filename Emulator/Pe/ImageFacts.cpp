#include "Pe/ImageFacts.h"

#include "Pe/CoffSymbols.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

extern char **environ;

namespace emu {

bool ReadWholeFile(const std::string &Path, std::string &Contents) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return false;
  }
  Contents.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return !In.bad();
}

bool RunAndCapture(const std::string &Program, const std::vector<std::string> &Args, std::string &Output, std::string &Why) {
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

ImageFacts GatherImageFacts(const PeImage &Image, const std::string &ImagePath, const std::string &MapPath, const std::string &Objdump,
                            std::string &Map) {
  ImageFacts Facts;
  Map.clear();
  if (MapPath.empty()) {
    // Without a map the image's own symbol table names the entry, if it
    // keeps one; with neither, AddressOfEntryPoint is all there is to check.
    std::string File;
    if (ReadWholeFile(ImagePath, File)) {
      auto Symbols = CoffSymbols(std::vector<uint8_t>(File.begin(), File.end()), Image);
      auto Entry = Symbols.find(kEntrySymbol);
      if (Entry != Symbols.end()) {
        Facts.EntrySymbolRva = Entry->second;
      } else if (!Symbols.empty()) {
        Facts.EntrySymbolWhy = "the image's symbol table names no _ModuleEntryPoint";
      }
    }
  } else if (!ReadWholeFile(MapPath, Map)) {
    Facts.EntrySymbolWhy = "cannot read link map " + MapPath;
  } else if (!(Facts.EntrySymbolRva = FindMapSymbol(Map, kEntrySymbol, Image))) {
    Facts.EntrySymbolWhy = "the link map names no _ModuleEntryPoint";
  }
  std::string Listing;
  if (!Objdump.empty() && RunAndCapture(Objdump, {"-d", "--no-show-raw-insn", ImagePath}, Listing, Facts.DisassemblyWhy)) {
    Facts.Disassembly = std::move(Listing);
  }
  return Facts;
}

} // namespace emu
