// Runs a command and prints, after its own output, one line with its wall
// time, CPU time and peak resident memory, so scripts/bench.sh measures a
// reference program the way our benchmark programs measure themselves:
//   measure_run COMMAND [ARG...]
//   → wall_s X cpu_s X peak_rss_kib X status N     (on standard error)
// The line goes to standard error, after the command's, so that a command's
// standard output can be kept apart. The exit status is the command's.
// The CPU time counts the whole process tree, helpers the command leaves
// behind included (mtr never waits for one of its own): they come to us as
// to a subreaper and are waited for before the line is printed, so a command
// that leaves a process running for good keeps measure_run waiting too. The
// wall time ends with the command. SIGTERM, SIGINT and SIGHUP are passed on
// to the command, so that one that runs until told (the monitor, a prober)
// is ended by signalling measure_run and still measured.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t GChild = 0;
volatile sig_atomic_t GEarly = 0;  // a signal that came before the command existed

void PassOn(int ASignal) {
  if (GChild > 0)
    kill(static_cast<pid_t>(GChild), ASignal);
  else
    GEarly = ASignal;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: measure_run COMMAND [ARG...]\n");
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "measure_run: prctl: %s\n", std::strerror(errno));
    return 2;
  }
  struct sigaction passOn {};
  passOn.sa_handler = PassOn;
  sigemptyset(&passOn.sa_mask);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &passOn, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "measure_run: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "measure_run: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  GChild = child;
  if (GEarly != 0) kill(child, GEarly);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "measure_run: waitpid: %s\n", std::strerror(errno));
      return 2;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The orphans, now ours; then every process of the tree has been waited for.
  while (wait(nullptr) >= 0 || errno == EINTR) {
  }
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fflush(stdout);
  std::fprintf(stderr, "wall_s %.3f cpu_s %.6f peak_rss_kib %ld status %d\n", wall, cpu, u.ru_maxrss, code);
  return code;
}
