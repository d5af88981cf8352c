#include "Reports/Output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace emu::tool {

namespace {

std::string Reason(int Error) { return Error != 0 ? std::strerror(Error) : "the write failed"; }

} // namespace

bool WriteOut(std::string_view Text, std::string &Why) {
  errno = 0;
  // A stream that failed before stays failed; nothing after it is trusted.
  if (std::ferror(stdout) != 0) {
    Why = "stdout: an earlier write failed";
    return false;
  }
  size_t Put = Text.empty() ? 0 : std::fwrite(Text.data(), 1, Text.size(), stdout);
  if (Put != Text.size() || std::fflush(stdout) != 0) {
    Why = "stdout: " + Reason(errno);
    return false;
  }
  return true;
}

bool WriteWholeFile(const std::string &Path, std::string_view Text, std::string &Why) {
  errno = 0;
  std::FILE *File = std::fopen(Path.c_str(), "wb");
  if (File == nullptr) {
    Why = "cannot write " + Path + ": " + Reason(errno);
    return false;
  }
  size_t Put = Text.empty() ? 0 : std::fwrite(Text.data(), 1, Text.size(), File);
  bool Flushed = Put == Text.size() && std::fflush(File) == 0;
  int Error = errno;
  // close reports what a deferred write (a network file system) found.
  bool Closed = std::fclose(File) == 0;
  if (!Flushed || !Closed) {
    Why = "cannot write " + Path + ": " + Reason(Flushed ? errno : Error);
    return false;
  }
  return true;
}

} // namespace emu::tool
