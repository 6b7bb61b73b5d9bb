#include "CommandLine.h"

#include "CommandOptions.h"
#include "StopSignals.h"
#include "Terminal.h"
#include "MonitorCommand.h"
#include "TraceCommand.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "PingRun.h"
#include "QuenvarBuild.h"
#include "RunLog.h"
#include "RunStatistics.h"
#include "TextForms.h"
#include "TextOutput.h"
#include "DisplayText.h"

namespace {

using quenvarbuild::ProgramName;
using quenvarbuild::Version;

// The help: sections of rows, a term and its text, the texts of a section
// starting in one column, counted in display width (a Chinese character
// takes two), so that they line up on a terminal.
struct THelpRow {
  const char* Term;
  const char* Text;  // a line break continues it in its column
};

struct THelpSection {
  const char* Title;
  std::vector<THelpRow> Rows;
};

QString HelpText() {
  const std::vector<THelpSection> sections = {
      {"用法：",
       {{"quenvar-netcheck", "打开窗口"},
        {"quenvar-netcheck ping 主机 [选项]",
         "持续 Ping 一个主机（主机名、IPv4 或 IPv6 地址）：每个回复一行，\n每 50 次显示统计信息；按 Ctrl-C 停止并写入运行日志"},
        {"quenvar-netcheck survey [选项]", "依次测试十个地区服务器的网络速度（约 50 秒），\n最后列出各地区的平均、最短和最长往返时间"},
        {"quenvar-netcheck trace 主机 [选项]",
         "链路测试：逐跳测量到主机的路径（每秒一轮），找出丢包和延迟\n从哪一跳开始；结束时（或按 Ctrl-C）输出可交给技术支持的报告"},
        {"quenvar-netcheck monitor [选项]",
         "持续监测多个目标（默认：十个地区），以 Prometheus 指标提供\n延迟、丢包和失败原因（/metrics）；SIGTERM 结束，SIGHUP 重新读取目标文件"}}},
      {"ping 的选项：",
       {{"-n 次数", "Ping 指定次数后自动停止，如同按下停止"},
        {"--log-folder 文件夹", "运行日志写入此文件夹（默认与窗口相同；必须已存在且可写）"},
        {"-4, -6", "只用 IPv4 或只用 IPv6（默认：地址本身决定；主机名有 IPv4 地址\n时用 IPv4，只有 IPv6 地址时用 IPv6）"},
        {"--", "其后的参数都是主机，即使以 - 开头"}}},
      {"survey 的选项：",
       {{"-v", "同时显示每个回复行和统计信息"},
        {"--save 文件", "把各地区的结果行另存到文件"},
        {"-4, -6", "只用 IPv4 或只用 IPv6"}}},
      {"trace 的选项：",
       {{"-c 轮数", "测试的轮数（1 到 100000，默认 10）"},
        {"--names", "在后台反向解析各跳地址的主机名（不拖慢探测）"},
        {"--save 文件", "把报告另存到文件（与运行日志相同的编码）"},
        {"--max-hops 跳数", "最多探测的跳数（默认 30）"},
        {"-4, -6", "只用 IPv4 或只用 IPv6"}}},
      {"monitor 的选项：",
       {{"--listen 地址:端口", "提供指标的地址（默认 127.0.0.1:9386，只有本机可访问；\n要让其他机器上的 Prometheus 抓取，例如 --listen 0.0.0.0:9386）"},
        {"--targets 文件", "目标文件：每行“名称 主机”，# 开头为注释"},
        {"--interval 秒", "每个目标的探测间隔（0.1 到 3600，默认 1）"},
        {"--path-every 分钟", "每隔这么多分钟对每个目标做一次 10 轮的链路测试，\n提供各跳的丢包率和往返时间"},
        {"--buckets 秒,秒,…", "往返时间直方图的分桶上限（默认 0.0001 到 5 秒的 15 个）"}}},
      {"其他选项：", {{"-h, --help", "显示本帮助"}, {"--version", "显示版本"}}},
  };
  QString out;
  for (const THelpSection& section : sections) {
    out += QString::fromUtf8(section.Title) + QLatin1Char('\n');
    qsizetype column = 0;
    for (const THelpRow& row : section.Rows) column = std::max(column, DisplayWidth(QString::fromUtf8(row.Term)));
    column += 2 + 2;  // the indent, and two spaces after the longest term
    for (const THelpRow& row : section.Rows) {
      const QString term = QStringLiteral("  ") + QString::fromUtf8(row.Term);
      const QStringList lines = QString::fromUtf8(row.Text).split(QLatin1Char('\n'));
      out += term + QString(column - DisplayWidth(term), QLatin1Char(' ')) + lines[0] + QLatin1Char('\n');
      for (qsizetype i = 1; i < lines.size(); ++i) out += QString(column, QLatin1Char(' ')) + lines[i] + QLatin1Char('\n');
    }
    out += QLatin1Char('\n');
  }
  out += QStringLiteral(
      "输出使用本机区域设置的字符集。运行日志的文件名与内容与窗口写的相同。\n"
      "Ping 连续失败时（例如断网），标准错误输出会说明原因；恢复时再说明一次。\n"
      "ping 的退出状态：至少收到一个回复为 0，一个也没有为 1，用法错误为 2，\n"
      "运行日志未能写入为 3（优先于 0 和 1）。\n"
      "survey 的退出状态：每个地区都收到了回复为 0，有地区没有收到任何回复为 1，\n"
      "用法错误为 2，--save 的文件未能写入为 3（优先于 0 和 1）。\n"
      "trace 的退出状态：主机本身至少回复一次为 0，否则为 1。\n");
  return out;
}

// The run's texts on a terminal: its lines to standard output as they come
// (in a survey without -v, only each region's first line), and kept for the
// run log files in UTF-8, each followed by CR LF, as the file will hold them.
// A face with nobody typing into it needs no box: every entry starts a line.
class TConsoleFace final : public TRunFace {
public:
  bool PrintAll = true;
  QString Host;

  TConsoleFace() { FLines.reserve(LinesRoom); }

  void AddEntry(const QString& AEntry) override {
    const bool first = FLines.isEmpty();
    FLines += AEntry.toUtf8();
    FLines += "\r\n";
    if (PrintAll || first) Print(STDOUT_FILENO, AEntry + QStringLiteral("\r\n"));
  }
  // A reply line, a hundred times a second: its bytes kept and written as
  // they stand, with no converter and no check in between. FormatReplyLine
  // writes well-formed UTF-8 (digits, an address, the locale's texts), and
  // a run log reads the lines back only once it is written, 2000 at a time.
  void AddReplyLine(const std::string& AEntry) override {
    const bool first = FLines.isEmpty();
    FLines.append(AEntry.data(), static_cast<qsizetype>(AEntry.size()));
    FLines += "\r\n";
    if (PrintAll || first) {
      FPrinted.assign(AEntry);
      FPrinted.push_back('\n');
      PrintUtf8(STDOUT_FILENO, FPrinted);
    }
  }
  // Emptied, not freed: the room stays for the next lines.
  void ClearEntries() override { FLines.resize(0); }
  QString RunLogText() const override { return QString::fromUtf8(FLines); }
  void ShowStatistics(const QString& AText) override { FStatistics = AText; }
  QString StatisticsText() const override { return FStatistics; }
  QString HostText() const override { return Host; }
  void ShowError(const QString& AMessage) override { Tell(AMessage); }
  void ShowNotice(const QString& AMessage) override { Tell(AMessage); }
  // One line when pings begin to fail, one when they answer again.
  void ShowFailureState(const QString& AMessage) override {
    QString line = AMessage;
    line.replace(QLatin1Char('\n'), QString());
    Tell(line);
  }

private:
  // Room for the 2000 reply lines kept before the run writes them and starts
  // afresh (about 80 bytes each, and a block of about 250 every 50), taken
  // at once: a block that large is mapped fresh, and its pages cost memory
  // only once a line is written into them, where growing the text step by
  // step would leave every smaller copy behind in the heap.
  static constexpr qsizetype LinesRoom = 2000 * 100;
  QByteArray FLines;
  std::string FPrinted;  // a reply line as it goes out, its room kept
  QString FStatistics;
};

struct TOptions {
  QString Command;  // "ping" or "survey"
  QString Host;
  long Count = 0;  // 0: until stopped
  QString LogFolder;
  bool Verbose = false;
  QString SaveFile;
  // For the test network only, and so not in the help: the survey's
  // targets, a shorter region and a shorter receive time-out.
  QStringList Targets;
  int RegionMs = 0;
  int TimeoutMs = 0;
  // -4 or -6: the one family to ping in; else whichever a host has.
  bool OnlyIPv4 = false;
  bool OnlyIPv6 = false;
};

// Parses the arguments; returns -1 to go on, or the exit status to end with.
int Parse(const QStringList& AArgs, TOptions& VOptions) {
  if (AArgs.isEmpty()) return Usage(QStringLiteral("缺少命令 ping、survey、trace 或 monitor"));
  for (const QString& arg : AArgs) {
    if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
      Print(STDOUT_FILENO, HelpText());
      return 0;
    }
    if (arg == QLatin1String("--version")) {
      Print(STDOUT_FILENO, QStringLiteral("%1 %2\n").arg(QLatin1String(ProgramName), QLatin1String(Version)));
      return 0;
    }
  }
  VOptions.Command = AArgs[0];
  // The path test and the monitor read their own options.
  if (VOptions.Command == QLatin1String("trace") || VOptions.Command == QLatin1String("monitor")) return -1;
  const bool ping = VOptions.Command == QLatin1String("ping");
  if (!ping && VOptions.Command != QLatin1String("survey"))
    return Usage(QStringLiteral("未知命令 %1").arg(Shown(VOptions.Command)));
  TCommandOptions options;
  if (ping) {
    options = {NumberOption(QStringLiteral("-n"), LONG_MAX, QStringLiteral("需要一个正整数"), VOptions.Count),
               TextOption(QStringLiteral("--log-folder"), QStringLiteral("需要一个文件夹"), VOptions.LogFolder)};
  } else {
    const QString tenHosts = QStringLiteral("需要 %1 个主机").arg(RegionCount);
    options = {SwitchOption(QStringLiteral("-v"), VOptions.Verbose),
               TextOption(QStringLiteral("--save"), QStringLiteral("需要一个文件"), VOptions.SaveFile),
               {QStringLiteral("--targets"), true, tenHosts,
                [&VOptions](const QString& AValue) {
                  VOptions.Targets = AValue.split(QLatin1Char(','));
                  return VOptions.Targets.size() == RegionCount;
                }},
               NumberOption(QStringLiteral("--region-ms"), INT_MAX, QStringLiteral("需要一个正整数"), VOptions.RegionMs)};
  }
  options.push_back(NumberOption(QStringLiteral("--timeout-ms"), INT_MAX, QStringLiteral("需要一个正整数"), VOptions.TimeoutMs));
  options.push_back(SwitchOption(QStringLiteral("-4"), VOptions.OnlyIPv4));
  options.push_back(SwitchOption(QStringLiteral("-6"), VOptions.OnlyIPv6));
  QString problem = ParseCommandWords(AArgs.mid(1), options, ping ? OneHost(VOptions.Host) : TTakeOperand());
  if (problem.isEmpty() && VOptions.OnlyIPv4 && VOptions.OnlyIPv6) problem = QStringLiteral("-4 和 -6 只能选一个");
  if (problem.isEmpty() && ping) problem = HostArgumentProblem(VOptions.Command, VOptions.Host);
  for (qsizetype i = 0; problem.isEmpty() && i < VOptions.Targets.size(); ++i) problem = HostProblem(VOptions.Targets[i]);
  if (!problem.isEmpty()) return Usage(problem);
  return -1;
}

// The folder given with --log-folder, checked before the first ping: a run
// that could not write its log would otherwise be found out only at its end.
// Empty, or the problem to tell.
QString LogFolderProblem(const QString& AFolder) {
  const QByteArray path = QFile::encodeName(AFolder);
  struct stat st {};
  if (::stat(path.constData(), &st) != 0)
    return QStringLiteral("日志文件夹“%1”无法使用：%2。请先创建它，或指定另一个文件夹。").arg(Shown(AFolder), SystemReason(errno));
  if (!S_ISDIR(st.st_mode)) return QStringLiteral("“%1”不是文件夹。请指定一个文件夹。").arg(Shown(AFolder));
  if (::access(path.constData(), W_OK | X_OK) != 0)
    return QStringLiteral("无法在日志文件夹“%1”中写入文件：%2。请指定一个可写的文件夹。").arg(Shown(AFolder), SystemReason(errno));
  return {};
}

}  // namespace

void TellUser(const QString& AText) {
  std::setlocale(LC_ALL, "");
  Print(STDERR_FILENO, AText);
}

bool WantsCommandLine(int argc, char** argv) { return argc > 1 && argv[1] != nullptr; }

int RunCommandLine(int argc, char** argv) {
  // Made first, so that it ends last: once a ping or survey has taken Ctrl-C
  // over, a further one while it stops or the program ends is one more stop
  // and changes nothing.
  TStopSignals stops;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QString::fromLatin1(ProgramName));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(Version));
  ReadFormatSettings();

  TOptions options;
  const QStringList args = QCoreApplication::arguments().mid(1);
  if (const int status = Parse(args, options); status >= 0) return status;
  if (options.Command == QLatin1String("trace")) return RunTraceCommand(args.mid(1));
  if (options.Command == QLatin1String("monitor")) return RunMonitorCommand(args.mid(1));
  if (!options.LogFolder.isEmpty())
    if (const QString problem = LogFolderProblem(options.LogFolder); !problem.isEmpty()) {
      Tell(QString::fromLatin1(ProgramName) + QStringLiteral("：") + problem);
      return 2;
    }

  TConsoleFace face;
  face.Host = options.Command == QLatin1String("ping") ? options.Host : ProductMainHost;
  face.PrintAll = options.Command == QLatin1String("ping") || options.Verbose;
  // Nothing on a terminal must stay responsive while a ping waits, so the
  // pings go out on this thread: no worker thread, no hand-off and back.
  TPingRun run(face, TPingWorker::TMode::Inline);
  // Nor anything for Qt's event dispatcher to do: the run's two timers and
  // the signal pipe are all this program waits for.
  TTimerLoop loop;
  loop.Adopt(run.PingTimer);
  loop.Adopt(run.RegionTimer);
  run.CreateRegionSummaries();
  if (!options.LogFolder.isEmpty())
    run.LogFolder = options.LogFolder.endsWith(QLatin1Char('/')) ? options.LogFolder : options.LogFolder + QLatin1Char('/');
  if (!options.Targets.isEmpty())
    for (int r = 0; r < RegionCount; ++r) run.RegionTargets[static_cast<size_t>(r)] = options.Targets[r];
  if (options.RegionMs > 0) run.RegionTimer->SetInterval(options.RegionMs);
  if (options.TimeoutMs > 0) run.Client->SetReceiveTimeout(options.TimeoutMs);
  if (options.OnlyIPv4 || options.OnlyIPv6) {
    run.Client->SetAnyFamily(false);
    run.Client->SetIPVersion(options.OnlyIPv6 ? Id_IPv6 : Id_IPv4);
  }

  // The exit status counts replies over the whole run or survey.
  long replies = 0;
  const TOnReplyEvent reply = run.Client->OnReply;
  run.Client->OnReply = [&](TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus) {
    if (!IsLostReply(AReplyStatus)) ++replies;
    reply(ASender, AReplyStatus);
  };
  // A file that was not written wins over the replies: a script must be able
  // to tell that a log it relies on is missing.
  bool fileFailed = false;
  // A survey succeeds when every region it finished answered.
  const bool survey = options.Command == QLatin1String("survey");
  const auto finish = [&] {
    const bool answered =
        survey ? !run.RegionSummaries().isEmpty() && run.RegionsWithoutReply() == 0 : replies > 0;
    loop.Exit(fileFailed || run.RunLogFailures() > 0 ? 3 : answered ? 0 : 1);
  };

  const auto listSurvey = [&] {
    const QString list = run.RegionListText();
    Print(STDOUT_FILENO, list);
    if (options.SaveFile.isEmpty()) return;
    try {
      WriteRunLogFile(options.SaveFile, EncodeRunLog(list, AnsiCodeSet()));
    } catch (const std::exception& e) {
      fileFailed = true;
      Tell(RunLogFailureText(e) + QStringLiteral("\n结果未保存。请检查该文件夹是否存在、可写且有剩余空间。"));
    }
  };

  // Stop as the window's Stop button: once the ping under way has ended.
  bool stopping = false;
  const auto stop = [&] {
    if (stopping) return;
    stopping = true;
    if (survey) {
      // A survey ends at once, with the regions it finished.
      run.Close();
      listSurvey();
      finish();
      return;
    }
    run.Dispatch([&] {
      try {
        run.Stop();
        Tell(QStringLiteral("运行日志：") + run.LastRunLogPath());
      } catch (const std::exception& e) {
        fileFailed = true;
        Tell(QStringLiteral("运行日志未写入：") + RunLogFailureText(e) +
             QStringLiteral("\n请检查日志文件夹是否存在、可写且有剩余空间；本次运行的内容已在上面的输出中。"));
      }
      finish();
    });
  };

  // Ctrl-C and SIGTERM wake the loop, where the stop runs; the handler only
  // asks the run for it, so that a ping that waits meanwhile gets its grace
  // and ends, and no other starts.
  const auto askRun = [](void* ARun) { static_cast<TPingRun*>(ARun)->AskToStop(); };
  if (!stops.Watch(askRun, &run)) Tell(QStringLiteral("无法处理 Ctrl-C：停止时不会写入运行日志。"));
  if (stops.WakeFd() >= 0)
    loop.Watch(stops.WakeFd(), [&] {
      stops.Drain();
      stop();
    });

  long handled = 0;
  run.OnPingHandled = [&](bool, const std::string&) {
    if (options.Count > 0 && ++handled == options.Count) stop();
  };
  run.OnSurveyEnded = [&] {
    stopping = true;
    listSurvey();
    finish();
  };

  if (options.Command == QLatin1String("ping"))
    run.Dispatch([&] { run.StartRun(options.Host); });
  else
    run.Dispatch([&] { run.StartSurvey(); });
  const int status = loop.Exec();
  stops.ForgetAsk();
  run.Close();
  return status;
}
