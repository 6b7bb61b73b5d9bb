#include "TraceCommand.h"

#include <poll.h>
#include <unistd.h>

#include <QFileInfo>


#include "CommandOptions.h"
#include "LocalClock.h"
#include "PathReport.h"
#include "PathRun.h"
#include "RunLog.h"
#include "StopSignals.h"
#include "Terminal.h"
#include "TextForms.h"
#include "TextOutput.h"
#include "DisplayText.h"

namespace {

// Over a day of rounds: a longer watch is the window's, which runs until 停止.
constexpr long MaxRounds = 100000;

struct TTraceOptions {
  QString Host;
  TPathRun::TSettings Settings;
  QString SaveFile;
  bool OnlyIPv4 = false;
  bool OnlyIPv6 = false;
};

// -1 to go on, or the exit status to end with.
int ParseTrace(const QStringList& AArgs, TTraceOptions& VOptions) {
  TPathRun::TSettings& settings = VOptions.Settings;
  const QString positive = QStringLiteral("需要一个正整数");
  const TCommandOptions options = {
      NumberOption(QStringLiteral("-c"), MaxRounds, QStringLiteral("需要 1 到 %1 之间的整数").arg(MaxRounds), settings.Rounds),
      SwitchOption(QStringLiteral("--names"), settings.Names),
      SwitchOption(QStringLiteral("-4"), VOptions.OnlyIPv4),
      SwitchOption(QStringLiteral("-6"), VOptions.OnlyIPv6),
      TextOption(QStringLiteral("--save"), QStringLiteral("需要一个文件"), VOptions.SaveFile),
      NumberOption(QStringLiteral("--max-hops"), 64, QStringLiteral("需要 1 到 64 之间的整数"), settings.MaxHops),
      // For the test network only, and so not in the help.
      NumberOption(QStringLiteral("--round-ms"), 60000, positive, settings.RoundMs),
      NumberOption(QStringLiteral("--timeout-ms"), 60000, positive, settings.ProbeTimeoutMs),
  };
  QString problem = ParseCommandWords(AArgs, options, OneHost(VOptions.Host));
  if (problem.isEmpty() && VOptions.OnlyIPv4 && VOptions.OnlyIPv6) problem = QStringLiteral("-4 和 -6 只能选一个");
  if (problem.isEmpty()) problem = HostArgumentProblem(QStringLiteral("trace"), VOptions.Host);
  settings.Family = VOptions.OnlyIPv6 ? 6 : VOptions.OnlyIPv4 ? 4 : 0;
  return problem.isEmpty() ? -1 : Usage(problem);
}

// Ctrl-C and SIGTERM end the test with what it has: the handler asks the
// test to stop (an atomic store and a write()), the waiting loop below wakes.
void StopTest(void* ATest) { static_cast<TPathRun*>(ATest)->Stop(); }

// The progress line, drawn over itself on a terminal.
class TProgressLine {
public:
  explicit TProgressLine(bool AShown) : FShown(AShown) {}
  void Show(const QString& AText) {
    if (!FShown || AText == FLast) return;
    const qsizetype width = DisplayWidth(AText);
    Print(STDERR_FILENO, QLatin1Char('\r') + AText + QString(std::max<qsizetype>(FWidth - width, 0), QLatin1Char(' ')));
    FWidth = width;
    FLast = AText;
  }
  void Clear() {
    if (!FShown || FWidth == 0) return;
    Print(STDERR_FILENO, QLatin1Char('\r') + QString(FWidth, QLatin1Char(' ')) + QLatin1Char('\r'));
    FWidth = 0;
  }

private:
  bool FShown;
  qsizetype FWidth = 0;
  QString FLast;
};

QString ProgressText(const QString& AHost, const TPathResult& AResult, int ARounds) {
  QString text = QStringLiteral("链路测试 %1：").arg(AHost);
  if (AResult.Address.empty()) return text + QStringLiteral("正在解析主机名……");
  text += ARounds > 0 ? QStringLiteral("第 %1/%2 轮").arg(AResult.Rounds).arg(ARounds)
                      : QStringLiteral("第 %1 轮").arg(AResult.Rounds);
  if (AResult.HostHop > 0) text += QStringLiteral("，主机在第 %1 跳").arg(AResult.HostHop);
  return text + QStringLiteral("（Ctrl-C 结束并输出报告）");
}

}  // namespace

int RunTraceCommand(const QStringList& AArgs) {
  TTraceOptions options;
  if (const int status = ParseTrace(AArgs, options); status >= 0) return status;

  TPathRun test(options.Settings);
  const QDateTime start = LocalNow();
  {
    // Only while it probes: a second Ctrl-C once the report is on its way
    // ends the program as it always does.
    TStopSignals stops;
    stops.Watch(StopTest, &test);
    test.Start(options.Host.toStdString());
    TProgressLine progress(::isatty(STDERR_FILENO) == 1);
    // Woken by the test when its figures change and by a stop, nothing else.
    while (!test.Finished()) {
      pollfd p[2] = {{test.ChangeHandle(), POLLIN, 0}, {stops.WakeFd(), POLLIN, 0}};
      // (Without a change handle, which only a system out of descriptors
      // denies, it looks a few times a second.)
      if (::poll(p, 2, test.ChangeHandle() < 0 ? 200 : -1) < 0) continue;  // a signal: look again
      if (p[1].revents & POLLIN) stops.Drain();
      if (p[0].revents & POLLIN) {
        test.TakeChanges();
        progress.Show(ProgressText(options.Host, test.Result(), options.Settings.Rounds));
      }
    }
    test.Join();
    progress.Clear();
  }

  const TPathResult result = test.Result();
  // (The host holds no control character: the arguments were checked.)
  if (const QString problem = PathTestProblem(result); !problem.isEmpty()) Tell(problem);
  if (!result.Probing) return 1;
  const QString report = FormatPathReport(result, start);
  Print(STDOUT_FILENO, report);
  bool saveFailed = false;
  if (!options.SaveFile.isEmpty()) {
    try {
      // Told, so that nobody takes a report they kept there for still there.
      const bool replacing = QFileInfo::exists(options.SaveFile);
      WriteRunLogFile(options.SaveFile, EncodeRunLog(report, AnsiCodeSet()));
      if (replacing) Tell(QStringLiteral("报告已保存，替换了原有的文件“%1”。").arg(Shown(options.SaveFile)));
    } catch (const std::exception& e) {
      saveFailed = true;
      Tell(RunLogFailureText(e) + QStringLiteral("\n报告未保存。请检查该文件夹是否存在、可写且有剩余空间。"));
    }
  }
  return saveFailed ? 3 : result.HostHop > 0 ? 0 : 1;
}
