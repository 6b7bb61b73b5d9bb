// The monitor with the real thing: Debian's Prometheus server scrapes two
// monitors, two sites in two network namespaces, every second, and the test
// asks it through its HTTP API what the dashboard in docs/grafana asks, by
// the dashboard's own queries: the loss ratio from the counters, the median
// round trip from the histogram, a silent target's loss, a failing name's
// reason, and the path per hop. Nothing leaves the machine: the monitors,
// the server and every target live in this test's own namespaces.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MonitorProcess.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

using monitortest::Get;
using monitortest::TChild;

const QString kProgram = QStringLiteral(QUENVAR_PROGRAM_PATH);
constexpr int kPrometheusPort = 9090;

// The series of an instant query: each one's labels and value.
using TSeries = std::vector<std::pair<QJsonObject, double>>;

TSeries QueryAll(const QString& AExpression) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("query"), AExpression);
  const std::optional<QByteArray> body = Get(QStringLiteral("http://127.0.0.1:%1/api/v1/query?").arg(kPrometheusPort) +
                                             query.toString(QUrl::FullyEncoded));
  if (!body) return {};
  if (qEnvironmentVariableIsSet("QVT_SHOW_QUERIES")) std::printf("%s\n%s\n", qPrintable(AExpression), body->constData());
  TSeries series;
  const QJsonArray result = QJsonDocument::fromJson(*body).object()[QStringLiteral("data")].toObject()[QStringLiteral("result")].toArray();
  for (const QJsonValue& one : result) {
    bool ok = false;
    const double value = one.toObject()[QStringLiteral("value")].toArray()[1].toString().toDouble(&ok);
    if (ok) series.emplace_back(one.toObject()[QStringLiteral("metric")].toObject(), value);
  }
  return series;
}

// One value of an instant query, or nothing when the query gave no single sample.
std::optional<double> Query(const QString& AExpression) {
  const TSeries series = QueryAll(AExpression);
  return series.size() == 1 ? std::optional<double>(series[0].second) : std::nullopt;
}

// The value of the series whose label AName is AValue, or nothing.
std::optional<double> Where(const TSeries& ASeries, const QString& AName, const QString& AValue) {
  for (const auto& [labels, value] : ASeries)
    if (labels[AName].toString() == AValue) return value;
  return std::nullopt;
}

// The query of the dashboard's panel APanel (its id), for one site and one
// target, over the whole test (the panels' rate window is Grafana's).
QString PanelQuery(int APanel, const QString& ASite, const QString& ATarget) {
  QFile f(QStringLiteral(QUENVAR_DASHBOARD_PATH));
  if (!f.open(QIODevice::ReadOnly)) return {};
  for (const QJsonValue& panel : QJsonDocument::fromJson(f.readAll()).object()[QStringLiteral("panels")].toArray()) {
    if (panel[QStringLiteral("id")].toInt() != APanel) continue;
    return panel[QStringLiteral("targets")][0][QStringLiteral("expr")]
        .toString()
        .replace(QStringLiteral("$site"), ASite)
        .replace(QStringLiteral("$target"), ATarget)
        .replace(QStringLiteral("$__rate_interval"), QStringLiteral("1h"));
  }
  return {};
}
// The dashboard's panels by id.
enum TPanel { LossPanel = 1, MedianPanel = 2, FailuresPanel = 4, HostHopPanel = 5, HopLossPanel = 6, HopAddressPanel = 7 };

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

TEST(MonitorPrometheusNet, PrometheusReadsTheLossTheDelayAndTheReasonsOfTwoSites) {
  REQUIRE_ISOLATION("network and resolver");
  const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
  const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
  if (prometheus.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
    GTEST_SKIP() << "prometheus or curl is not installed (scripts/setup.sh installs them)";
  ASSERT_FALSE(ip.isEmpty());

  // Site a is this namespace: a host 20 ms away that answers every request
  // at once, a host behind two routers of which the second drops 30 % of
  // what it forwards to it, a silent host. Site b is the first router's
  // namespace, a machine elsewhere on that path: the lossy host through the
  // same second router, and a name that does not resolve.
  testnet::PeerHost delayed({"concurrent", "wait:20", "reply"}, false);
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  testnet::RoutedPathOptions lossy;
  lossy.Routers = 2;
  lossy.Losses = {{2, 3}};
  testnet::RoutedPath path(lossy);
  testnet::DnsHost dns({{"delayed.sites.test", delayed.Address()}});
  const QString siteB = QString::fromStdString(path.RouterAddresses()[0]) + QStringLiteral(":9387");

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto write = [&](const QString& AName, const QByteArray& AText) {
    QFile f(dir.filePath(AName));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(AText);
    return dir.filePath(AName);
  };
  const QByteArray lossyHost = QByteArray::fromStdString(path.HostAddress());
  const QString targetsA = write(QStringLiteral("site-a"), "delayed delayed.sites.test\nlossy " + lossyHost + "\nsilent " +
                                                               QByteArray::fromStdString(silent.Address()) + "\n");
  const QString targetsB = write(QStringLiteral("site-b"), "lossy " + lossyHost + "\nnowhere nowhere.sites.test\n");
  const QString config = write(QStringLiteral("prometheus.yml"),
                               "global:\n  scrape_interval: 1s\n"
                               "scrape_configs:\n"
                               "  - job_name: quenvar-netcheck\n"
                               "    static_configs:\n"
                               "      - targets: ['127.0.0.1:9386']\n        labels: {site: a}\n"
                               "      - targets: ['" + siteB.toUtf8() + "']\n        labels: {site: b}\n");

  const QStringList quick = {QStringLiteral("--interval"), QStringLiteral("0.1"), QStringLiteral("--timeout-ms"),
                             QStringLiteral("500")};
  TChild monitorA(kProgram, QStringList{QStringLiteral("monitor"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:9386"),
                                        QStringLiteral("--targets"), targetsA, QStringLiteral("--path-every"), QStringLiteral("1"),
                                        QStringLiteral("--path-round-ms"), QStringLiteral("100")} + quick);
  TChild monitorB(ip, QStringList{QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(path.RouterNamespaces()[0]),
                                  kProgram, QStringLiteral("monitor"), QStringLiteral("--listen"), siteB,
                                  QStringLiteral("--targets"), targetsB} + quick);
  TChild server(prometheus, {QStringLiteral("--config.file=") + config,
                             QStringLiteral("--storage.tsdb.path=") + dir.filePath(QStringLiteral("data")),
                             QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(kPrometheusPort)});
  const auto outputs = [&] {
    return "monitor a: " + monitorA.Output().toStdString() + "\nmonitor b: " + monitorB.Output().toStdString() +
           "\nserver: " + server.Output().right(2000).toStdString();
  };
  const auto sentOf = [&](const char* ASite, const char* ATarget) {
    return Query(QStringLiteral("quenvar_probes_sent_total{site=\"%1\",target=\"%2\"}").arg(QLatin1String(ASite), QLatin1String(ATarget)));
  };

  // About 30 s of probes at ten a second per target: 300 of the lossy one's at each site.
  ASSERT_TRUE(Eventually([&] { return sentOf("a", "lossy").value_or(0) >= 300 && sentOf("b", "lossy").value_or(0) >= 300; },
                         120000))
      << outputs();
  QThread::msleep(2500);  // a scrape after the last counts

  // From both sites, the loss ratio within four standard errors of the 30 % the router drops.
  for (const char* site : {"a", "b"}) {
    SCOPED_TRACE(site);
    const std::optional<double> sent = sentOf(site, "lossy");
    const std::optional<double> loss = Query(PanelQuery(LossPanel, QLatin1String(site), QStringLiteral("lossy")));
    ASSERT_TRUE(sent && loss) << outputs();
    EXPECT_NEAR(*loss, 0.3, 4 * std::sqrt(0.3 * 0.7 / *sent)) << *sent << " sent";
  }

  // The median from the histogram, within one bucket of the 20 ms delay: the
  // buckets around it end at 10, 25 and 50 ms.
  const std::optional<double> median = Query(PanelQuery(MedianPanel, QStringLiteral("a"), QStringLiteral("delayed")));
  ASSERT_TRUE(median) << outputs();
  EXPECT_GE(*median, 0.010);
  EXPECT_LE(*median, 0.050);
  // The lossy host answers at once, from either site: the first buckets.
  const std::optional<double> medianB = Query(PanelQuery(MedianPanel, QStringLiteral("b"), QStringLiteral("lossy")));
  ASSERT_TRUE(medianB);
  EXPECT_LE(*medianB, 0.0025);

  // A silent target loses everything (its last probes may still be out).
  const std::optional<double> silentLoss = Query(PanelQuery(LossPanel, QStringLiteral("a"), QStringLiteral("silent")));
  ASSERT_TRUE(silentLoss);
  EXPECT_GT(*silentLoss, 0.95);
  // A name that does not resolve fails with its reason, and with no other.
  const TSeries reasons = QueryAll(PanelQuery(FailuresPanel, QStringLiteral("b"), QStringLiteral("nowhere")));
  ASSERT_EQ(reasons.size(), 1u) << outputs();
  EXPECT_EQ(reasons[0].first[QStringLiteral("reason")].toString(), QStringLiteral("no_name"));
  EXPECT_GT(reasons[0].second, 0);
  // ... at each of its turns, ten a second.
  EXPECT_GT(Query(QStringLiteral("quenvar_probe_failures_total{site=\"b\",target=\"nowhere\",reason=\"no_name\"}")).value_or(0), 100);

  // The path: the host at hop 3 behind the two routers, the first of which lost nothing.
  ASSERT_TRUE(Eventually(
      [&] { return Query(PanelQuery(HostHopPanel, QStringLiteral("a"), QStringLiteral("lossy"))).value_or(0) == 3; }, 90000))
      << outputs();
  const TSeries hopLoss = QueryAll(PanelQuery(HopLossPanel, QStringLiteral("a"), QStringLiteral("lossy")));
  EXPECT_EQ(hopLoss.size(), 3u);
  EXPECT_EQ(Where(hopLoss, QStringLiteral("hop"), QStringLiteral("1")), 0.0);
  const TSeries hopAddresses = QueryAll(PanelQuery(HopAddressPanel, QStringLiteral("a"), QStringLiteral("lossy")));
  std::vector<std::string> addresses(3);
  for (const auto& [labels, value] : hopAddresses) {
    const int hop = labels[QStringLiteral("hop")].toString().toInt();
    if (hop >= 1 && hop <= 3) addresses[static_cast<size_t>(hop - 1)] = labels[QStringLiteral("address")].toString().toStdString();
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{path.RouterAddresses()[0], path.RouterAddresses()[1], path.HostAddress()}));
  // Every panel's query is one the server takes, with figures for all sites and targets.
  for (int panel = 1; panel <= 8; ++panel) {
    SCOPED_TRACE(panel);
    const QString expression = PanelQuery(panel, QStringLiteral(".*"), QStringLiteral(".*"));
    ASSERT_FALSE(expression.isEmpty());
    EXPECT_FALSE(QueryAll(expression).empty()) << expression.toStdString();
  }
  // Both monitors still serve, after some hundred scrapes.
  EXPECT_TRUE(Get(QStringLiteral("http://127.0.0.1:9386/metrics"))) << outputs();
  EXPECT_TRUE(Get(QStringLiteral("http://%1/metrics").arg(siteB))) << outputs();
}

}  // namespace
