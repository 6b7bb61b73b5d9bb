// The monitor with the real thing: Debian's Prometheus server scrapes two
// monitors (two sites) on the test network every second, and the test asks
// it through its HTTP API what a user's dashboards and alerts would ask:
// the loss ratio from the counters, the median round trip from the
// histogram, a silent target's loss, a failing name's reason, and the path's
// lossy hop. Nothing leaves the machine: the monitors, the server and every
// target live in this test's own network namespace and its peers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

const QString kProgram = QStringLiteral(QUENVAR_PROGRAM_PATH);
constexpr int kPrometheusPort = 9090;

// A process of the test's, ended when it goes.
class TChild {
public:
  TChild(const QString& AProgram, const QStringList& AArgs) {
    FProcess.setProcessChannelMode(QProcess::MergedChannels);
    FProcess.start(AProgram, AArgs);
    FProcess.waitForStarted();
  }
  ~TChild() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.terminate();
    if (!FProcess.waitForFinished(10000)) {
      FProcess.kill();
      FProcess.waitForFinished();
    }
  }
  QString Output() { return QString::fromUtf8(FProcess.readAll()); }

private:
  QProcess FProcess;
};

// GET of a URL on this machine, through curl: the body, or nothing.
std::optional<QByteArray> Get(const QString& AUrl) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), {QStringLiteral("-sfg"), QStringLiteral("--max-time"), QStringLiteral("10"), AUrl});
  if (!curl.waitForFinished(15000) || curl.exitCode() != 0) return std::nullopt;
  return curl.readAllStandardOutput();
}

// One value of an instant query, or nothing when the query gave no single sample.
std::optional<double> Query(const QString& AExpression) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("query"), AExpression);
  const std::optional<QByteArray> body = Get(QStringLiteral("http://127.0.0.1:%1/api/v1/query?").arg(kPrometheusPort) +
                                             query.toString(QUrl::FullyEncoded));
  if (!body) return std::nullopt;
  if (qEnvironmentVariableIsSet("QVT_SHOW_QUERIES")) std::printf("%s\n%s\n", qPrintable(AExpression), body->constData());
  const QJsonArray result = QJsonDocument::fromJson(*body).object()[QStringLiteral("data")].toObject()[QStringLiteral("result")].toArray();
  if (result.size() != 1) return std::nullopt;
  bool ok = false;
  const double value = result[0].toObject()[QStringLiteral("value")].toArray()[1].toString().toDouble(&ok);
  return ok ? std::optional<double>(value) : std::nullopt;
}

// Asks AReady twice a second until it holds or AMs have passed: each look
// is a query of the server's, not worth more often.
bool Eventually(const std::function<bool()>& AReady, int AMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  while (!AReady()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QThread::msleep(500);
  }
  return true;
}

TEST(MonitorPrometheusNet, PrometheusReadsTheLossTheDelayAndTheReasons) {
  REQUIRE_ISOLATION("network and resolver");
  const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
  if (prometheus.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
    GTEST_SKIP() << "prometheus or curl is not installed (scripts/setup.sh installs them)";

  // The targets: a host 20 ms away that answers every request at once, a
  // host behind a router that drops 30 % of what it forwards to it, a
  // silent host and a name that does not resolve.
  testnet::PeerHost delayed({"concurrent", "wait:20", "reply"}, false);
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  testnet::RoutedPathOptions lossy;
  lossy.Routers = 2;
  lossy.Losses = {{2, 3}};
  testnet::RoutedPath path(lossy);
  testnet::DnsHost dns({{"delayed.sites.test", delayed.Address()}});

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto write = [&](const QString& AName, const QByteArray& AText) {
    QFile f(dir.filePath(AName));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(AText);
    return dir.filePath(AName);
  };
  const QString siteA = write(QStringLiteral("site-a"), "delayed delayed.sites.test\nlossy " +
                                                           QByteArray::fromStdString(path.HostAddress()) + "\nsilent " +
                                                           QByteArray::fromStdString(silent.Address()) + "\n");
  const QString siteB = write(QStringLiteral("site-b"), "delayed " + QByteArray::fromStdString(delayed.Address()) +
                                                           "\nnowhere nowhere.sites.test\n");
  const QString config = write(QStringLiteral("prometheus.yml"),
                               "global:\n  scrape_interval: 1s\n"
                               "scrape_configs:\n"
                               "  - job_name: quenvar-netcheck\n"
                               "    static_configs:\n"
                               "      - targets: ['127.0.0.1:9386']\n        labels: {site: a}\n"
                               "      - targets: ['127.0.0.1:9387']\n        labels: {site: b}\n");

  const QStringList quick = {QStringLiteral("--interval"), QStringLiteral("0.1"), QStringLiteral("--timeout-ms"),
                             QStringLiteral("500")};
  TChild monitorA(kProgram, QStringList{QStringLiteral("monitor"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:9386"),
                                        QStringLiteral("--targets"), siteA, QStringLiteral("--path-every"), QStringLiteral("1"),
                                        QStringLiteral("--path-round-ms"), QStringLiteral("100")} + quick);
  TChild monitorB(kProgram, QStringList{QStringLiteral("monitor"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:9387"),
                                        QStringLiteral("--targets"), siteB} + quick);
  TChild server(prometheus, {QStringLiteral("--config.file=") + config,
                             QStringLiteral("--storage.tsdb.path=") + dir.filePath(QStringLiteral("data")),
                             QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(kPrometheusPort)});

  // About 30 s of probes at ten a second per target: 300 of the lossy one's.
  const auto lossQuery = QStringLiteral("increase(quenvar_probes_lost_total{site=\"a\",target=\"%1\"}[1h]) / "
                                        "increase(quenvar_probes_sent_total{site=\"a\",target=\"%1\"}[1h])");
  ASSERT_TRUE(Eventually(
      [&] {
        const std::optional<double> sent = Query(QStringLiteral("quenvar_probes_sent_total{site=\"a\",target=\"lossy\"}"));
        return sent && *sent >= 300;
      },
      120000))
      << "monitor a: " << monitorA.Output().toStdString() << "\nserver: " << server.Output().toStdString();
  QThread::msleep(2500);  // a scrape after the last counts

  // The loss ratio within four standard errors of the 30 % the router drops.
  const std::optional<double> sent = Query(QStringLiteral("quenvar_probes_sent_total{site=\"a\",target=\"lossy\"}"));
  const std::optional<double> loss = Query(lossQuery.arg(QStringLiteral("lossy")));
  ASSERT_TRUE(sent && loss);
  EXPECT_NEAR(*loss, 0.3, 4 * std::sqrt(0.3 * 0.7 / *sent)) << *sent << " sent";

  // The median from the histogram, within one bucket of the 20 ms delay: the
  // buckets around it end at 10, 25 and 50 ms.
  const std::optional<double> median = Query(
      QStringLiteral("histogram_quantile(0.5, rate(quenvar_probe_round_trip_seconds_bucket{site=\"a\",target=\"delayed\"}[1h]))"));
  ASSERT_TRUE(median);
  EXPECT_GE(*median, 0.010);
  EXPECT_LE(*median, 0.050);
  // The same host from the other site, by its address.
  const std::optional<double> medianB = Query(
      QStringLiteral("histogram_quantile(0.5, rate(quenvar_probe_round_trip_seconds_bucket{site=\"b\",target=\"delayed\"}[1h]))"));
  ASSERT_TRUE(medianB);
  EXPECT_GE(*medianB, 0.010);
  EXPECT_LE(*medianB, 0.050);

  // A silent target loses everything (its last probes may still be out).
  const std::optional<double> silentLoss = Query(lossQuery.arg(QStringLiteral("silent")));
  ASSERT_TRUE(silentLoss);
  EXPECT_GT(*silentLoss, 0.95);
  // A name that does not resolve fails with its reason, at every turn.
  const std::optional<double> noName =
      Query(QStringLiteral("quenvar_probe_failures_total{site=\"b\",target=\"nowhere\",reason=\"no_name\"}"));
  ASSERT_TRUE(noName);
  EXPECT_GT(*noName, 100);

  // The path's lossy hop: the host, behind the router that drops 30 %.
  ASSERT_TRUE(Eventually(
      [&] { return Query(QStringLiteral("quenvar_path_host_hop{site=\"a\",target=\"lossy\"}")).value_or(0) == 3; }, 90000));
  const std::optional<double> firstHopLoss =
      Query(QStringLiteral("quenvar_path_hop_loss_ratio{site=\"a\",target=\"lossy\",hop=\"1\"}"));
  ASSERT_TRUE(firstHopLoss);
  EXPECT_EQ(*firstHopLoss, 0.0);
  EXPECT_TRUE(Query(QStringLiteral("quenvar_path_hop_info{site=\"a\",target=\"lossy\",hop=\"3\",address=\"%1\"}")
                        .arg(QString::fromStdString(path.HostAddress()))));
  // Both monitors still serve, after some hundred scrapes.
  EXPECT_TRUE(Get(QStringLiteral("http://127.0.0.1:9386/metrics"))) << monitorA.Output().toStdString();
  EXPECT_TRUE(Get(QStringLiteral("http://127.0.0.1:9387/metrics"))) << monitorB.Output().toStdString();
}

}  // namespace
