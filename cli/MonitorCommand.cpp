/*
 * Runs the monitor from its arguments to its end. Options, targets, pace and listening address are
 * checked before the first probe, and a refusal of any of them returns 2. After that one loop
 * sleeps in poll on two pipes, one for a stop and one for SIGHUP, whose handler only writes a
 * byte. A reload builds its target list aside and replaces the run only once that list has passed
 * the same checks.
 */
#include "MonitorCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <prometheus/exposer.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "CommandOptions.h"
#include "HelperRoad.h"
#include "MonitorMetrics.h"
#include "MonitorRun.h"
#include "MonitorTargets.h"
#include "PathProbes.h"
#include "StopSignals.h"
#include "Terminal.h"
#include "helper/ProbeProtocol.h"

namespace {

// Interval and Buckets stay texts here, since their rows accept whatever is not empty;
// RunMonitorCommand parses them after all the words are read.
struct TMonitorOptions {
  QString Listen = QString::fromLatin1(DefaultMonitorListen);
  QString TargetsFile;
  QString Interval = QStringLiteral("1");
  long TimeoutMs = 0;  // 0: the interval's, at most 5 s
  long PathEveryMinutes = 0;  // 0: no path tests
  long PathRoundMs = 1000;
  QString Buckets;  // empty: the default buckets
};

// The round-trip histogram's upper bounds from "0.001,0.01,0.1,1": seconds,
// rising, at most 40 of them; nothing when the text is none of that.
std::optional<std::vector<double>> Buckets(const QString& AText) {
  std::vector<double> bounds;
  for (const QString& word : AText.split(QLatin1Char(','))) {
    bool ok = false;
    const double seconds = word.trimmed().toDouble(&ok);
    // Each bound must exceed the one before, as a histogram needs rising bounds: "0.01,0.01" and
    // "0.1,0.01" both fail. An empty piece, as in "0.1,,1", does not parse and refuses the whole
    // text.
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 3600 || (!bounds.empty() && seconds <= bounds.back()))
      return std::nullopt;
    bounds.push_back(seconds);
  }
  if (bounds.size() > 40) return std::nullopt;
  return bounds;
}

// Seconds as a text ("1", "0.5", "30") in milliseconds, 100 ms to an hour; 0 when it is none.
int IntervalMs(const QString& AText) {
  bool ok = false;
  const double seconds = AText.toDouble(&ok);
  if (!ok || !std::isfinite(seconds) || seconds < 0.1 || seconds > 3600) return 0;
  return static_cast<int>(std::lround(seconds * 1000));
}

// SIGHUP: a byte into a pipe that the waiting loop watches.
int GReloadPipe[2] = {-1, -1};
// May interrupt the program anywhere, so it keeps to write(), which is async-signal-safe, and
// gives errno back as it was. A full pipe loses nothing: the bytes already waiting bring the
// reload.
void AskToReload(int) {
  const int saved = errno;
  const char byte = 'r';
  (void)!::write(GReloadPipe[1], &byte, 1);
  errno = saved;
}

bool WatchReload() {
  // The pipe comes before the handler that writes into it, and is kept for later calls.
  // Non-blocking at both ends, it can neither hang the handler when full nor DrainReload when
  // empty.
  if (GReloadPipe[0] < 0 && ::pipe2(GReloadPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = AskToReload;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGHUP, &action, nullptr) == 0;
}

void DrainReload() {
  char bytes[64];
  while (::read(GReloadPipe[0], bytes, sizeof bytes) > 0) {
  }
}

// Whether this process pings through the helper, whose rate is bounded.
bool ThroughHelper() {
  try {
    TPathProbes probes;
    probes.Open("127.0.0.1");
    return probes.ThroughHelper();
  } catch (const std::exception&) {
    return false;  // no road at all: each probe will say why
  }
}

// The targets, from the file or the product's regions; a problem told and false when none.
bool LoadTargets(const TMonitorOptions& AOptions, std::vector<TMonitorTarget>& VTargets) {
  if (AOptions.TargetsFile.isEmpty()) {
    VTargets = RegionMonitorTargets();
    return true;
  }
  const TTargetsFile file = ReadTargetsFile(AOptions.TargetsFile);
  if (file.Refused()) {
    Tell(QStringLiteral("目标文件“%1”：%2").arg(Shown(AOptions.TargetsFile), file.Problem));
    return false;
  }
  VTargets = file.Targets;
  return true;
}

// Why the helper cannot keep this pace, or nothing.
QString RateProblem(size_t ATargets, int AIntervalMs) {
  const double perSecond = static_cast<double>(ATargets) * 1000.0 / AIntervalMs;
  // The pace is compared first, so the trial opening in ThroughHelper happens only when the limit
  // is exceeded. For example, 50 targets every 500 ms make 50 * 1000 / 500 = 100 probes a second.
  if (perSecond <= probeprotocol::RateLimit || !ThroughHelper()) return {};
  return QStringLiteral("%1 个目标每 %2 秒探测一次，即每秒 %3 次，超过了 Ping 帮助程序每秒 %4 次的上限。\n"
                        "请减少目标、加长间隔（--interval），或允许运行本程序的用户组使用 ICMP 数据报套接字"
                        "（net.ipv4.ping_group_range）。")
      .arg(ATargets)
      .arg(AIntervalMs / 1000.0)
      .arg(perSecond, 0, 'f', 1)
      .arg(probeprotocol::RateLimit);
}

}  // namespace

int RunMonitorCommand(const QStringList& AArgs) {
  TMonitorOptions options;
  const TCommandOptions table = {
      TextOption(QStringLiteral("--listen"), QStringLiteral("需要一个地址和端口，例如 127.0.0.1:9386"), options.Listen),
      TextOption(QStringLiteral("--targets"), QStringLiteral("需要一个文件"), options.TargetsFile),
      TextOption(QStringLiteral("--interval"), QStringLiteral("需要 0.1 到 3600 之间的秒数"), options.Interval),
      NumberOption(QStringLiteral("--path-every"), 24 * 60, QStringLiteral("需要 1 到 1440 之间的分钟数"),
                   options.PathEveryMinutes),
      TextOption(QStringLiteral("--buckets"), QStringLiteral("需要从小到大、以逗号分隔的秒数，例如 0.001,0.01,0.1,1"),
                 options.Buckets),
      // For the test network only, and so not in the help.
      NumberOption(QStringLiteral("--timeout-ms"), 60000, QStringLiteral("需要一个正整数"), options.TimeoutMs),
      NumberOption(QStringLiteral("--path-round-ms"), 60000, QStringLiteral("需要一个正整数"), options.PathRoundMs),
  };
  if (const QString problem = ParseCommandWords(AArgs, table, {}); !problem.isEmpty()) return Usage(problem);
  const int intervalMs = IntervalMs(options.Interval);
  if (intervalMs == 0) return Usage(QStringLiteral("--interval 需要 0.1 到 3600 之间的秒数"));
  std::vector<double> buckets = TMonitorMetrics::DefaultBuckets();
  if (!options.Buckets.isEmpty()) {
    const std::optional<std::vector<double>> given = Buckets(options.Buckets);
    if (!given) return Usage(QStringLiteral("--buckets 需要从小到大、以逗号分隔的秒数（至多 40 个），例如 0.001,0.01,0.1,1"));
    buckets = *given;
  }

  std::vector<TMonitorTarget> targets;
  if (!LoadTargets(options, targets)) return 2;
  if (options.TargetsFile.isEmpty())
    Tell(QStringLiteral("没有给出目标文件（--targets）：探测产品的十个地区。"
                        "其中的主机名尚是占位名称，解析不到时计为“no_name”失败。"));
  if (const QString problem = RateProblem(targets.size(), intervalMs); !problem.isEmpty()) {
    Tell(problem);
    return 2;
  }

  // Declared before the exposer and the run, and so destroyed after them: the run holds on to it
  // as the place for its reports.
  TMonitorMetrics metrics(buckets);
  metrics.SetTargets(targets);
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(options.Listen.toStdString());
  } catch (const std::exception& e) {
    Tell(QStringLiteral("无法在 %1 上提供指标：%2。请检查地址，或换一个未被占用的端口（--listen）。")
             .arg(Shown(options.Listen), QString::fromLocal8Bit(e.what())));
    return 2;
  }
  exposer->RegisterCollectable(metrics.Registry());

  TMonitorRun::TSettings settings;
  settings.IntervalMs = intervalMs;
  // Without --timeout-ms, an interval of 1 s gives 1000 ms and one of 30 s gives 5000 ms.
  settings.ProbeTimeoutMs = options.TimeoutMs > 0 ? static_cast<int>(options.TimeoutMs) : std::min(intervalMs, 5000);
  settings.PathEveryMs = static_cast<int>(options.PathEveryMinutes * 60000);
  settings.PathRoundMs = static_cast<int>(options.PathRoundMs);
  TStopSignals stops;
  stops.Watch();
  if (!WatchReload()) Tell(QStringLiteral("无法接收 SIGHUP：修改目标文件后请重新启动监测。"));
  Tell(QStringLiteral("正在监测 %1 个目标，每 %2 秒一次；指标位于 http://%3/metrics")
           .arg(targets.size())
           .arg(intervalMs / 1000.0)
           .arg(options.Listen));

  auto run = std::make_unique<TMonitorRun>(targets, settings, metrics);
  run->Start();
  for (;;) {
    // poll skips a negative descriptor, so if one of the pipes could not be made, the loop still
    // waits on the other.
    pollfd p[2] = {{stops.WakeFd(), POLLIN, 0}, {GReloadPipe[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;  // a signal: look again
    // A stop is looked at first, so it wins over a reload that came with it.
    if (p[0].revents & POLLIN) break;
    if (p[1].revents & POLLIN) {
      // Drained before the file is read: a SIGHUP during the reading leaves a fresh byte and
      // brings another reload, so a late edit is not missed. Several that came earlier make one
      // reload.
      DrainReload();
      std::vector<TMonitorTarget> reloaded;
      // A file that has become bad is told, and the targets stay as they were.
      if (options.TargetsFile.isEmpty() || !LoadTargets(options, reloaded)) continue;
      if (const QString problem = RateProblem(reloaded.size(), intervalMs); !problem.isEmpty()) {
        Tell(problem + QStringLiteral("\n目标保持不变。"));
        continue;
      }
      // The order matters: the old run reports by index into series that SetTargets is about to
      // reorder and remove, so it must stop first. The new run starts only once its indices have
      // their series.
      run->Stop();
      metrics.SetTargets(reloaded);
      run = std::make_unique<TMonitorRun>(reloaded, settings, metrics);
      run->Start();
      Tell(QStringLiteral("已重新读取目标文件：%1 个目标。").arg(reloaded.size()));
    }
  }
  run->Stop();
  return 0;
}
