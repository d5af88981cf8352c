// The wall time of a whole process, start to exit, over many runs: what a
// user waits for one command.
//
//   ProcessTime RUNS PROGRAM [ARGS...]
//
// Prints "median_ms min_ms mean_ms"; the program's output goes to /dev/null.
// Exits 1 when a run fails, since a failing command is not worth timing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <numeric>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

double NowMs() {
  timespec T{};
  clock_gettime(CLOCK_MONOTONIC, &T);
  return double(T.tv_sec) * 1e3 + double(T.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  int Runs = std::max(1, std::atoi(argv[1]));
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> Ms;
  // One run first, unmeasured: the page cache, not the program, would be timed.
  for (int N = -1; N < Runs; ++N) {
    double Start = NowMs();
    pid_t Child = 0;
    if (posix_spawn(&Child, argv[2], &Actions, nullptr, argv + 2, environ) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    int Status = 0;
    if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
      std::fprintf(stderr, "%s did not exit with 0\n", argv[2]);
      return 1;
    }
    if (N >= 0) {
      Ms.push_back(NowMs() - Start);
    }
  }
  std::sort(Ms.begin(), Ms.end());
  std::printf("%.2f %.2f %.2f\n", Ms[Ms.size() / 2], Ms.front(), std::accumulate(Ms.begin(), Ms.end(), 0.0) / double(Ms.size()));
  return 0;
}
