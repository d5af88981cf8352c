// Progress of a long command on stderr: on a terminal one line redrawn in
// place once the work has run a second; elsewhere (a CI log, a file) a plain
// line every five seconds (ZULD_PROGRESS_SECONDS sets it).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace emu::tool {

class Progress {
public:
  explicit Progress(std::string What);
  ~Progress();
  void Update(size_t Done, size_t Total);
  void Finish();

private:
  std::string mWhat;
  std::chrono::steady_clock::time_point mStart;
  std::chrono::steady_clock::time_point mLast;
  std::chrono::steady_clock::duration mInterval = std::chrono::seconds(5);
  bool mTerminal = false;
  bool mShown = false;
};

} // namespace emu::tool
