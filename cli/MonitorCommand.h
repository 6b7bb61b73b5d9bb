// The command line's monitor, for Prometheus:
//   quenvar-netcheck monitor [--listen ADDR:PORT] [--targets FILE] [--interval SECONDS] [--path-every MINUTES]
// Probes every target at its interval without end and serves the figures at
// /metrics over HTTP (MonitorMetrics.h). SIGTERM and Ctrl-C end it at once;
// SIGHUP reads the targets file again.
#pragma once

#include <QStringList>

// The default address the metrics are served on: this machine alone.
inline constexpr const char* DefaultMonitorListen = "127.0.0.1:9386";

// Runs it with the arguments after "monitor" and returns the exit status:
// 0 when it was ended by a signal, 2 for bad usage (a bad targets file, an
// address it cannot listen on, more probes than the helper's rate).
int RunMonitorCommand(const QStringList& AArgs);
