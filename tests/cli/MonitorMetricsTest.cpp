// The monitor's metrics as a scrape shows them: names, labels and values
// after what a run told, checked by Prometheus's own promtool where it is
// installed; a target dropped from the list takes its series along.
#include <gtest/gtest.h>

#include <prometheus/text_serializer.h>

#include <QProcess>
#include <QStandardPaths>

#include <sstream>
#include <string>

#include "MonitorMetrics.h"
#include "PathRun.h"

namespace {

// Serializes the registry in process, with no HTTP server or port involved. Each call is a
// snapshot, so a string taken earlier keeps the old values when the metrics move on.
std::string Scrape(const TMonitorMetrics& AMetrics) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, AMetrics.Registry()->Collect());
  return out.str();
}

// Matches a whole line only: it must start the text or follow a newline, and end in one. So a
// sample expected to be 4 is not found in one of 40, and the labels must be given in the
// serializer's order, by name with a histogram's le last.
bool Has(const std::string& AText, const std::string& ALine) {
  return AText.find("\n" + ALine + "\n") != std::string::npos || AText.rfind(ALine + "\n", 0) == 0;
}

TEST(MonitorMetrics, AScrapeShowsWhatTheRunToldUnderItsNamesAndLabels) {
  TMonitorMetrics metrics;
  // The position in this list is the index the later calls take: 0 is site-a, 1 is 成都. An empty
  // region still appears, as region="".
  metrics.SetTargets({{QStringLiteral("site-a"), QStringLiteral("198.18.1.2"), {}},
                      {QStringLiteral("成都"), QStringLiteral("chengdu.example"), QStringLiteral("成都")}});
  metrics.Resolved(0, "198.18.1.2");
  for (int i = 0; i < 4; ++i) metrics.Sent(0);
  metrics.Answered(0, 300);      // 0.3 ms
  metrics.Answered(0, 1500000);  // 1.5 s
  metrics.Lost(0);
  metrics.Failed(0, TProbeFailure::Unreachable);
  metrics.Sent(1);
  metrics.Failed(1, TProbeFailure::NoName);

  const std::string text = Scrape(metrics);
  EXPECT_TRUE(Has(text, R"(quenvar_probes_sent_total{region="",target="site-a"} 4)")) << text;
  // One Lost and one Failed make 2: a failed probe counts as lost as well as under its reason.
  EXPECT_TRUE(Has(text, R"(quenvar_probes_lost_total{region="",target="site-a"} 2)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_probe_failures_total{reason="unreachable",region="",target="site-a"} 1)")) << text;
  // A reason that never occurred still has its series, at 0.
  EXPECT_TRUE(Has(text, R"(quenvar_probe_failures_total{reason="no_route",region="",target="site-a"} 0)")) << text;
  // Durations go in as microseconds and come out as seconds, and buckets are cumulative: 300 is
  // 0.0003 s and falls within 0.0005, while 1500000 is 1.5 s and first counts in a later bucket,
  // so 2.5 holds both.
  EXPECT_TRUE(Has(text, R"(quenvar_probe_round_trip_seconds_bucket{region="",target="site-a",le="0.0005"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_probe_round_trip_seconds_bucket{region="",target="site-a",le="2.5"} 2)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_probe_round_trip_seconds_count{region="",target="site-a"} 2)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_target_address_info{address="198.18.1.2",region="",target="site-a"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_probe_failures_total{reason="no_name",region="成都",target="成都"} 1)")) << text;

  // A new address replaces the old one's series.
  metrics.Resolved(0, "198.18.1.3");
  const std::string moved = Scrape(metrics);
  EXPECT_TRUE(Has(moved, R"(quenvar_target_address_info{address="198.18.1.3",region="",target="site-a"} 1)"));
  EXPECT_EQ(moved.find(R"(address="198.18.1.2")"), std::string::npos) << moved;

  // Prometheus's own check of the exposition, where it is installed.
  const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
  // The skip returns from the test, so it stands after the checks that need no promtool.
  if (promtool.isEmpty()) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs it)";
  QProcess check;
  check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
  ASSERT_TRUE(check.waitForStarted());
  check.write(QByteArray::fromStdString(text));
  // promtool reads its standard input to the end; without this close it would wait for more until
  // the time limit below.
  check.closeWriteChannel();
  ASSERT_TRUE(check.waitForFinished(30000));
  EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString()
                                 << check.readAllStandardError().toStdString();
}

TEST(MonitorMetrics, ATargetDroppedFromTheListTakesItsSeriesAlong) {
  TMonitorMetrics metrics;
  metrics.SetTargets({{QStringLiteral("kept"), QStringLiteral("198.18.1.2"), {}},
                      {QStringLiteral("dropped"), QStringLiteral("198.18.1.3"), {}}});
  // Gives the target an address series too, so the search for its name below covers more than the
  // counters.
  metrics.Resolved(1, "198.18.1.3");
  metrics.Sent(0);
  metrics.Sent(1);
  // "kept" moves from index 0 to 1. Its count has to follow the name, not the position: one probe
  // before and one after make 2, while "new" at index 0 starts from 0.
  metrics.SetTargets({{QStringLiteral("new"), QStringLiteral("198.18.1.4"), {}},
                      {QStringLiteral("kept"), QStringLiteral("198.18.1.2"), {}}});
  metrics.Sent(1);  // "kept", now second
  const std::string text = Scrape(metrics);
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_probes_sent_total{region="",target="kept"} 2)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_probes_sent_total{region="",target="new"} 0)")) << text;
}

TEST(MonitorMetrics, APathShowsItsHopsAndAShorterOneTakesTheRestAway) {
  TMonitorMetrics metrics;
  metrics.SetTargets({{QStringLiteral("site-a"), QStringLiteral("198.18.1.2"), {}}});
  TPathResult path;
  path.HostHop = 3;
  for (int n = 1; n <= 3; ++n) {
    TPathHop hop;
    hop.Number = n;
    // Hop 2 is the silent one: no address, 0 answered and 10 lost, a ratio of 1. The others lose 2
    // of 10, which is 0.2, and their 1.5 ms shows as 0.0015 s.
    if (n != 2) hop.Addresses = {"198.19.128." + std::to_string(n)};
    hop.Answered = n == 2 ? 0 : 8;
    hop.Lost = n == 2 ? 10 : 2;
    hop.LastMs = hop.BestMs = hop.WorstMs = hop.MeanMs = n == 2 ? 0 : 1.5;
    path.Hops.push_back(hop);
  }
  metrics.PathMeasured(0, path);
  const std::string text = Scrape(metrics);
  EXPECT_TRUE(Has(text, R"(quenvar_path_host_hop{region="",target="site-a"} 3)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_path_hop_loss_ratio{hop="1",region="",target="site-a"} 0.2)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_path_hop_loss_ratio{hop="2",region="",target="site-a"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_path_hop_round_trip_seconds{hop="3",region="",stat="average",target="site-a"} 0.0015)")) << text;
  EXPECT_TRUE(Has(text, R"(quenvar_path_hop_info{address="198.19.128.3",hop="3",region="",target="site-a"} 1)")) << text;
  EXPECT_EQ(text.find(R"(quenvar_path_hop_info{address="",hop="2")"), std::string::npos) << "a silent hop has no address";

  path.Hops.pop_back();
  path.HostHop = 0;
  metrics.PathMeasured(0, path);
  const std::string shorter = Scrape(metrics);
  // Searches for the bare label, so a leftover of hop 3 in any metric fails, be it loss, round
  // trip or address. The host hop's own series stays, with the value 0.
  EXPECT_EQ(shorter.find(R"(hop="3")"), std::string::npos) << shorter;
  EXPECT_TRUE(Has(shorter, R"(quenvar_path_host_hop{region="",target="site-a"} 0)")) << shorter;
}

}  // namespace
