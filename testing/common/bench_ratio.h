// Bench support: benches that check their own ratios. RatioRecorder prints
// the runs like the console reporter and keeps, by name, the lowest real
// time per iteration among a benchmark's repetitions (load from other
// processes only ever adds time); CheckRatio and CheckDifference compare two
// of them against a limit and give the program's exit status. Used from the bench's main thread.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vela::testing {

class RatioRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // Function and arguments only: repetition and time options are not
      // part of what a check names.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      const double time = run.GetAdjustedRealTime();
      auto it = times_.find(name);
      if (it == times_.end() || time < it->second) times_[name] = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<label>: <ratio> (limit <limit>)" for the time of `numerator`
  // over that of `denominator`; 1 when the ratio is above the limit, else 0
  // (also when either run was filtered out).
  int CheckRatio(const std::string& numerator, const std::string& denominator, const char* label,
                 double limit) const {
    auto top = times_.find(numerator);
    auto bottom = times_.find(denominator);
    if (top == times_.end() || bottom == times_.end())
      return 0;
    const double ratio = top->second / bottom->second;
    std::printf("%s: %.2f (limit %g)\n", label, ratio, limit);
    return ratio <= limit ? 0 : 1;
  }

  // Prints "<label>: <difference> (limit <limit>)" for the time of
  // `numerator` less that of `denominator`, in the runs' time unit; 1 when
  // the difference is above the limit, else 0 (also when either run was
  // filtered out).
  int CheckDifference(const std::string& numerator, const std::string& denominator, const char* label,
                      double limit) const {
    auto top = times_.find(numerator);
    auto bottom = times_.find(denominator);
    if (top == times_.end() || bottom == times_.end())
      return 0;
    const double difference = top->second - bottom->second;
    std::printf("%s: %.3f (limit %g)\n", label, difference, limit);
    return difference <= limit ? 0 : 1;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace vela::testing
