// The monitor command as an admin meets it: what it refuses at start (a bad
// targets file, a port in use, more probes than the helper keeps), and that
// /metrics keeps answering while scrapers pile on and the targets file is
// read again, without a probe lost. Every target lives on this test's own
// network.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HelperCopy.h"
#include "MonitorProcess.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

using monitortest::Sample;
using monitortest::Scrape;
using monitortest::TChild;

const QString kProgram = QStringLiteral(QUENVAR_PROGRAM_PATH);
constexpr int kStartMs = 20000;  // a loaded machine's start, with a look at the helper
const QString kStarted = QStringLiteral("正在监测");

bool WriteFile(const QString& APath, const QByteArray& AText) {
  QFile f(APath);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(AText) == AText.size() && f.flush();
}

// A TCP port on loopback that nothing listens on now.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(MonitorCommandNet, WhatItCannotServeIsRefusedAtStartWithStatusTwo) {
  REQUIRE_TEST_NETWORK();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString good = dir.filePath(QStringLiteral("good"));
  const QString bad = dir.filePath(QStringLiteral("bad"));
  ASSERT_TRUE(WriteFile(good, "one 198.18.1.2\n"));
  ASSERT_TRUE(WriteFile(bad, "# sites\none 198.18.1.2\ntwo\n"));

  // A port another program holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const QString held = QStringLiteral("127.0.0.1:%1").arg(ntohs(a.sin_port));

  const struct {
    const char* Name;
    QStringList Args;
    QString Told;
  } cases[] = {
      {"a bad line", {QStringLiteral("--targets"), bad}, QStringLiteral("第 3 行：应为“名称 主机”两项，实际有 1 项")},
      {"no such file", {QStringLiteral("--targets"), dir.filePath(QStringLiteral("none"))}, QStringLiteral("无法读取目标文件")},
      {"a port in use", {QStringLiteral("--targets"), good, QStringLiteral("--listen"), held},
       QStringLiteral("无法在 %1 上提供指标").arg(held)},
      {"no address", {QStringLiteral("--targets"), good, QStringLiteral("--listen"), QStringLiteral("nowhere")},
       QStringLiteral("无法在 nowhere 上提供指标")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TChild monitor(kProgram, QStringList{QStringLiteral("monitor")} + c.Args);
    const std::optional<int> status = monitor.Ended(kStartMs);
    ASSERT_TRUE(status) << "it went on: " << monitor.Output().toStdString();
    EXPECT_EQ(*status, 2);
    EXPECT_TRUE(monitor.Output().contains(c.Told)) << monitor.Output().toStdString();
    EXPECT_FALSE(monitor.Output().contains(kStarted));
  }
  ::close(holder);
}

// Scrapers on several threads, one connection a scrape, while the targets
// file changes and is read again at SIGHUP: every scrape answered, the kept
// target counting on across the reloads, the dropped target's series gone,
// and no probe of a host that answers everything lost.
TEST(MonitorCommandNet, ScrapesAndReloadsLoseNoProbe) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost host(testnet::KernelEcho);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString targets = dir.filePath(QStringLiteral("targets"));
  const QByteArray kept = "kept " + QByteArray::fromStdString(host.Address()) + "\n";
  const QByteArray first = kept + "leaving " + QByteArray::fromStdString(host.Address6()) + "\n";
  const QByteArray second = kept + "coming " + QByteArray::fromStdString(host.Address6()) + "\n";
  ASSERT_TRUE(WriteFile(targets, first));
  const uint16_t port = FreePort();
  TChild monitor(kProgram, {QStringLiteral("monitor"), QStringLiteral("--targets"), targets, QStringLiteral("--interval"),
                            QStringLiteral("0.1"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port)});
  ASSERT_TRUE(monitor.WaitForOutput(kStarted, kStartMs)) << monitor.Output().toStdString();

  constexpr int kScrapers = 6;
  constexpr int kMostScrapes = 3000;  // each: the loop ends even if the reloads never do
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::mutex lock;
  std::vector<std::string> failures;  // under lock
  std::vector<std::thread> scrapers;
  for (int s = 0; s < kScrapers; ++s)
    scrapers.emplace_back([&] {
      for (int i = 0; i < kMostScrapes && !done.load(); ++i) {
        const std::optional<QByteArray> body = Scrape(port);
        // Every answer holds the kept target, whichever file it was read under.
        if (body && Sample(*body, QStringLiteral("quenvar_probes_sent_total"), QStringLiteral("target=\"kept\""))) {
          ++answered;
          continue;
        }
        std::lock_guard<std::mutex> guard(lock);
        failures.push_back(body ? body->left(300).toStdString() : std::string("no answer"));
      }
    });

  // The kept target's count before the first reload.
  std::optional<double> sentBefore;
  for (int i = 0; i < 100 && !sentBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (const std::optional<QByteArray> body = Scrape(port))
      sentBefore = Sample(*body, QStringLiteral("quenvar_probes_sent_total"), QStringLiteral("target=\"kept\""));
  }
  ASSERT_TRUE(sentBefore);

  constexpr int kReloads = 7;  // the last one reads the second file
  for (int r = 0; r < kReloads; ++r) {
    ASSERT_TRUE(WriteFile(targets, r % 2 == 0 ? second : first));
    monitor.Signal(SIGHUP);
    ASSERT_TRUE(monitor.WaitForOutput(QStringLiteral("已重新读取目标文件"), kStartMs, r + 1)) << monitor.Output().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done = true;
  for (std::thread& t : scrapers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " scrapes failed, the first: " << failures.front();
  EXPECT_GT(answered.load(), kScrapers);

  const std::optional<QByteArray> last = Scrape(port);
  ASSERT_TRUE(last);
  const auto of = [&](const char* AName, const char* ATarget) {
    return Sample(*last, QString::fromLatin1(AName), QStringLiteral("target=\"%1\"").arg(QLatin1String(ATarget)));
  };
  const std::optional<double> sent = of("quenvar_probes_sent_total", "kept");
  const std::optional<double> lost = of("quenvar_probes_lost_total", "kept");
  const std::optional<double> replies = of("quenvar_probe_round_trip_seconds_count", "kept");
  ASSERT_TRUE(sent && lost && replies) << last->toStdString();
  EXPECT_GT(*sent, *sentBefore + 30) << "the kept target counts on across the reloads";
  EXPECT_EQ(*lost, 0);
  // A probe out at a reload is neither answered nor lost; any other is answered.
  EXPECT_GE(*replies, *sent - kReloads - 2);
  EXPECT_FALSE(of("quenvar_probes_sent_total", "leaving")) << "a dropped target's series go";
  EXPECT_TRUE(of("quenvar_probes_sent_total", "coming"));
  EXPECT_EQ(of("quenvar_probes_lost_total", "coming").value_or(-1), 0);
}

// As a user without the right to ping, the monitor pings through the helper
// and keeps to its pace: a file that would ask more of it is refused at
// start with what to do; one within it runs and is answered.
TEST(MonitorCommandNet, ThroughTheHelperMoreThanItsPaceIsRefused) {
  REQUIRE_TEST_NETWORK();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for the helper's file capability and another user";
  THelperCopy helper(QUENVAR_ICMP_HELPER_PATH, true);
  if (!helper.Ready()) GTEST_SKIP() << helper.Why();
  // The program beside its helper, as the package installs them, and ICMP
  // datagram sockets closed to every group: the helper is the only road.
  const std::string program = helper.Folder() + "/quenvar-netcheck";
  std::filesystem::copy_file(kProgram.toStdString(), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  FILE* groups = std::fopen("/proc/sys/net/ipv4/ping_group_range", "w");
  ASSERT_TRUE(groups);
  std::fputs("1 0", groups);
  ASSERT_EQ(std::fclose(groups), 0);

  testnet::PeerHost host(testnet::KernelEcho);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);  // for the user's reading
  const auto targetsFile = [&](int ACount) {
    QByteArray text;
    for (int i = 0; i < ACount; ++i) text += "t" + QByteArray::number(i) + " " + QByteArray::fromStdString(host.Address()) + "\n";
    const QString path = dir.filePath(QStringLiteral("targets-%1").arg(ACount));
    EXPECT_TRUE(WriteFile(path, text));
    return path;
  };
  const uint16_t port = FreePort();
  const auto asUser = [&](const QString& ATargets) {
    return QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                       QString::fromStdString(program), QStringLiteral("monitor"), QStringLiteral("--targets"), ATargets,
                       QStringLiteral("--interval"), QStringLiteral("0.1"), QStringLiteral("--listen"),
                       QStringLiteral("127.0.0.1:%1").arg(port)};
  };

  // 30 targets ten times a second: 300 probes a second, the helper keeps 200.
  TChild refused(QStringLiteral("setpriv"), asUser(targetsFile(30)));
  const std::optional<int> status = refused.Ended(kStartMs);
  ASSERT_TRUE(status) << refused.Output().toStdString();
  EXPECT_EQ(*status, 2);
  EXPECT_TRUE(refused.Output().contains(QStringLiteral("30 个目标每 0.1 秒探测一次，即每秒 300.0 次，超过了 Ping 帮助程序每秒 200 次的上限")))
      << refused.Output().toStdString();
  EXPECT_TRUE(refused.Output().contains(QStringLiteral("net.ipv4.ping_group_range")));

  // 15 of them: 150 a second, within its pace, answered through it.
  TChild running(QStringLiteral("setpriv"), asUser(targetsFile(15)));
  ASSERT_TRUE(running.WaitForOutput(kStarted, kStartMs)) << running.Output().toStdString();
  std::optional<double> replies;
  for (int i = 0; i < 200 && replies.value_or(0) < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (const std::optional<QByteArray> body = Scrape(port))
      replies = Sample(*body, QStringLiteral("quenvar_probe_round_trip_seconds_count"), QStringLiteral("target=\"t14\""));
  }
  EXPECT_GE(replies.value_or(0), 10) << running.Output().toStdString();
  const std::optional<QByteArray> body = Scrape(port);
  ASSERT_TRUE(body);
  EXPECT_EQ(Sample(*body, QStringLiteral("quenvar_probe_failures_total"), QStringLiteral("reason=\"no_right\",region=\"\",target=\"t0\"")), 0.0);
}

}  // namespace
