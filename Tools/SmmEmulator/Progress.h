// A progress line on the terminal for a command that runs longer than a
// second; nothing when stderr is not a terminal or the work ends sooner.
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
  bool mTerminal = false;
  bool mShown = false;
};

} // namespace emu::tool
