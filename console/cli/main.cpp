// quenvar-netcheck, the program's one command. With arguments it is the
// command line, on Qt Core alone; without, it starts the window, a program of
// its own, so that a terminal or a script never loads the widget library.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "IdProgramFiles.h"
#include "QuenvarBuild.h"

namespace {

bool HasDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;  // the user chose a platform; Qt reports its own errors
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

// Becomes the window program, run from the descriptor that was checked; only
// returns when that cannot be done, with the reason told.
int StartWindow(char** argv) {
  const std::string path = programfiles::CompanionPath(quenvarbuild::WindowName, quenvarbuild::InstalledWindow);
  std::string why;
  const int window = programfiles::OpenSafely(path, why);
  if (window >= 0) {
    ::fexecve(window, argv, environ);
    why = path + ": " + std::strerror(errno);
    ::close(window);
  }
  std::fprintf(stderr,
               "quenvar-netcheck: the window cannot be started (%s).\n"
               "Reinstall the package, or run `make run` in the source folder; the command line\n"
               "works without it: quenvar-netcheck --help\n",
               why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (WantsCommandLine(argc, argv)) return RunCommandLine(argc, argv);
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "quenvar-netcheck: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                 "Without a window, use the command line:\n"
                 "  quenvar-netcheck ping HOST      ping a host until Ctrl-C\n"
                 "  quenvar-netcheck survey         survey the ten regions\n"
                 "  quenvar-netcheck --help         all options\n"
                 "For the window: start it from a desktop session, over ssh -X, or under\n"
                 "a virtual display (xvfb-run quenvar-netcheck).\n");
    return 1;
  }
  return StartWindow(argv);
}
