// Bench support: the ratio of two costs measured in pairs. Each round times
// `calls` runs of one side and then of the other, back to back (which side
// goes first alternates), on a clock the caller picks: by default the
// calling thread's CPU time, so that time other processes take from the CPU
// is not counted. The figure is the median of the rounds' ratios: a change
// of the machine's load between rounds moves both halves of a pair alike,
// and the few rounds a burst of load fell into on one side only stay out of
// it. The cost of one operation against a fixed limit is measured the same
// way: the median of rounds of calls on that clock. Header-only; the sides
// run on the calling thread.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>
#include <vector>

namespace vela::testing {

// The calling thread's CPU time in seconds.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// This process's CPU time in seconds, every thread's.
inline double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time in seconds of this process's children that have ended and
// been waited for (and of theirs), user and system.
inline double ChildrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The value below which `fraction` of `values` lies (nearest rank); 0 for none.
inline double Quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

struct PairedRatio {
  double median = 0;         // of the rounds' numerator / denominator
  double low_quartile = 0;   // of the same
  double high_quartile = 0;  // of the same
  double numerator = 0;      // median seconds per call
  double denominator = 0;    // median seconds per call
  int rounds = 0;
  int calls = 0;
};

// The figures of paired rounds whose numerator and denominator (seconds per
// call) were measured elsewhere: tops[i] pairs with bottoms[i].
inline PairedRatio SummarizePairs(std::vector<double> tops, std::vector<double> bottoms, int calls) {
  std::vector<double> ratios;
  for (size_t i = 0; i < tops.size() && i < bottoms.size(); ++i)
    if (bottoms[i] > 0) ratios.push_back(tops[i] / bottoms[i]);
  PairedRatio r;
  r.median = Quantile(ratios, 0.5);
  r.low_quartile = Quantile(ratios, 0.25);
  r.high_quartile = Quantile(std::move(ratios), 0.75);
  r.rounds = static_cast<int>(tops.size());
  r.numerator = Quantile(std::move(tops), 0.5);
  r.denominator = Quantile(std::move(bottoms), 0.5);
  r.calls = calls;
  return r;
}

// `rounds` pairs of `calls` runs of each side, their seconds per call
// appended to `tops` (numerator) and `bottoms`; `clock()` gives seconds.
// Pairs measured in several calls (sides made afresh between them) pool
// into one SummarizePairs.
template <class Numerator, class Denominator, class Clock = double (*)()>
void MeasurePairs(int rounds, int calls, Numerator&& numerator, Denominator&& denominator, std::vector<double>& tops,
                  std::vector<double>& bottoms, Clock clock = ThreadCpuSeconds) {
  auto time = [&](auto& side) {
    const double start = clock();
    for (int i = 0; i < calls; ++i) side();
    return (clock() - start) / calls;
  };
  // One unmeasured pass of each side: first-use costs (allocations, cold
  // code) fall on neither.
  time(numerator);
  time(denominator);
  for (int round = 0; round < rounds; ++round) {
    double top = 0, bottom = 0;
    if (round % 2 == 0) {
      top = time(numerator);
      bottom = time(denominator);
    } else {
      bottom = time(denominator);
      top = time(numerator);
    }
    tops.push_back(top);
    bottoms.push_back(bottom);
  }
}

// `rounds` pairs of `calls` runs of each side; `clock()` gives seconds.
template <class Numerator, class Denominator, class Clock = double (*)()>
PairedRatio MeasurePairedRatio(int rounds, int calls, Numerator&& numerator, Denominator&& denominator,
                               Clock clock = ThreadCpuSeconds) {
  std::vector<double> tops, bottoms;
  MeasurePairs(rounds, calls, numerator, denominator, tops, bottoms, clock);
  return SummarizePairs(std::move(tops), std::move(bottoms), calls);
}

// The figures of paired rounds whose order alternates (as MeasurePairs
// runs them), taken two at a time: each ratio is that of each side's mean
// over rounds 2k and 2k + 1, one of each order. Where the side that runs
// second finds the caches as the first left them (conversions bound by
// memory), or the first pays for what the second then finds ready, single
// rounds' ratios fall into two modes, one per order, and their median lands
// on either; the two orders together cancel out. An odd last round is left
// out. Reports tops.size() / 2 rounds of 2 * calls calls.
inline PairedRatio SummarizeOrderBalancedPairs(const std::vector<double>& tops, const std::vector<double>& bottoms,
                                               int calls) {
  std::vector<double> balancedTops, balancedBottoms;
  for (size_t i = 0; i + 1 < tops.size() && i + 1 < bottoms.size(); i += 2) {
    balancedTops.push_back((tops[i] + tops[i + 1]) / 2);
    balancedBottoms.push_back((bottoms[i] + bottoms[i + 1]) / 2);
  }
  return SummarizePairs(std::move(balancedTops), std::move(balancedBottoms), 2 * calls);
}

// As MeasurePairedRatio, but each ratio is taken over two rounds, one with
// each side first (SummarizeOrderBalancedPairs).
template <class Numerator, class Denominator, class Clock = double (*)()>
PairedRatio MeasureOrderBalancedRatio(int rounds, int calls, Numerator&& numerator, Denominator&& denominator,
                                      Clock clock = ThreadCpuSeconds) {
  std::vector<double> tops, bottoms;
  MeasurePairs(rounds, calls, numerator, denominator, tops, bottoms, clock);
  return SummarizeOrderBalancedPairs(tops, bottoms, calls);
}

// Prints "<label>: <ratio> (limit <limit>; ...)" and gives 1 when the
// median ratio is above `limit`, else 0.
inline int CheckPairedRatio(const char* label, const PairedRatio& r, double limit) {
  std::printf(
      "%s: %.3f (limit %g; median of %d paired rounds of %d calls, quartiles %.3f-%.3f; "
      "medians %.4g s over %.4g s per call)\n",
      label, r.median, limit, r.rounds, r.calls, r.low_quartile, r.high_quartile, r.numerator, r.denominator);
  return r.median <= limit ? 0 : 1;
}

struct CallCost {
  double median = 0;         // seconds per call, of the rounds
  double low_quartile = 0;   // of the same
  double high_quartile = 0;  // of the same
  int rounds = 0;
  int calls = 0;
};

// `rounds` of `calls` runs of `call`, after one unmeasured round; `clock()`
// gives seconds.
template <class Call, class Clock = double (*)()>
CallCost MeasureCallCost(int rounds, int calls, Call&& call, Clock clock = ThreadCpuSeconds) {
  auto time = [&] {
    const double start = clock();
    for (int i = 0; i < calls; ++i) call();
    return (clock() - start) / calls;
  };
  time();
  std::vector<double> costs;
  for (int round = 0; round < rounds; ++round) costs.push_back(time());
  CallCost c;
  c.median = Quantile(costs, 0.5);
  c.low_quartile = Quantile(costs, 0.25);
  c.high_quartile = Quantile(std::move(costs), 0.75);
  c.rounds = rounds;
  c.calls = calls;
  return c;
}

// The cost of `call` beyond `reference`, work that `call` does as well (the
// same allocation, say): `rounds` pairs of `calls` runs of each, as
// MeasurePairs; the figures are of the rounds' differences.
template <class Call, class Reference, class Clock = double (*)()>
CallCost MeasureCallCostBeyond(int rounds, int calls, Call&& call, Reference&& reference,
                               Clock clock = ThreadCpuSeconds) {
  std::vector<double> tops, bottoms;
  MeasurePairs(rounds, calls, call, reference, tops, bottoms, clock);
  std::vector<double> costs;
  for (size_t i = 0; i < tops.size(); ++i) costs.push_back(tops[i] - bottoms[i]);
  CallCost c;
  c.median = Quantile(costs, 0.5);
  c.low_quartile = Quantile(costs, 0.25);
  c.high_quartile = Quantile(std::move(costs), 0.75);
  c.rounds = rounds;
  c.calls = calls;
  return c;
}

// Prints "<label>: <ns> ns (limit <ns> ns; ...)" and gives 1 when the median
// cost is above `limit_seconds`, else 0.
inline int CheckCallCost(const char* label, const CallCost& c, double limit_seconds) {
  std::printf("%s: %.1f ns (limit %.0f ns; median of %d rounds of %d calls, quartiles %.1f-%.1f ns)\n", label,
              c.median * 1e9, limit_seconds * 1e9, c.rounds, c.calls, c.low_quartile * 1e9, c.high_quartile * 1e9);
  return c.median <= limit_seconds ? 0 : 1;
}

}  // namespace vela::testing
