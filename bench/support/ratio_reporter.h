// A console reporter that also keeps each benchmark's time per iteration,
// so a benchmark program can print ratios against its anchor at the end.
// With --benchmark_repetitions=N it keeps every repetition, and `spread`
// gives the median, least and most of the per-repetition ratios (run with
// --benchmark_enable_random_interleaving=true so that each pair sees the
// same load).
#pragma once

#include <benchmark/benchmark.h>

#include "spread.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace pemvo::bench {

// Per-repetition ratios summed up as median, least and most.
using RatioSpread = Spread;

// Collects each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      all_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
      with_args_[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)].push_back(
          r.GetAdjustedRealTime());
      cpu_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
      for (const auto& [name, c] : r.counters) counters_[r.run_name.function_name + "/" + name].push_back(c.value);
      // Repetitions are named alike; each one's time is kept in order.
      benchmark::BenchmarkName name = r.run_name;
      name.repetitions.clear();
      repeats_[name.str()].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The last run's time of the benchmark of this full name.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  // The per-repetition ratios anchor time / ours time (higher is better for
  // ours), by the benchmarks' registered names; wall-clock time, or the
  // benchmark thread's CPU time (less moved by other programs on a loaded
  // machine).
  RatioSpread speed_ratio(const std::string& ours, const std::string& anchor) const {
    return spread(values(all_, anchor), values(all_, ours));
  }
  RatioSpread cpu_speed_ratio(const std::string& ours, const std::string& anchor) const {
    return spread(values(cpu_, anchor), values(cpu_, ours));
  }
  // Every repetition's time of the benchmark named with its arguments
  // ("RouterSend/10000").
  std::vector<double> times_of(const std::string& name_and_args) const { return values(with_args_, name_and_args); }
  // The per-repetition values of a counter of `benchmark`.
  RatioSpread counter(const std::string& benchmark, const std::string& name) const {
    auto v = values(counters_, benchmark + "/" + name);
    return spread(v, std::vector<double>(v.size(), 1.0));
  }

  static RatioSpread spread(const std::vector<double>& num, const std::vector<double>& den) {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(num.size(), den.size()); ++i)
      if (den[i] > 0) r.push_back(num[i] / den[i]);
    return spread_of(std::move(r));
  }
  // "0.93 (0.90–0.95, 5 runs)"
  static std::string text(const RatioSpread& s) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f (%.2f–%.2f, %zu run%s)", s.median, s.min, s.max, s.rounds,
                  s.rounds == 1 ? "" : "s");
    return buf;
  }
  // Every repetition's time of a benchmark run with Repetitions(n), in
  // the order they ran (the name without its "/repeats:n" suffix).
  std::vector<double> repeats(const std::string& name) const {
    auto it = repeats_.find(name);
    return it == repeats_.end() ? std::vector<double>{} : it->second;
  }

 private:
  static std::vector<double> values(const std::map<std::string, std::vector<double>>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::vector<double>{} : it->second;
  }
  std::map<std::string, double> times_;
  std::map<std::string, std::vector<double>> all_;
  std::map<std::string, std::vector<double>> cpu_;
  std::map<std::string, std::vector<double>> with_args_;
  std::map<std::string, std::vector<double>> counters_;
  std::map<std::string, std::vector<double>> repeats_;
};

}  // namespace pemvo::bench
