/*
 * Keeps a set of Prometheus series for each target and turns the run's reports into counts,
 * observations and gauges. The registry owns the metrics through their families; the series here
 * hold plain pointers, which must be dropped once their metric is removed. A target's place in
 * FSeries is the index the run reports with, and SetTargets alone sets those places. Counters and
 * histograms exist from then on, while address and path gauges are made by the first report that
 * needs them.
 */
#include "MonitorMetrics.h"

#include <map>
#include <utility>

namespace {

prometheus::Labels TargetLabels(const TMonitorTarget& ATarget) {
  return {{"target", ATarget.Name.toStdString()}, {"region", ATarget.Region.toStdString()}};
}

// Works on its own copy, so one base set of labels can serve several series. A label already there
// is not replaced.
prometheus::Labels With(prometheus::Labels ALabels, const std::string& AName, const std::string& AValue) {
  ALabels.emplace(AName, AValue);
  return ALabels;
}

}  // namespace

std::vector<double> TMonitorMetrics::DefaultBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
}

// FRegistry must be initialised before the families, which are registered in it and held by
// reference. The order of the members in the class decides this, not the order written here.
TMonitorMetrics::TMonitorMetrics(std::vector<double> ABuckets)
    : FBuckets(std::move(ABuckets)),
      FRegistry(std::make_shared<prometheus::Registry>()),
      FSent(prometheus::BuildCounter()
                .Name("quenvar_probes_sent_total")
                .Help("Echo requests the monitor sent to the target, and those that failed before they could be sent.")
                .Register(*FRegistry)),
      FLost(prometheus::BuildCounter()
                .Name("quenvar_probes_lost_total")
                .Help("Probes that brought no echo reply: lost in time, answered by an ICMP error, or failed.")
                .Register(*FRegistry)),
      FFailures(prometheus::BuildCounter()
                    .Name("quenvar_probe_failures_total")
                    .Help("Lost probes with a reason: failed before sending (no right, no name, no route, a send "
                          "error) or answered by an ICMP error of the kind.")
                    .Register(*FRegistry)),
      FRoundTrip(prometheus::BuildHistogram()
                     .Name("quenvar_probe_round_trip_seconds")
                     .Help("Round trips of the echo replies, timed in microseconds.")
                     .Register(*FRegistry)),
      FAddress(prometheus::BuildGauge()
                   .Name("quenvar_target_address_info")
                   .Help("1 for the address the target's name resolved to last and the monitor probes.")
                   .Register(*FRegistry)),
      FHostHop(prometheus::BuildGauge()
                   .Name("quenvar_path_host_hop")
                   .Help("The hop at which the target answered in its last path test; 0 when it did not.")
                   .Register(*FRegistry)),
      FHopLoss(prometheus::BuildGauge()
                   .Name("quenvar_path_hop_loss_ratio")
                   .Help("Of the probes to a hop in the target's last path test, the share lost.")
                   .Register(*FRegistry)),
      FHopRoundTrip(prometheus::BuildGauge()
                        .Name("quenvar_path_hop_round_trip_seconds")
                        .Help("A hop's round trips in the target's last path test: the last, average, best and worst.")
                        .Register(*FRegistry)),
      FHopInfo(prometheus::BuildGauge()
                   .Name("quenvar_path_hop_info")
                   .Help("1 for the address that answered at a hop in the target's last path test.")
                   .Register(*FRegistry)) {}

void TMonitorMetrics::SetTargets(const std::vector<TMonitorTarget>& ATargets) {
  // A copied TSeries still points at the same metrics, so counts carry over. What is left in kept
  // after the loop matched no listed target and is removed.
  std::map<QString, TSeries> kept;
  for (TSeries& series : FSeries) kept.emplace(series.Target.Name, series);
  std::vector<TSeries> next;
  for (const TMonitorTarget& target : ATargets) {
    const auto found = kept.find(target.Name);
    // The region is a label, and a metric's labels are fixed: a target whose region changed gets
    // new series from zero, and its old ones stay in kept for removal.
    if (found != kept.end() && found->second.Target.Region == target.Region) {
      TSeries series = found->second;
      series.Target = target;
      next.push_back(series);
      kept.erase(found);
      continue;
    }
    TSeries series;
    series.Target = target;
    const prometheus::Labels labels = TargetLabels(target);
    series.Sent = &FSent.Add(labels);
    series.Lost = &FLost.Add(labels);
    // Every reason gets its counter now, so one that has not occurred reads 0 instead of being
    // absent.
    for (int r = 0; r < ProbeFailureCount; ++r)
      series.Failures[static_cast<size_t>(r)] =
          &FFailures.Add(With(labels, "reason", ProbeFailureLabel(static_cast<TProbeFailure>(r))));
    series.RoundTrip = &FRoundTrip.Add(labels, FBuckets);
    next.push_back(series);
  }
  // A target dropped from the list: its series go, as Prometheus expects of
  // a target that is no more.
  for (auto& [name, series] : kept) Remove(series);
  std::lock_guard<std::mutex> guard(FAddressLock);
  FSeries = std::move(next);
}

// Address and path gauges may not have been made yet, hence the null checks. Afterwards ASeries
// points at removed metrics and must not be used again.
void TMonitorMetrics::Remove(TSeries& ASeries) {
  FSent.Remove(ASeries.Sent);
  FLost.Remove(ASeries.Lost);
  for (prometheus::Counter* failure : ASeries.Failures) FFailures.Remove(failure);
  FRoundTrip.Remove(ASeries.RoundTrip);
  if (ASeries.Address) FAddress.Remove(ASeries.Address);
  if (ASeries.HostHop) FHostHop.Remove(ASeries.HostHop);
  for (THopSeries& hop : ASeries.Hops) RemoveHop(hop);
}

void TMonitorMetrics::RemoveHop(THopSeries& AHop) {
  FHopLoss.Remove(AHop.Loss);
  for (prometheus::Gauge* g : AHop.RoundTrip) FHopRoundTrip.Remove(g);
  if (AHop.Info) FHopInfo.Remove(AHop.Info);
}

// Hops are matched by position, and their gauges keep the hop label they were made with, so
// position i must stand for the same hop number in each test of a target. After 6 hops and then 4,
// the last two lose their gauges.
void TMonitorMetrics::PathMeasured(size_t ATarget, const TPathResult& AResult) {
  if (ATarget >= FSeries.size()) return;
  TSeries& series = FSeries[ATarget];
  const prometheus::Labels labels = TargetLabels(series.Target);
  if (!series.HostHop) series.HostHop = &FHostHop.Add(labels);
  series.HostHop->Set(AResult.HostHop);
  // A shorter path than last time: the hops beyond it go.
  while (series.Hops.size() > AResult.Hops.size()) {
    RemoveHop(series.Hops.back());
    series.Hops.pop_back();
  }
  static const char* const stats[] = {"last", "average", "best", "worst"};
  for (size_t i = 0; i < AResult.Hops.size(); ++i) {
    const TPathHop& hop = AResult.Hops[i];
    const prometheus::Labels hopLabels = With(labels, "hop", std::to_string(hop.Number));
    if (i == series.Hops.size()) {
      THopSeries made;
      made.Loss = &FHopLoss.Add(hopLabels);
      for (size_t s = 0; s < made.RoundTrip.size(); ++s) made.RoundTrip[s] = &FHopRoundTrip.Add(With(hopLabels, "stat", stats[s]));
      series.Hops.push_back(made);
    }
    THopSeries& kept = series.Hops[i];
    kept.Loss->Set(hop.LossPercent() / 100.0);
    // The order must match stats, as one index serves both. Milliseconds become seconds below:
    // 12.5 gives 0.0125.
    const double values[] = {hop.LastMs, hop.AverageMs(), hop.BestMs, hop.WorstMs};
    for (size_t s = 0; s < kept.RoundTrip.size(); ++s) kept.RoundTrip[s]->Set(values[s] / 1000.0);
    const std::string address = hop.Addresses.empty() ? std::string() : hop.Addresses.front();
    // The address is a label, so a new one needs a new gauge, and the old goes first. A hop
    // without an address ends up with no info gauge.
    if (address != kept.Address || (!kept.Info && !address.empty())) {
      if (kept.Info) FHopInfo.Remove(kept.Info);
      kept.Info = nullptr;
      if (!address.empty()) {
        kept.Info = &FHopInfo.Add(With(hopLabels, "address", address));
        kept.Info->Set(1);
      }
      kept.Address = address;
    }
  }
}

void TMonitorMetrics::Resolved(size_t ATarget, const std::string& AAddress) {
  std::lock_guard<std::mutex> guard(FAddressLock);
  if (ATarget >= FSeries.size()) return;
  TSeries& series = FSeries[ATarget];
  // The same address again leaves the gauge alone. Otherwise the old gauge goes before the new one
  // is added, so a target does not show two addresses.
  if (series.Address && series.AddressText == AAddress) return;
  if (series.Address) FAddress.Remove(series.Address);
  series.Address = &FAddress.Add(With(TargetLabels(series.Target), "address", AAddress));
  series.Address->Set(1);
  series.AddressText = AAddress;
}

void TMonitorMetrics::Sent(size_t ATarget) {
  if (ATarget < FSeries.size()) FSeries[ATarget].Sent->Increment();
}

void TMonitorMetrics::Answered(size_t ATarget, uint64_t ARoundTripUs) {
  // 1500 us becomes 0.0015 s, which falls in the default bucket up to 0.0025.
  if (ATarget < FSeries.size()) FSeries[ATarget].RoundTrip->Observe(static_cast<double>(ARoundTripUs) / 1e6);
}

void TMonitorMetrics::Lost(size_t ATarget) {
  if (ATarget < FSeries.size()) FSeries[ATarget].Lost->Increment();
}

// Counts the loss as well as its reason, so a caller that also reported Lost for the same probe
// would count it twice.
void TMonitorMetrics::Failed(size_t ATarget, TProbeFailure AReason) {
  if (ATarget >= FSeries.size()) return;
  FSeries[ATarget].Lost->Increment();
  FSeries[ATarget].Failures[static_cast<size_t>(AReason)]->Increment();
}
