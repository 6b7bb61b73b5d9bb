// The monitor's figures as Prometheus metrics, kept in a registry that the
// exposer serves (prometheus-cpp): the monitor's threads add to them, the
// exposer's threads read them, and the library's metrics take both at once.
//
//   quenvar_probes_sent_total{target,region}          probes sent (and failed before sending)
//   quenvar_probes_lost_total{target,region}          probes with no echo reply: lost in time,
//                                                     answered by an ICMP error, or failed
//   quenvar_probe_failures_total{target,region,reason}  of those, the ones with a reason
//   quenvar_probe_round_trip_seconds{target,region}   histogram of the echo replies' round trips
//   quenvar_target_address_info{target,region,address}  1 for the address a target probes now
// and, from a short path test to each target now and then (--path-every):
//   quenvar_path_host_hop{target,region}              the hop where the host answered, 0 when not
//   quenvar_path_hop_loss_ratio{target,region,hop}    of the hop's probes, those lost
//   quenvar_path_hop_round_trip_seconds{target,region,hop,stat}  stat: last, average, best, worst
//   quenvar_path_hop_info{target,region,hop,address}  1 for the hop's (first) address
//
// Labels: the target's name, the product's region (empty for a targets
// file's own), the reason from a fixed set (ProbeFailureLabel). The address
// stands on the info metric alone, so that a name whose address changes
// (round-robin DNS) never grows the other metrics' series: their number is
// bounded by the targets.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MonitorRun.h"

class TMonitorMetrics final : public TMonitorSink {
public:
  // The default round-trip buckets, in seconds: 0.1 ms to 5 s.
  static std::vector<double> DefaultBuckets();

  explicit TMonitorMetrics(std::vector<double> ABuckets = DefaultBuckets());

  const std::shared_ptr<prometheus::Registry>& Registry() const { return FRegistry; }

  // Makes the series of ATargets, in their order (the run's indices), and
  // removes those of targets no longer among them; a target kept by its
  // name keeps its counts. Not while a run reports: between two runs.
  void SetTargets(const std::vector<TMonitorTarget>& ATargets);

  void Resolved(size_t ATarget, const std::string& AAddress) override;
  void Sent(size_t ATarget) override;
  void Answered(size_t ATarget, uint64_t ARoundTripUs) override;
  void Lost(size_t ATarget) override;
  void Failed(size_t ATarget, TProbeFailure AReason) override;
  void PathMeasured(size_t ATarget, const TPathResult& AResult) override;

private:
  struct THopSeries {
    prometheus::Gauge* Loss = nullptr;
    std::array<prometheus::Gauge*, 4> RoundTrip{};  // last, average, best, worst
    prometheus::Gauge* Info = nullptr;
    std::string Address;
  };
  struct TSeries {
    TMonitorTarget Target;
    prometheus::Counter* Sent = nullptr;
    prometheus::Counter* Lost = nullptr;
    std::array<prometheus::Counter*, ProbeFailureCount> Failures{};
    prometheus::Histogram* RoundTrip = nullptr;
    prometheus::Gauge* Address = nullptr;  // the info series of the current address
    std::string AddressText;
    prometheus::Gauge* HostHop = nullptr;  // once a path was measured
    std::vector<THopSeries> Hops;
  };
  void Remove(TSeries& ASeries);
  void RemoveHop(THopSeries& AHop);

  std::vector<double> FBuckets;
  std::shared_ptr<prometheus::Registry> FRegistry;
  prometheus::Family<prometheus::Counter>& FSent;
  prometheus::Family<prometheus::Counter>& FLost;
  prometheus::Family<prometheus::Counter>& FFailures;
  prometheus::Family<prometheus::Histogram>& FRoundTrip;
  prometheus::Family<prometheus::Gauge>& FAddress;
  prometheus::Family<prometheus::Gauge>& FHostHop;
  prometheus::Family<prometheus::Gauge>& FHopLoss;
  prometheus::Family<prometheus::Gauge>& FHopRoundTrip;
  prometheus::Family<prometheus::Gauge>& FHopInfo;
  std::mutex FAddressLock;  // a target's address series changes under it
  std::vector<TSeries> FSeries;
};
