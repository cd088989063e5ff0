// A console reporter that keeps each run's real time, so a bench can end with the ratios of
// two runs measured in the same process (the machines are shared: only ratios compare).
#pragma once

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace pivane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      seconds_[r.benchmark_name()] = r.GetAdjustedRealTime() * multiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  // With repetitions the medians are compared.
  void ratio(const std::string& what, const std::string& a, const std::string& b) const {
    const std::string ma = a + "_median", mb = b + "_median";
    const bool medians = seconds_.contains(ma) && seconds_.contains(mb);
    const std::string& x = medians ? ma : a;
    const std::string& y = medians ? mb : b;
    if (!seconds_.contains(x) || !seconds_.contains(y)) return;
    std::cout << what << ": " << x << " / " << y << " = " << seconds_.at(x) / seconds_.at(y)
              << "\n";
  }
  // One run against a fixed time it must stay well inside.
  void budget(const std::string& what, const std::string& run, double budget_seconds,
              const std::string& budget_name) const {
    const std::string median = run + "_median";
    const std::string& x = seconds_.contains(median) ? median : run;
    if (!seconds_.contains(x)) return;
    std::cout << what << ": " << x << " / " << budget_name << " = "
              << seconds_.at(x) / budget_seconds << "\n";
  }

 private:
  static double multiplier(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond:
        return 1;
      case benchmark::kMillisecond:
        return 1e-3;
      case benchmark::kMicrosecond:
        return 1e-6;
      default:
        return 1e-9;
    }
  }
  std::map<std::string, double> seconds_;
};

}  // namespace pivane::bench
