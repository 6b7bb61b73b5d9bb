// The program's command line, run as a user runs it: a process with no
// display at all, against test hosts in peer namespaces.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <QThread>

#include <csignal>

#include "QtPrinters.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

// Status stays -1 when the process did not exit normally, so a crash or a kill can't be mistaken
// for one of the exit codes 0, 1 and 2 that the tests expect.
struct TRun {
  int Status = -1;
  QString Out;
  QString Err;
};

// The program with no display variables at all, in a C.UTF-8 locale.
void StartProgram(QProcess& AProcess, const QStringList& AArgs) {
  // This is a copy of the test's own environment, so the removals below touch the child process
  // alone.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
    env.remove(QString::fromLatin1(name));
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
  AProcess.setProcessEnvironment(env);
  AProcess.start(QStringLiteral(QUENVAR_PROGRAM_PATH), AArgs);
}

// Runs the program to its end and collects both channels. A run longer than AMs is killed and
// waited for again, so that the process is gone before its output is read; the kill counts as a
// crash exit, which gives Status -1.
TRun RunProgram(const QStringList& AArgs, int AMs = 30000) {
  QProcess process;
  StartProgram(process, AArgs);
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

// The text of the single ping log in AFolder, with its line breaks turned to LF so that it
// compares directly with standard output. A problem comes back as text too: two logs give "files:
// 2", which then shows up in the failed comparison.
QString LogFileText(const QString& AFolder) {
  const QStringList files = QDir(AFolder).entryList({QStringLiteral("ping *.txt")}, QDir::Files);
  if (files.size() != 1) return QStringLiteral("files: %1").arg(files.size());
  QFile f(QDir(AFolder).filePath(files[0]));
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("unreadable");
  QByteArray bytes = f.readAll();
  if (!bytes.startsWith("\xEF\xBB\xBF")) return QStringLiteral("no byte-order mark");
  // The mark is three bytes long, hence mid(3).
  return QString::fromUtf8(bytes.mid(3)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// With 120 pings, statistics blocks come after the 50th and the 100th. The 20 pings after that
// fill no block, so the one written at the end still says 100.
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
  // The block of the 100th ping, and again from the Stop at the end.
  EXPECT_EQ(run.Out.count(QStringLiteral("已发送 = 100，已接收 = 100，")), 2);
  EXPECT_TRUE(run.Out.endsWith(QStringLiteral("300毫秒以上 0 次\n"))) << run.Out.right(200).toStdString();
  EXPECT_FALSE(run.Out.contains(QLatin1Char('\r')));
  // The log's path goes to standard error, which leaves standard output equal to the log,
  // character for character.
  EXPECT_TRUE(run.Err.startsWith(QStringLiteral("运行日志：") + logs.path() + QStringLiteral("/ping ") + host + QStringLiteral("日志")))
      << run.Err.toStdString();
}

TEST(CommandLine, SilentHostEndsWithStatusOne) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  QTemporaryDir logs;
  const TRun run = RunProgram({QStringLiteral("ping"), QString::fromStdString(silent.Address()), QStringLiteral("-n"),
                        QStringLiteral("3"), QStringLiteral("--timeout-ms"), QStringLiteral("100"),
                        QStringLiteral("--log-folder"), logs.path()});
  EXPECT_EQ(run.Status, 1) << run.Err.toStdString();
  EXPECT_EQ(run.Out.count(QStringLiteral("来自 0.0.0.0 的回复：字节=0时间=")), 3);
}

// Ctrl-C is Stop: the ping under way gets its grace and its line, the log
// is written, and the program ends at once, though the wait had 5 s to go.
TEST(CommandLine, InterruptStopsAtOnceAndWritesTheLog) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  QTemporaryDir logs;
  QProcess process;
  StartProgram(process, {QStringLiteral("ping"), QString::fromStdString(silent.Address()), QStringLiteral("--log-folder"),
                         logs.path()});
  ASSERT_TRUE(process.waitForStarted());
  // Kept as raw bytes until the end: one read may stop in the middle of a UTF-8 character, and
  // decoding piece by piece would damage it.
  QByteArray out;
  QElapsedTimer clock;
  clock.start();
  // The signal must not come before the run has begun, so the heading is awaited first, for about
  // 5 s at most.
  while (!out.contains("正在 Ping ：") && clock.elapsed() < 5000) {
    process.waitForReadyRead(100);
    out += process.readAllStandardOutput();
  }
  QThread::msleep(300);  // well into the first ping's wait
  // Restarted here so that only the time from the signal to the exit is measured.
  clock.restart();
  ::kill(static_cast<pid_t>(process.processId()), SIGINT);
  ASSERT_TRUE(process.waitForFinished(3000));
  const qint64 took = clock.elapsed();
  EXPECT_LT(took, 1000) << "the interrupt waited for the ping";
  RecordProperty("interrupt_ms", static_cast<int>(took));
  // Earlier reads took their bytes out of the process's buffer, so the remainder is appended to
  // them to make the whole output.
  out += process.readAllStandardOutput();
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);  // no reply came
  const QString text = QString::fromUtf8(out);
  EXPECT_EQ(text, LogFileText(logs.path()));
  EXPECT_EQ(text.count(QStringLiteral("来自 0.0.0.0 的回复：字节=0时间=")), 1);
}

// Ten regions share two hosts: only index 1 goes to the slow one, which holds its reply for 30 ms.
// A latency that landed on the wrong label would therefore break one of the limits below.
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
  // Ten headings, ten summaries, and the empty piece that split leaves after the last line break:
  // 10 + 10 + 1 = 21.
  ASSERT_EQ(lines.size(), 21) << run.Out.toStdString();
  const char* labels[] = {"成都", "杭州", "广州", "香港", "深圳", "呼和浩特", "上海", "重庆", "北京", "张家口"};
  // The groups are label, average, shortest and longest; the anchors make the pattern cover the
  // whole line.
  const QRegularExpression summary(QStringLiteral("^(\\S+) 平均 (\\d+)毫秒，最短 (\\d+)毫秒，最长 (\\d+)毫秒$"));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(lines[i], QStringLiteral("正在 Ping ") + QString::fromUtf8(labels[i]) + QStringLiteral("："));
    // Summaries follow all the headings in the same order, so region i has its heading at i and
    // its summary at 10 + i.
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

// Options belong to their command: -n is known to ping, yet survey rejects it. A known option with
// a bad value, such as -n 0, gets a message of its own.
TEST(CommandLine, BadUsageEndsWithStatusTwoAndOneLine) {
  const struct {
    QStringList args;
    const char* message;
  } cases[] = {
      {{QStringLiteral("ping")}, "ping 需要一个主机"},
      {{QStringLiteral("ping"), QStringLiteral("198.18.0.2"), QStringLiteral("--bogus")}, "未知选项 --bogus"},
      {{QStringLiteral("ping"), QStringLiteral("198.18.0.2"), QStringLiteral("-n"), QStringLiteral("0")}, "-n 需要一个正整数"},
      {{QStringLiteral("survey"), QStringLiteral("-n"), QStringLiteral("3")}, "未知选项 -n"},
      {{QStringLiteral("trace")}, "未知命令 trace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    const TRun run = RunProgram(c.args);
    EXPECT_EQ(run.Status, 2);
    // The whole of standard error is compared, so a second line or a stray warning fails the case
    // too.
    EXPECT_EQ(run.Err, QStringLiteral("quenvar-netcheck：") + QString::fromUtf8(c.message) + QStringLiteral("（用 --help 查看用法）\n"));
    EXPECT_TRUE(run.Out.isEmpty());
  }
  // Help that was asked for is a success: status 0, and the text on standard output instead of
  // standard error.
  const TRun help = RunProgram({QStringLiteral("--help")});
  EXPECT_EQ(help.Status, 0);
  EXPECT_TRUE(help.Out.startsWith(QStringLiteral("用法：\n")));
  EXPECT_FALSE(help.Out.contains(QStringLiteral("--targets")));  // the test network's way stays out of sight
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before QCoreApplication, since a process that already has several threads can't
  // enter a new user namespace. The programs started later inherit the isolation.
  testnet::IsolateThisProcess();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
