// The built tool run as a person runs it, through the shell: its exit
// status, stdout and stderr.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace emu::tool::test {

struct Outcome {
  bool Exited = false; // false: killed by a signal
  int Code = -1;
  std::string Out;
  std::string Err;
};

inline std::string Slurp(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::stringstream Buffer;
  Buffer << File.rdbuf();
  return Buffer.str();
}

inline std::string TempPath(const std::string &Name) {
  return (std::filesystem::temp_directory_path() / ("zuld-tool-" + std::to_string(getpid()) + "-" + Name)).string();
}

// An example scenario of the repository.
inline std::string Scenario(const std::string &Name) { return std::string(ZULD_SOURCE_DIR) + "/Scenarios/" + Name; }

inline Outcome RunTool(const std::string &Arguments) {
  std::string ErrPath = TempPath("stderr");
  std::string Command = std::string("'") + ZULD_TOOL_BINARY + "' " + Arguments + " 2>'" + ErrPath + "'";
  Outcome O;
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return O;
  }
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) != 0) {
    O.Out.append(Buffer, Got);
  }
  int Status = pclose(Pipe);
  O.Exited = WIFEXITED(Status);
  O.Code = O.Exited ? WEXITSTATUS(Status) : -1;
  O.Err = Slurp(ErrPath);
  std::remove(ErrPath.c_str());
  return O;
}

} // namespace emu::tool::test
