// The median, least and greatest of a few rounds' figures: a goal is judged
// on the median of rounds taken in one run, and the spread says how noisy
// the machine was meanwhile.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace pemvo::bench {

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
  size_t rounds = 0;
};

inline Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double mid = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {mid, v.front(), v.back(), n};
}

// "0.93 (min 0.90, max 0.95, 5 rounds)"
inline std::string spread_text(const Spread& s, const char* format = "%.2f") {
  auto one = [format](double x) {
    char b[64];
    std::snprintf(b, sizeof b, format, x);
    return std::string(b);
  };
  return one(s.median) + " (min " + one(s.min) + ", max " + one(s.max) + ", " +
         std::to_string(s.rounds) + " rounds)";
}

// The spread of `v` as three counters: `name` (the median), `name_min` and
// `name_max` (e.g. into a benchmark's state.counters).
template <typename Counters>
void put_spread(Counters& counters, const std::string& name, std::vector<double> v) {
  const Spread s = spread_of(std::move(v));
  counters[name] = s.median;
  counters[name + "_min"] = s.min;
  counters[name + "_max"] = s.max;
}

}  // namespace pemvo::bench
