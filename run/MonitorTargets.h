// What the monitor probes: the targets of a targets file, or by default the
// product's ten regions.
//
// A targets file holds one target a line, its name and its host separated
// by spaces or tabs ("成都 chengdu.example.net"); "#" begins a comment, to
// the line's end; blank lines are passed over. The name labels the target's
// series, so it is unique and shows nothing it should not (no control or
// format character); the host is what a ping's host may be. A file that
// breaks these rules is refused as a whole with the number of its first bad
// line: a monitor that started on half a file would report the rest as
// healthy by leaving it out.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

struct TMonitorTarget {
  QString Name;    // the series' "target" label
  QString Host;    // a host name or an address, as a ping takes it
  // The product's region ("region" label): a file's target has it when its
  // host is that region's host, and is otherwise without.
  QString Region;
};

// The most targets one monitor takes, and the longest name, host and file:
// every target is a set of series, so their number stays bounded.
inline constexpr int MaxMonitorTargets = 5000;
inline constexpr int MaxTargetNameLength = 64;
inline constexpr int MaxTargetHostLength = 253;
inline constexpr qsizetype MaxTargetsFileBytes = 1 << 20;

struct TTargetsFile {
  std::vector<TMonitorTarget> Targets;
  // Why the file is refused, in Chinese; empty when it is not. Line: the
  // number of the bad line (from 1), 0 for the file as a whole.
  QString Problem;
  int Line = 0;
  bool Refused() const { return !Problem.isEmpty(); }
};

// The targets in AText, a targets file's bytes (UTF-8).
TTargetsFile ParseTargets(const QByteArray& AText);
// The same read from APath; a file that cannot be read is refused with the system's words.
TTargetsFile ReadTargetsFile(const QString& APath);
// The product's ten regions, in the survey's order and with its hosts.
std::vector<TMonitorTarget> RegionMonitorTargets();
