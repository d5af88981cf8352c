#include "Progress.h"

#include <cstdio>
#include <unistd.h>

namespace emu::tool {

Progress::Progress(std::string What)
    : mWhat(std::move(What)), mStart(std::chrono::steady_clock::now()), mLast(mStart), mTerminal(isatty(2) != 0) {}

Progress::~Progress() { Finish(); }

void Progress::Update(size_t Done, size_t Total) {
  if (!mTerminal) {
    return;
  }
  auto Now = std::chrono::steady_clock::now();
  // A tenth of a second between lines keeps the terminal cheap.
  if (Now - mStart < std::chrono::seconds(1) || (mShown && Now - mLast < std::chrono::milliseconds(100))) {
    return;
  }
  mLast = Now;
  mShown = true;
  double Seconds = std::chrono::duration<double>(Now - mStart).count();
  std::fprintf(stderr, "\r%s: %zu/%zu, %.1f s ", mWhat.c_str(), Done, Total, Seconds);
  std::fflush(stderr);
}

void Progress::Finish() {
  if (mShown) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    mShown = false;
  }
}

} // namespace emu::tool
