// The command line's path test:
//   quenvar-netcheck trace HOST [-c ROUNDS] [--names] [--save FILE]
// Probes the path to HOST round after round; meanwhile a progress line on
// standard error when that is a terminal; at the end, or at Ctrl-C with what
// it has, the report on standard output.
#pragma once

#include <QStringList>

// Runs it with the arguments after "trace" and returns the exit status: 0
// when the host itself answered at least once, 1 when it did not, 2 for bad
// usage, 3 when the report could not be saved.
int RunTraceCommand(const QStringList& AArgs);
