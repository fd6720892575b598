// A console reporter that also keeps each benchmark's time per iteration,
// so a benchmark program can print ratios against its anchor at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace pemvo::bench {

// Collects each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      // Repetitions are named alike; each one's time is kept in order.
      benchmark::BenchmarkName name = r.run_name;
      name.repetitions.clear();
      repeats_[name.str()].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  // Every repetition's time of a benchmark run with Repetitions(n), in
  // the order they ran (the name without its "/repeats:n" suffix).
  std::vector<double> repeats(const std::string& name) const {
    auto it = repeats_.find(name);
    return it == repeats_.end() ? std::vector<double>{} : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, std::vector<double>> repeats_;
};

}  // namespace pemvo::bench
