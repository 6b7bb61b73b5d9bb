// The program's command line, run as a user runs it: a process with no
// display at all, against test hosts in peer namespaces.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <QThread>

#include <csignal>
#include <sys/stat.h>

#include <vector>

#include "QtPrinters.h"
#include "TextForms.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"
#include "DisplayText.h"

namespace {

struct TRun {
  int Status = -1;
  QString Out;
  QString Err;
};

const QString kProgram = QStringLiteral(QUENVAR_PROGRAM_PATH);

// The program with no display variables at all, in a C.UTF-8 locale, with
// AEnv's variables on top.
void StartProgram(QProcess& AProcess, const QStringList& AArgs, const QString& AProgram = kProgram,
                  const QProcessEnvironment& AEnv = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
    env.remove(QString::fromLatin1(name));
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
  env.insert(AEnv);
  AProcess.setProcessEnvironment(env);
  AProcess.start(AProgram, AArgs);
}

TRun RunProgram(const QStringList& AArgs, int AMs = 30000, const QString& AProgram = kProgram,
                const QProcessEnvironment& AEnv = {}) {
  QProcess process;
  StartProgram(process, AArgs, AProgram, AEnv);
  TRun run;
  if (!process.waitForFinished(AMs)) {
    process.kill();
    process.waitForFinished();
  }
  run.Status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.Out = QString::fromUtf8(process.readAllStandardOutput());
  run.Err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

QString LogFileText(const QString& AFolder) {
  const QStringList files = QDir(AFolder).entryList({QStringLiteral("ping *.txt")}, QDir::Files);
  if (files.size() != 1) return QStringLiteral("files: %1").arg(files.size());
  QFile f(QDir(AFolder).filePath(files[0]));
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("unreadable");
  QByteArray bytes = f.readAll();
  if (!bytes.startsWith("\xEF\xBB\xBF")) return QStringLiteral("no byte-order mark");
  return QString::fromUtf8(bytes.mid(3)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

TEST(CommandLine, PingWritesWhatTheLogHoldsAndStopsAfterCount) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"reply"}, false);
  QTemporaryDir logs;
  const QString host = QString::fromStdString(peer.Address());
  const TRun run = RunProgram({QStringLiteral("ping"), host, QStringLiteral("-n"), QStringLiteral("120"),
                        QStringLiteral("--log-folder"), logs.path()});
  EXPECT_EQ(run.Status, 0) << run.Err.toStdString();
  EXPECT_EQ(run.Out, LogFileText(logs.path()));
  EXPECT_TRUE(run.Out.startsWith(QStringLiteral("正在 Ping ：\n")));
  EXPECT_EQ(run.Out.count(QStringLiteral("来自 ") + host + QStringLiteral(" 的回复：字节=10时间=")), 120);
  EXPECT_EQ(run.Out.count(QStringLiteral("已发送 = 50，已接收 = 50，")), 1);
  // The block of the 100th ping, and at the end the block of all 120.
  EXPECT_EQ(run.Out.count(QStringLiteral("已发送 = 100，已接收 = 100，")), 1);
  EXPECT_EQ(run.Out.count(QStringLiteral("已发送 = 120，已接收 = 120，")), 1);
  EXPECT_TRUE(run.Out.endsWith(QStringLiteral("300毫秒以上 0 次\n"))) << run.Out.right(200).toStdString();
  EXPECT_FALSE(run.Out.contains(QLatin1Char('\r')));
  EXPECT_TRUE(run.Err.startsWith(QStringLiteral("运行日志：") + logs.path() + QStringLiteral("/ping ") + host + QStringLiteral("日志")))
      << run.Err.toStdString();
}

// A forger off the path who knows our numbers sends an error ahead of every
// reply, quoting 8 bytes of the request, or more with a stamp not ours: the
// figures are those of the replies alone, and no router is blamed.
TEST(CommandLine, ForgedErrorsChangeNoFigure) {
  REQUIRE_TEST_NETWORK();
  for (const char* forgery : {"error:11:0:8:src=198.18.99.99", "error:3:1:16:mangled:src=198.18.99.99",
                              "error:11:0:26:mangled:src=198.18.99.99"}) {
    SCOPED_TRACE(forgery);
    testnet::PeerHost host({forgery, "reply"}, false);
    QTemporaryDir logs;
    const TRun run = RunProgram({QStringLiteral("ping"), QString::fromStdString(host.Address()), QStringLiteral("-n"),
                                 QStringLiteral("20"), QStringLiteral("--log-folder"), logs.path()});
    EXPECT_EQ(run.Status, 0) << run.Err.toStdString();
    EXPECT_TRUE(run.Out.contains(QStringLiteral("已发送 = 20，已接收 = 20，丢失 = 0 （0% 丢失）"))) << run.Out.toStdString();
    EXPECT_FALSE(run.Out.contains(QStringLiteral("198.18.99.99")));
    EXPECT_FALSE(run.Err.contains(QStringLiteral("198.18.99.99"))) << run.Err.toStdString();
  }
}

TEST(CommandLine, SilentHostEndsWithStatusOne) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  QTemporaryDir logs;
  const TRun run = RunProgram({QStringLiteral("ping"), QString::fromStdString(silent.Address()), QStringLiteral("-n"),
                        QStringLiteral("3"), QStringLiteral("--timeout-ms"), QStringLiteral("100"),
                        QStringLiteral("--log-folder"), logs.path()});
  EXPECT_EQ(run.Status, 1) << run.Err.toStdString();
  EXPECT_EQ(run.Out.count(QStringLiteral("请求超时。\n")), 3);
  EXPECT_FALSE(run.Out.contains(QStringLiteral("0.0.0.0")));
  // Three time-outs are no round trip; the figures stay at 0.
  EXPECT_TRUE(run.Out.contains(QStringLiteral("已发送 = 3，已接收 = 0，丢失 = 3 （100% 丢失）"))) << run.Out.toStdString();
  EXPECT_TRUE(run.Out.contains(QStringLiteral("  最短 = 0毫秒，最长 = 0毫秒，平均 = 0毫秒\n")));
  EXPECT_TRUE(run.Out.contains(QStringLiteral("300毫秒以上 0 次")));
  // The third time-out in a row tells that the host does not answer.
  EXPECT_TRUE(run.Err.contains(QStringLiteral("主机 ") + QString::fromStdString(silent.Address()) +
                               QStringLiteral(" 没有回复")))
      << run.Err.toStdString();
}

// Ctrl-C is Stop: the ping under way gets its grace and is then abandoned,
// without a line; the log is written, and the program ends at once, though
// the wait had 5 s to go.
TEST(CommandLine, InterruptStopsAtOnceAndWritesTheLog) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  QTemporaryDir logs;
  QProcess process;
  StartProgram(process, {QStringLiteral("ping"), QString::fromStdString(silent.Address()), QStringLiteral("--log-folder"),
                         logs.path()});
  ASSERT_TRUE(process.waitForStarted());
  QByteArray out;
  QElapsedTimer clock;
  clock.start();
  while (!out.contains("正在 Ping ：") && clock.elapsed() < 5000) {
    process.waitForReadyRead(100);
    out += process.readAllStandardOutput();
  }
  QThread::msleep(300);  // well into the first ping's wait
  clock.restart();
  // A program that has already ended has no id: kill(0) would interrupt
  // this whole process group.
  const pid_t pid = static_cast<pid_t>(process.processId());
  ASSERT_GT(pid, 0) << "the program ended before the interrupt";
  ::kill(pid, SIGINT);
  // Waiting for the ping would take the rest of its 5-second wait; a loaded
  // machine may well take a second or two to end the program.
  ASSERT_TRUE(process.waitForFinished(10000));
  const qint64 took = clock.elapsed();
  EXPECT_LT(took, 3500) << "the interrupt waited for the ping";
  RecordProperty("interrupt_ms", static_cast<int>(took));
  out += process.readAllStandardOutput();
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);  // no reply came
  const QString text = QString::fromUtf8(out);
  EXPECT_EQ(text, LogFileText(logs.path()));
  EXPECT_EQ(text, QStringLiteral("正在 Ping ：\n\n"));
}

TEST(CommandLine, SurveyListsTheTenRegionsWithTheirLatencies) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost fast({"reply"}, false);
  testnet::PeerHost slow({"wait:30", "reply"}, false);
  QStringList targets;
  for (int i = 0; i < 10; ++i) targets << QString::fromStdString(i == 1 ? slow.Address() : fast.Address());
  QTemporaryDir dir;
  const QString saved = dir.filePath(QStringLiteral("regions.txt"));
  const TRun run = RunProgram({QStringLiteral("survey"), QStringLiteral("--targets"), targets.join(QLatin1Char(',')),
                        QStringLiteral("--region-ms"), QStringLiteral("300"), QStringLiteral("--save"), saved});
  EXPECT_EQ(run.Status, 0) << run.Err.toStdString();
  const QStringList lines = run.Out.split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 21) << run.Out.toStdString();
  const char* labels[] = {"成都", "杭州", "广州", "香港", "深圳", "呼和浩特", "上海", "重庆", "北京", "张家口"};
  const QRegularExpression summary(
      QStringLiteral("^(\\S+) 平均 (\\d+)毫秒，最短 (\\d+)毫秒，最长 (\\d+)毫秒，丢包 0%$"));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(lines[i], QStringLiteral("正在 Ping ") + QString::fromUtf8(labels[i]) + QStringLiteral("："));
    const auto m = summary.match(lines[10 + i]);
    ASSERT_TRUE(m.hasMatch()) << lines[10 + i].toStdString();
    EXPECT_EQ(m.captured(1), QString::fromUtf8(labels[i]));
    if (i == 1) {
      EXPECT_GE(m.captured(2).toInt(), 30);
    } else {
      EXPECT_LE(m.captured(2).toInt(), 5);
    }
  }
  QFile file(saved);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));  // the log files' encoding
  EXPECT_EQ(QString::fromUtf8(bytes.mid(3)), QStringList(lines.mid(10, 10)).join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
}

// A region ends at its tick: the ping under way gets the grace and is then
// abandoned, and no ping starts after the tick to count in the ended region.
// Silent regions (a time-out of 2 s, longer than the region) alternate with
// a host that answers after 250 ms, more than the grace: a silent region has
// no line and no completed ping, and every line of an answering region is a
// reply showing the host's own latency, as many as the region counted.
TEST(CommandLine, SurveyPingsNoRegionAfterItsTick) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  testnet::PeerHost slow({"concurrent", "wait:250", "reply"}, false);
  QStringList targets;
  for (int i = 0; i < 10; ++i) targets << QString::fromStdString(i % 2 == 0 ? silent.Address() : slow.Address());
  const TRun run = RunProgram({QStringLiteral("survey"), QStringLiteral("-v"), QStringLiteral("--targets"),
                               targets.join(QLatin1Char(',')), QStringLiteral("--region-ms"), QStringLiteral("1000"),
                               QStringLiteral("--timeout-ms"), QStringLiteral("2000")});
  EXPECT_EQ(run.Status, 1) << "silent regions got no reply: " << run.Err.toStdString();
  const QRegularExpression replyLine(QStringLiteral("来自 (\\S+) 的回复：字节=\\d+时间=(\\d+)毫秒TTL=\\d+$"));
  const char* labels[] = {"成都", "杭州", "广州", "香港", "深圳", "呼和浩特", "上海", "重庆", "北京", "张家口"};
  int region = -1;
  std::vector<int> lines(10, 0);
  QStringList summaries;
  for (const QString& line : run.Out.split(QLatin1Char('\n'))) {
    if (line.startsWith(QStringLiteral("正在 Ping "))) {
      ++region;
      continue;
    }
    if (region < 0 || line.isEmpty()) continue;
    if (line.startsWith(QString::fromUtf8(labels[0]) + QLatin1Char(' ')) || !summaries.isEmpty()) {
      summaries << line;
      continue;
    }
    SCOPED_TRACE("region " + std::to_string(region + 1) + ": " + line.toStdString());
    const auto m = replyLine.match(line);
    ASSERT_TRUE(m.hasMatch()) << "no line but replies";
    EXPECT_NE(region % 2, 0) << "a line in a silent region";
    EXPECT_GE(m.captured(2).toInt(), 249);
    ++lines[static_cast<size_t>(region)];
  }
  EXPECT_EQ(region, 9) << run.Out.toStdString();
  ASSERT_EQ(summaries.size(), 10) << run.Out.toStdString();
  const QRegularExpression answered(
      QStringLiteral("^(\\S+) 平均 (\\d+)毫秒，最短 (\\d+)毫秒，最长 (\\d+)毫秒，丢包 0%$"));
  for (int r = 0; r < 10; ++r) {
    SCOPED_TRACE(summaries[r].toStdString());
    if (r % 2 == 0) {
      EXPECT_EQ(summaries[r], QString::fromUtf8(labels[r]) + QStringLiteral(" 无回复（没有完成的 Ping）"));
      continue;
    }
    const auto m = answered.match(summaries[r]);
    ASSERT_TRUE(m.hasMatch());
    EXPECT_GE(m.captured(3).toInt(), 249) << "a cut ping counted as a round trip";
    EXPECT_GT(lines[static_cast<size_t>(r)], 0);
  }
}

TEST(CommandLine, BadUsageEndsWithStatusTwoAndOneLine) {
  const struct {
    QStringList args;
    const char* message;
  } cases[] = {
      {{QStringLiteral("ping")}, "ping 需要一个主机"},
      {{QStringLiteral("ping"), QStringLiteral("198.18.0.2"), QStringLiteral("--bogus")}, "未知选项 --bogus"},
      {{QStringLiteral("ping"), QStringLiteral("198.18.0.2"), QStringLiteral("-n"), QStringLiteral("0")}, "-n 需要一个正整数"},
      {{QStringLiteral("survey"), QStringLiteral("-n"), QStringLiteral("3")}, "未知选项 -n"},
      {{QStringLiteral("trace")}, "trace 需要一个主机"},
      {{QStringLiteral("trace"), QStringLiteral("198.18.0.2"), QStringLiteral("-c"), QStringLiteral("0")}, "-c 需要 1 到 100000 之间的整数"},
      {{QStringLiteral("trace"), QStringLiteral("198.18.0.2"), QStringLiteral("-c"), QStringLiteral("100001")}, "-c 需要 1 到 100000 之间的整数"},
      {{QStringLiteral("trace"), QStringLiteral("198.18.0.2"), QStringLiteral("-n"), QStringLiteral("3")}, "未知选项 -n"},
      {{QStringLiteral("trace"), QStringLiteral("198.18.0.2"), QStringLiteral("x")}, "多余的参数 x"},
      {{QStringLiteral("traceroute")}, "未知命令 traceroute"},
      {{QStringLiteral("monitor"), QStringLiteral("--interval"), QStringLiteral("0.05")}, "--interval 需要 0.1 到 3600 之间的秒数"},
      // Bounds that do not rise would put every round trip in one bucket.
      {{QStringLiteral("monitor"), QStringLiteral("--buckets"), QStringLiteral("0.01,0.001")},
       "--buckets 需要从小到大、以逗号分隔的秒数（至多 40 个），例如 0.001,0.01,0.1,1"},
      {{QStringLiteral("ping"), QString()}, "ping 需要一个主机"},
      {{QStringLiteral("ping"), QStringLiteral("  ")}, "ping 需要一个主机"},
      {{QStringLiteral("ping"), QStringLiteral("--"), QStringLiteral("198.18.0.2"), QStringLiteral("x")}, "多余的参数 x"},
      // What is quoted back shows its control characters, never sends them.
      {{QStringLiteral("ping"), QStringLiteral("198.18.0.2"), QStringLiteral("--\x1B[2J")}, "未知选项 --<U+001B>[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    const TRun run = RunProgram(c.args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, QStringLiteral("quenvar-netcheck：") + QString::fromUtf8(c.message) + QStringLiteral("（用 --help 查看用法）\n"));
    EXPECT_TRUE(run.Out.isEmpty());
  }
  const TRun help = RunProgram({QStringLiteral("--help")});
  EXPECT_EQ(help.Status, 0);
  EXPECT_TRUE(help.Out.startsWith(QStringLiteral("用法：\n")));
  // The survey's way for the test network stays out of sight (the
  // monitor's own --targets is another option).
  const QString survey = help.Out.section(QStringLiteral("survey 的选项："), 1).section(QStringLiteral("\n\n"), 0, 0);
  EXPECT_FALSE(survey.isEmpty());
  EXPECT_FALSE(survey.contains(QStringLiteral("--targets"))) << survey.toStdString();
  // In each section the texts start in one column on a terminal, where a
  // Chinese character takes two: the column after the first two spaces
  // that follow a term, or after a continuation line's indent.
  for (const QString& section : help.Out.split(QStringLiteral("\n\n"))) {
    QList<qsizetype> columns;
    for (const QString& line : section.split(QLatin1Char('\n'))) {
      if (!line.startsWith(QStringLiteral("  "))) continue;
      const qsizetype gap = line.indexOf(QStringLiteral("  "), line.startsWith(QStringLiteral("   ")) ? 0 : 2);
      qsizetype text = gap;
      while (text < line.size() && line[text] == QLatin1Char(' ')) ++text;
      columns << DisplayWidth(QStringView(line).left(text));
    }
    for (qsizetype column : columns) EXPECT_EQ(column, columns.first()) << section.toStdString();
  }
}

// Snmp counter AName of the group AGroup ("Ip", "Udp", "Icmp") in this
// process's network namespace, or -1.
long long SnmpCounter(const char* AGroup, const char* AName) {
  QFile file(QStringLiteral("/proc/net/snmp"));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  const QString prefix = QString::fromLatin1(AGroup) + QLatin1Char(':');
  QStringList names;
  for (const QString& line : QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'))) {
    if (!line.startsWith(prefix)) continue;
    const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (names.isEmpty()) {
      names = fields;
      continue;
    }
    const qsizetype at = names.indexOf(QString::fromLatin1(AName));
    return at > 0 && at < fields.size() ? fields[at].toLongLong() : -1;
  }
  return -1;
}

// A host is text for the terminal, the run log and its name: one with an
// escape sequence, a line break or a character that turns the text around
// is refused before anything is sent, and shown with its code points.
TEST(CommandLine, HostWithControlOrFormatCharactersIsRefused) {
  const struct {
    const char* name;
    QStringList args;
    QString shown;
  } cases[] = {
      {"clear screen", {QStringLiteral("ping"), QStringLiteral("198.18.0.2\x1B[2J")}, QStringLiteral("198.18.0.2<U+001B>[2J")},
      {"window title and bell", {QStringLiteral("ping"), QStringLiteral("\x1B]0;x\x07" "198.18.0.2")},
       QStringLiteral("<U+001B>]0;x<U+0007>198.18.0.2")},
      {"forged line", {QStringLiteral("ping"), QStringLiteral("198.18.0.2\n来自 198.18.0.2 的回复")},
       QStringLiteral("198.18.0.2<U+000A>来自 198.18.0.2 的回复")},
      {"carriage return", {QStringLiteral("ping"), QStringLiteral("198.18.0.2\r")}, QStringLiteral("198.18.0.2<U+000D>")},
      {"delete and C1 control", {QStringLiteral("ping"), QStringLiteral("h\x7F\u0085")}, QStringLiteral("h<U+007F><U+0085>")},
      {"right-to-left override", {QStringLiteral("ping"), QStringLiteral("1\u202Eexe.")}, QStringLiteral("1<U+202E>exe.")},
      {"zero-width space", {QStringLiteral("ping"), QStringLiteral("quenvar\u200B.com")}, QStringLiteral("quenvar<U+200B>.com")},
      // (One at the very start is taken off by Qt with the arguments' decoding.)
      {"zero-width no-break space", {QStringLiteral("ping"), QStringLiteral("198.18\uFEFF.0.2")}, QStringLiteral("198.18<U+FEFF>.0.2")},
      {"tag beyond the plane", {QStringLiteral("ping"), QStringLiteral("h") + QString::fromUcs4(U"\U000E0041")},
       QStringLiteral("h<U+E0041>")},
      {"survey target",
       {QStringLiteral("survey"), QStringLiteral("--targets"),
        QStringLiteral("198.18.0.2,198.18.0.2,198.18.0.2,198.18.0.2,198.18.0.2,"
                       "198.18.0.2,198.18.0.2,198.18.0.2,198.18.0.2,198.18.\u202E0.2")},
       QStringLiteral("198.18.<U+202E>0.2")},
  };
  // In the test's own namespace nothing else sends: any datagram counted
  // there (an echo request, a name query) came from the program.
  const bool counted = testnet::IsIsolated();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir logs;
    const long long sentBefore = SnmpCounter("Ip", "OutRequests");
    QStringList args = c.args;
    if (args[0] == QLatin1String("ping")) args << QStringLiteral("--log-folder") << logs.path();
    const TRun run = RunProgram(args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, QStringLiteral("quenvar-netcheck：主机不能含有控制字符或格式字符：") + c.shown +
                           QStringLiteral("（用 --help 查看用法）\n"));
    EXPECT_TRUE(run.Out.isEmpty()) << run.Out.toStdString();
    EXPECT_TRUE(QDir(logs.path()).isEmpty());
    if (counted) {
      EXPECT_EQ(SnmpCounter("Ip", "OutRequests"), sentBefore);
    }
  }
  if (!counted) RecordProperty("sent", "not counted: the test process has no network namespace of its own");
}

// A copy of the program keeps its run logs beside it in a folder of the
// user's own; one unpacked where others may write sends them to the
// documents folder, and says where. The test's own namespace has no route to
// the host, so its one ping fails and nothing is sent.
TEST(CommandLine, CopyWhereOthersMayWriteLogsToTheDocumentsFolder) {
  REQUIRE_TEST_NETWORK();
  const struct {
    const char* name;
    mode_t mode;
    bool beside;
  } cases[] = {
      {"own folder", 0755, true},
      {"world-writable as /tmp", 01777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir home;
    QTemporaryDir folder;
    ASSERT_TRUE(home.isValid() && folder.isValid());
    const QString program = folder.filePath(QStringLiteral("quenvar-netcheck"));
    ASSERT_TRUE(QFile::copy(kProgram, program));
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), c.mode), 0);
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    const TRun run = RunProgram({QStringLiteral("ping"), QStringLiteral("198.18.0.2"), QStringLiteral("-n"), QStringLiteral("1")},
                                30000, program, env);
    ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
    EXPECT_EQ(run.Status, 1) << run.Err.toStdString();
    const QString logs =
        c.beside ? folder.path() + QLatin1Char('/') : home.filePath(QStringLiteral("Documents/Quenvar 本地网络侦测日志/"));
    EXPECT_TRUE(run.Err.contains(QStringLiteral("运行日志：") + logs + QStringLiteral("ping 198.18.0.2日志"))) << run.Err.toStdString();
    EXPECT_EQ(QDir(logs).entryList({QStringLiteral("ping *.txt")}, QDir::Files).size(), 1);
    if (!c.beside) {
      EXPECT_TRUE(QDir(folder.path()).entryList({QStringLiteral("ping *")}, QDir::Files).isEmpty());
    }
  }
}

// A host behind no route: each ping fails as it is sent; after three, one
// line on standard error says so and why, and nothing on standard output
// pretends otherwise.
TEST(CommandLine, HostBehindNoRouteIsToldOnStandardError) {
  REQUIRE_TEST_NETWORK();
  QTemporaryDir logs;
  const TRun run = RunProgram({QStringLiteral("ping"), QStringLiteral("198.18.250.2"), QStringLiteral("-n"),
                               QStringLiteral("5"), QStringLiteral("--log-folder"), logs.path()});
  EXPECT_EQ(run.Status, 1) << run.Err.toStdString();
  EXPECT_EQ(run.Err.count(QStringLiteral("连续失败")), 1) << run.Err.toStdString();
  EXPECT_TRUE(run.Err.startsWith(QStringLiteral("Ping 198.18.250.2 连续失败：网络不可达（"))) << run.Err.toStdString();
  EXPECT_FALSE(run.Out.contains(QStringLiteral("的回复")));
}

// A log folder that cannot take files is found before the first ping.
TEST(CommandLine, LogFolderIsCheckedAtStart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile plain(dir.filePath(QStringLiteral("plain")));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  const struct {
    QString folder;
    QString message;
  } cases[] = {
      {dir.filePath(QStringLiteral("missing")),
       QStringLiteral("quenvar-netcheck：日志文件夹“%1”无法使用：No such file or directory。请先创建它，或指定另一个文件夹。\n")
           .arg(dir.filePath(QStringLiteral("missing")))},
      {plain.fileName(), QStringLiteral("quenvar-netcheck：“%1”不是文件夹。请指定一个文件夹。\n").arg(plain.fileName())},
  };
  for (const auto& c : cases) {
    const TRun run = RunProgram({QStringLiteral("ping"), QStringLiteral("198.18.0.2"), QStringLiteral("--log-folder"), c.folder});
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, c.message);
    EXPECT_TRUE(run.Out.isEmpty()) << run.Out.toStdString();
  }
}

// A file the command should have written and could not makes the exit
// status 3, whatever the replies: the run log at the end, --save.
TEST(CommandLine, FileThatCouldNotBeWrittenEndsWithStatusThree) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"reply"}, false);
  const QString host = QString::fromStdString(peer.Address());
  {
    // The folder is there at the start and gone at the end.
    QTemporaryDir parent;
    const QString logs = parent.filePath(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkdir(logs));
    QProcess process;
    // (The host as pasted, with spaces around it, after the end of the options.)
    StartProgram(process, {QStringLiteral("ping"), QStringLiteral("-n"), QStringLiteral("100"), QStringLiteral("--log-folder"),
                           logs, QStringLiteral("--"), QStringLiteral("  ") + host + QStringLiteral(" ")});
    ASSERT_TRUE(process.waitForStarted());
    QThread::msleep(300);
    ASSERT_TRUE(QDir(logs).removeRecursively());
    ASSERT_TRUE(process.waitForFinished(30000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 3) << err.toStdString();
    EXPECT_TRUE(err.startsWith(QStringLiteral("运行日志未写入：无法创建文件“") + logs + QStringLiteral("/ping ") + host +
                               QStringLiteral("日志")))
        << err.toStdString();
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()).count(QStringLiteral(" 的回复：字节=10时间=")), 100);
  }
  {
    QTemporaryDir dir;
    QStringList targets;
    for (int i = 0; i < 10; ++i) targets << host;
    const QString save = dir.filePath(QStringLiteral("missing/result.txt"));
    const TRun run = RunProgram({QStringLiteral("survey"), QStringLiteral("--targets"), targets.join(QLatin1Char(',')),
                                 QStringLiteral("--region-ms"), QStringLiteral("50"), QStringLiteral("--save"), save});
    EXPECT_EQ(run.Status, 3) << run.Err.toStdString();
    EXPECT_TRUE(run.Err.startsWith(QStringLiteral("无法创建文件“") + save)) << run.Err.toStdString();
    EXPECT_EQ(run.Out.count(QLatin1Char('\n')), 10 + 10);
  }
}

// The path test: the report on standard output, the same text saved in the
// run logs' encoding, the exit status by whether the host itself answered;
// Ctrl-C ends it with what it has.
TEST(CommandLine, TracePrintsTheReportSavesItAndTellsByItsStatus) {
  REQUIRE_TEST_NETWORK();
  testnet::RoutedPathOptions options;
  options.SilentRouters = {2};
  testnet::RoutedPath path(options);
  const QString host = QString::fromStdString(path.HostAddress());
  QTemporaryDir dir;
  const QString save = dir.filePath(QStringLiteral("report.txt"));
  const QStringList quick = {QStringLiteral("--round-ms"), QStringLiteral("50"), QStringLiteral("--timeout-ms"),
                             QStringLiteral("300")};
  const TRun run = RunProgram(QStringList{QStringLiteral("trace"), host, QStringLiteral("-c"), QStringLiteral("3"),
                                          QStringLiteral("--save"), save} + quick);
  EXPECT_EQ(run.Status, 0) << run.Err.toStdString();
  EXPECT_TRUE(run.Err.isEmpty()) << run.Err.toStdString();  // no progress line off a terminal
  const QStringList lines = run.Out.split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 12) << run.Out.toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("Quenvar-本地网络侦测 链路测试报告"));
  EXPECT_EQ(lines[1], QStringLiteral("目标主机：") + host);
  EXPECT_EQ(lines[3], QStringLiteral("测试轮数：3"));
  EXPECT_TRUE(lines[6].startsWith(QStringLiteral("跳数  主机")));
  EXPECT_TRUE(lines[7].startsWith(QStringLiteral("  1.  ") + QString::fromStdString(path.RouterAddresses()[0])));
  EXPECT_TRUE(lines[8].startsWith(QStringLiteral("  2.  ???  ")));
  EXPECT_TRUE(lines[10].startsWith(QStringLiteral("  4.  ") + host));
  QFile saved(save);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray("\xEF\xBB\xBF") + run.Out.toUtf8().replace("\n", "\r\n"));
  // Saved again onto it: the report replaces it, and says so.
  const TRun again = RunProgram(QStringList{QStringLiteral("trace"), host, QStringLiteral("-c"), QStringLiteral("1"),
                                            QStringLiteral("--save"), save} + quick);
  EXPECT_EQ(again.Status, 0) << again.Err.toStdString();
  EXPECT_EQ(again.Err, QStringLiteral("报告已保存，替换了原有的文件“%1”。\n").arg(save));

  // Behind the last router nobody answers: the report shows the hops that
  // did and one more, and the status says the host did not.
  testnet::RoutedPathOptions deaf;
  deaf.Routers = 2;
  deaf.HostScript = std::vector<std::string>{};
  deaf.ReportRequests = false;
  testnet::RoutedPath silent(deaf);
  const TRun none = RunProgram(QStringList{QStringLiteral("trace"), QString::fromStdString(silent.HostAddress()),
                                           QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("--max-hops"),
                                           QStringLiteral("5")} + quick);
  EXPECT_EQ(none.Status, 1) << none.Err.toStdString();
  EXPECT_TRUE(none.Out.contains(QStringLiteral("  3.  ???  "))) << none.Out.toStdString();
  EXPECT_FALSE(none.Out.contains(QStringLiteral("  4.  ")));

  const QString missing = dir.filePath(QStringLiteral("missing/report.txt"));
  const TRun unsaved = RunProgram(QStringList{QStringLiteral("trace"), host, QStringLiteral("-c"), QStringLiteral("1"),
                                              QStringLiteral("--save"), missing} + quick);
  EXPECT_EQ(unsaved.Status, 3);
  EXPECT_TRUE(unsaved.Err.startsWith(QStringLiteral("无法创建文件“") + missing)) << unsaved.Err.toStdString();
  EXPECT_TRUE(unsaved.Out.startsWith(QStringLiteral("Quenvar-本地网络侦测 链路测试报告\n")));

  QProcess process;
  StartProgram(process, QStringList{QStringLiteral("trace"), host, QStringLiteral("-c"), QStringLiteral("10000")} + quick);
  ASSERT_TRUE(process.waitForStarted());
  QThread::msleep(500);
  QElapsedTimer clock;
  clock.start();
  ::kill(static_cast<pid_t>(process.processId()), SIGINT);
  // 10000 rounds would take minutes; a loaded machine may take a second or
  // two to end the program.
  ASSERT_TRUE(process.waitForFinished(10000));
  EXPECT_LT(clock.elapsed(), 3500);
  EXPECT_EQ(process.exitCode(), 0);
  const QString out = QString::fromUtf8(process.readAllStandardOutput());
  EXPECT_TRUE(out.contains(QStringLiteral("  4.  ") + host)) << out.toStdString();
}

// IPv6 on the routed path, as a user types it: an address with brackets,
// replies with their hop limit, a log named by the file rule (":" as "_"),
// and the path test's hops in IPv6.
TEST(CommandLine, PingAndTraceAnIPv6HostOnTheRoutedPath) {
  REQUIRE_TEST_NETWORK();
  testnet::RoutedPathOptions options;
  options.SilentRouters = {2};
  testnet::RoutedPath path(options);
  const QString host = QString::fromStdString(path.HostAddress6());
  QTemporaryDir logs;
  const TRun ping = RunProgram({QStringLiteral("ping"), QStringLiteral("[%1]").arg(host), QStringLiteral("-n"),
                                QStringLiteral("3"), QStringLiteral("--log-folder"), logs.path()});
  EXPECT_EQ(ping.Status, 0) << ping.Err.toStdString();
  static const QRegularExpression reply(QStringLiteral("来自 %1 的回复：字节=10时间=\\d+毫秒TTL=61\n")
                                            .arg(QRegularExpression::escape(host)));
  EXPECT_EQ(ping.Out.count(reply), 3) << ping.Out.toStdString();
  EXPECT_EQ(ping.Out, LogFileText(logs.path()));
  QString fileHost = QStringLiteral("[%1]").arg(host);
  fileHost.replace(QLatin1Char(':'), QLatin1Char('_'));
  EXPECT_TRUE(ping.Err.contains(QStringLiteral("/ping ") + fileHost + QStringLiteral("日志"))) << ping.Err.toStdString();

  const TRun trace = RunProgram({QStringLiteral("trace"), QStringLiteral("-6"), host, QStringLiteral("-c"),
                                 QStringLiteral("2"), QStringLiteral("--round-ms"), QStringLiteral("50"),
                                 QStringLiteral("--timeout-ms"), QStringLiteral("300")});
  EXPECT_EQ(trace.Status, 0) << trace.Err.toStdString();
  const QStringList lines = trace.Out.split(QLatin1Char('\n'));
  ASSERT_GE(lines.size(), 11) << trace.Out.toStdString();
  EXPECT_TRUE(lines[7].startsWith(QStringLiteral("  1.  ") + QString::fromStdString(path.RouterAddresses6()[0])));
  EXPECT_TRUE(lines[8].startsWith(QStringLiteral("  2.  ???  ")));
  EXPECT_TRUE(lines[10].startsWith(QStringLiteral("  4.  ") + host)) << trace.Out.toStdString();

  // Both families at once is no family.
  const TRun both = RunProgram({QStringLiteral("ping"), QStringLiteral("-4"), QStringLiteral("-6"), host});
  EXPECT_EQ(both.Status, 2);
}

// A path test to this machine itself ends at once: the kernel's echo reply
// is the host's answer, at hop 1, and our own request looped back is none.
TEST(CommandLine, TraceToThisMachineIsOneHopThatAnswers) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer(testnet::KernelEcho);
  for (const QString& host : {QStringLiteral("127.0.0.1"), QString::fromStdString(peer.LocalAddress())}) {
    SCOPED_TRACE(host.toStdString());
    const TRun run = RunProgram({QStringLiteral("trace"), host, QStringLiteral("-c"), QStringLiteral("2"),
                                 QStringLiteral("--round-ms"), QStringLiteral("50")});
    EXPECT_EQ(run.Status, 0) << run.Err.toStdString();
    const QStringList lines = run.Out.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 9) << run.Out.toStdString();
    EXPECT_TRUE(lines[7].startsWith(QStringLiteral("  1.  ") + host + QStringLiteral("  "))) << lines[7].toStdString();
    EXPECT_TRUE(lines[7].contains(QStringLiteral(" 0.0%       2 "))) << lines[7].toStdString();
  }
}

// Without arguments the command becomes the window program beside it, and
// only from a folder where nobody else can swap it: the copies sit in a fresh
// folder of root's under /run, safe as it is, opened to everyone, or opened to
// everyone with the sticky bit (as /tmp is), which keeps root's files root's.
TEST(CommandLine, WithoutArgumentsBecomesTheWindowOnlyFromASafeFolder) {
  const struct {
    const char* name;
    mode_t mode;
    bool starts;
  } cases[] = {
      {"root's folder", 0755, true},
      {"a folder others may write", 0777, false},
      {"a sticky folder others may write", 01777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char made[] = "/run/quenvar-command-XXXXXX";
    if (::geteuid() != 0 || !::mkdtemp(made)) GTEST_SKIP() << "needs root, for a folder of root's under /run";
    const QString folder = QString::fromLatin1(made);
    const QString program = folder + QStringLiteral("/quenvar-netcheck");
    const QString window = folder + QStringLiteral("/quenvar-netcheck-window");
    ASSERT_TRUE(QFile::copy(kProgram, program));
    ASSERT_TRUE(QFile::copy(QFileInfo(kProgram).path() + QStringLiteral("/quenvar-netcheck-window"), window));
    ASSERT_EQ(::chmod(made, c.mode), 0);
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    StartProgram(process, {}, program, env);
    ASSERT_TRUE(process.waitForStarted());
    const QString exe = QStringLiteral("/proc/%1/exe").arg(process.processId());
    QElapsedTimer clock;
    clock.start();
    bool becameWindow = false;
    while (!becameWindow && process.state() == QProcess::Running && clock.elapsed() < 10000) {
      becameWindow = QFileInfo(exe).symLinkTarget() == window;
      if (!becameWindow) process.waitForFinished(20);
    }
    if (process.state() == QProcess::Running) {
      process.kill();
      process.waitForFinished();
    }
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QDir(folder).removeRecursively();
    EXPECT_EQ(becameWindow, c.starts) << err.toStdString();
    if (!c.starts) {
      EXPECT_EQ(process.exitCode(), 1);
      // In Chinese, naming the folder, with a way out that is not the command that failed.
      EXPECT_TRUE(err.startsWith(QStringLiteral("quenvar-netcheck：无法打开窗口：文件夹 ") + folder +
                                 QStringLiteral(" 其他用户可以写入，且没有粘滞位。\n")))
          << err.toStdString();
      EXPECT_TRUE(err.contains(QStringLiteral("chmod go-w ") + folder)) << err.toStdString();
      EXPECT_FALSE(err.contains(QStringLiteral("make run"))) << err.toStdString();
    }
  }
}

}  // namespace
