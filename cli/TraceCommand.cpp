#include "TraceCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QFileInfo>

#include <csignal>
#include <thread>

#include "LocalClock.h"
#include "PathReport.h"
#include "PathRun.h"
#include "RunLog.h"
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
};

// -1 to go on, or the exit status to end with.
int ParseTrace(const QStringList& AArgs, TTraceOptions& VOptions) {
  bool optionsEnded = false;
  bool hostGiven = false;
  for (qsizetype i = 0; i < AArgs.size(); ++i) {
    const QString& arg = AArgs[i];
    const auto takeHost = [&] {
      if (hostGiven) return false;
      VOptions.Host = WithoutSurroundingSpaces(arg);
      hostGiven = true;
      return true;
    };
    if (optionsEnded) {
      if (!takeHost()) return Usage(QStringLiteral("多余的参数 %1").arg(Shown(arg)));
      continue;
    }
    const auto value = [&](QString& VValue) {
      if (i + 1 >= AArgs.size()) return false;
      VValue = AArgs[++i];
      return true;
    };
    QString text;
    long number = 0;
    if (arg == QLatin1String("--")) {
      optionsEnded = true;
    } else if (arg == QLatin1String("-c")) {
      if (!value(text) || !PositiveNumber(text, MaxRounds, number))
        return Usage(QStringLiteral("-c 需要 1 到 %1 之间的整数").arg(MaxRounds));
      VOptions.Settings.Rounds = static_cast<int>(number);
    } else if (arg == QLatin1String("--names")) {
      VOptions.Settings.Names = true;
    } else if (arg == QLatin1String("--save")) {
      if (!value(VOptions.SaveFile) || VOptions.SaveFile.isEmpty()) return Usage(QStringLiteral("--save 需要一个文件"));
    } else if (arg == QLatin1String("--max-hops")) {
      if (!value(text) || !PositiveNumber(text, 64, number)) return Usage(QStringLiteral("--max-hops 需要 1 到 64 之间的整数"));
      VOptions.Settings.MaxHops = static_cast<int>(number);
    } else if (arg == QLatin1String("--round-ms")) {
      // For the test network only, and so not in the help.
      if (!value(text) || !PositiveNumber(text, 60000, number)) return Usage(QStringLiteral("--round-ms 需要一个正整数"));
      VOptions.Settings.RoundMs = static_cast<uint32_t>(number);
    } else if (arg == QLatin1String("--timeout-ms")) {
      if (!value(text) || !PositiveNumber(text, 60000, number)) return Usage(QStringLiteral("--timeout-ms 需要一个正整数"));
      VOptions.Settings.ProbeTimeoutMs = static_cast<uint32_t>(number);
    } else if (arg.startsWith(QLatin1Char('-'))) {
      return Usage(QStringLiteral("未知选项 %1").arg(Shown(arg)));
    } else if (!takeHost()) {
      return Usage(QStringLiteral("多余的参数 %1").arg(Shown(arg)));
    }
  }
  if (VOptions.Host.isEmpty()) return Usage(QStringLiteral("trace 需要一个主机"));
  if (const QString problem = HostProblem(VOptions.Host); !problem.isEmpty()) return Usage(problem);
  return -1;
}

// Ctrl-C and SIGTERM end the test with what it has; the handler only asks.
TPathRun* GTest = nullptr;

extern "C" void StopTraceOnSignal(int) {
  const int saved = errno;
  if (GTest) GTest->Stop();  // an atomic store and a write(): safe here
  errno = saved;
}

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
  GTest = &test;
  struct sigaction action{};
  action.sa_handler = StopTraceOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction oldInt{}, oldTerm{};
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);

  const QDateTime start = LocalNow();
  const std::string host = options.Host.toStdString();
  std::atomic<bool> done{false};
  std::thread probing([&] {
    test.Run(host);
    done.store(true, std::memory_order_release);
  });
  TProgressLine progress(::isatty(STDERR_FILENO) == 1);
  uint64_t seen = UINT64_MAX;
  while (!done.load(std::memory_order_acquire)) {
    ::poll(nullptr, 0, 200);
    if (const uint64_t changes = test.Changes(); changes != seen) {
      seen = changes;
      progress.Show(ProgressText(options.Host, test.Result(), options.Settings.Rounds));
    }
  }
  probing.join();
  progress.Clear();
  GTest = nullptr;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);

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
