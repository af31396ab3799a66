// Bench support: benches that check their own ratios. RatioRecorder prints
// the runs like the console reporter and keeps, by name, the lowest real
// time per iteration among a benchmark's repetitions (load from other
// processes only ever adds time), or the lowest CPU time where CPU is what
// a bench compares (a core shared with the rest of the suite then adds
// nothing); CheckRatio and CheckDifference compare two of them against a
// limit, CheckLimit one, and give the program's exit status. A check whose
// run is missing (left out by --benchmark_filter, failed, renamed) fails: it
// judged nothing, and the exit status is all CTest reads. Used from the
// bench's main thread.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vela::testing {

class RatioRecorder : public benchmark::ConsoleReporter {
 public:
  enum class Clock { kReal, kCpu };
  explicit RatioRecorder(Clock clock = Clock::kReal) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // Function and arguments only: repetition and time options are not
      // part of what a check names.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      const double time = clock_ == Clock::kCpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      auto it = times_.find(name);
      if (it == times_.end() || time < it->second) times_[name] = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<label>: <ratio> (limit <limit>)" for the time of `numerator`
  // over that of `denominator`; 1 when the ratio is above the limit or
  // either run is missing, else 0.
  int CheckRatio(const std::string& numerator, const std::string& denominator, const char* label,
                 double limit) const {
    const double* top = Time(numerator, label, limit);
    const double* bottom = Time(denominator, label, limit);
    if (!top || !bottom) return 1;
    const double ratio = *top / *bottom;
    std::printf("%s: %.2f (limit %g)\n", label, ratio, limit);
    return ratio <= limit ? 0 : 1;
  }

  // Prints "<label>: <ratio> (limit <limit>)" for the time of `numerator`
  // less that of `subtracted`, over that of `denominator`: whether a path
  // costs at most `limit` times one stage plus the rest it shares with
  // another. 1 when the ratio is above the limit or a run is missing, else 0.
  int CheckExcessRatio(const std::string& numerator, const std::string& subtracted, const std::string& denominator,
                       const char* label, double limit) const {
    const double* top = Time(numerator, label, limit);
    const double* less = Time(subtracted, label, limit);
    const double* bottom = Time(denominator, label, limit);
    if (!top || !less || !bottom) return 1;
    const double ratio = (*top - *less) / *bottom;
    std::printf("%s: %.2f (limit %g)\n", label, ratio, limit);
    return ratio <= limit ? 0 : 1;
  }

  // Prints "<label>: <difference> (limit <limit>)" for the time of
  // `numerator` less that of `denominator`, in the runs' time unit; 1 when
  // the difference is above the limit or either run is missing, else 0.
  int CheckDifference(const std::string& numerator, const std::string& denominator, const char* label,
                      double limit) const {
    const double* top = Time(numerator, label, limit);
    const double* bottom = Time(denominator, label, limit);
    if (!top || !bottom) return 1;
    const double difference = *top - *bottom;
    std::printf("%s: %.3f (limit %g)\n", label, difference, limit);
    return difference <= limit ? 0 : 1;
  }

  // Prints "<label>: <time> (limit <limit>)" for the time of `name`, in the
  // run's time unit; 1 when the time is above the limit or the run is
  // missing, else 0.
  int CheckLimit(const std::string& name, const char* label, double limit) const {
    const double* time = Time(name, label, limit);
    if (!time) return 1;
    std::printf("%s: %.3f (limit %g)\n", label, *time, limit);
    return *time <= limit ? 0 : 1;
  }

 private:
  // The time kept for `name`, or null after printing "<label>: not judged
  // (limit <limit>): no timed run of <name>".
  const double* Time(const std::string& name, const char* label, double limit) const {
    auto it = times_.find(name);
    if (it != times_.end()) return &it->second;
    std::printf("%s: not judged (limit %g): no timed run of %s\n", label, limit, name.c_str());
    return nullptr;
  }

  std::map<std::string, double> times_;
  Clock clock_;
};

}  // namespace vela::testing
