#include "Reports/Progress.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace emu::tool {

Progress::Progress(std::string What)
    : mWhat(std::move(What)), mStart(std::chrono::steady_clock::now()), mLast(mStart), mTerminal(isatty(2) != 0) {
  // ZULD_PROGRESS_SECONDS sets the interval of the plain lines (0: every step).
  if (const char *Set = std::getenv("ZULD_PROGRESS_SECONDS"); Set != nullptr && *Set != '\0') {
    mInterval = std::chrono::milliseconds(long(std::strtod(Set, nullptr) * 1000));
  }
}

Progress::~Progress() { Finish(); }

void Progress::Update(size_t Done, size_t Total) {
  auto Now = std::chrono::steady_clock::now();
  double Seconds = std::chrono::duration<double>(Now - mStart).count();
  if (!mTerminal) {
    // A log (CI, a file) gets a plain line every few seconds, so a long
    // run is seen to be alive and how far it got.
    if (Now - mLast < mInterval) {
      return;
    }
    mLast = Now;
    std::fprintf(stderr, "%s: %zu/%zu, %.0f s\n", mWhat.c_str(), Done, Total, Seconds);
    std::fflush(stderr);
    return;
  }
  // A tenth of a second between lines keeps the terminal cheap.
  if (Now - mStart < std::chrono::seconds(1) || (mShown && Now - mLast < std::chrono::milliseconds(100))) {
    return;
  }
  mLast = Now;
  mShown = true;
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
