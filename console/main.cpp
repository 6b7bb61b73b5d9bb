// Quenvar 本地网络侦测: one window to check the network path to the product's servers.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "CommandLine.h"
#include "PingUnit.h"
#include "TextForms.h"

namespace {
bool HasDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;  // the user chose a platform; Qt reports its own errors
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}
}  // namespace

int main(int argc, char** argv) {
  // With arguments the program is a command line: Qt Core only, no display.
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
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quenvar-netcheck"));
  QApplication::setApplicationVersion(QStringLiteral("1.0.0.0"));
  InstallFontSubstitutes();
  ReadFormatSettings();
  TPingForm form;
  form.show();
  return app.exec();
}
