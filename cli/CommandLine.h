// The program's command-line face: the window's continuous run and survey
// for a terminal or a script, with the same texts, pace and run log files.
//   quenvar-netcheck ping HOST [-n COUNT] [--log-folder DIR]
//   quenvar-netcheck survey [-v] [--save FILE]
//   quenvar-netcheck trace HOST [-c ROUNDS] [--names] [--save FILE]  (TraceCommand.h)
// It needs Qt Core only: no display, no fonts.
#pragma once

#include <QString>

// True when the arguments ask for the command line rather than the window.
bool WantsCommandLine(int argc, char** argv);

// Runs the command line to its end and returns the exit status: 0 when at
// least one reply came, 1 when none did, 2 for bad usage.
int RunCommandLine(int argc, char** argv);

// AText on standard error in the locale's character set, for the command's
// messages outside a run (no display, no window program).
void TellUser(const QString& AText);
