// kev against libevent 2.1, in the same run: cross-thread post throughput,
// post-to-run latency, arming and cancelling 1M timers, timer lateness on a
// busy loop, and UDP echo on loopback over poll and epoll.
//
// --kev_quick shortens the runs for CTest.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "event_loop/event_loop.h"
#include "event_loop/kev_log.h"
#include "event_loop/kev_test_util.h"
#include "event_loop/kev_util.h"
#include "event_loop/timer.h"

namespace {

// Set by main() while it parses the arguments, before any benchmark is registered and before any
// thread starts, so a plain bool is enough. registerAll() reads it for iteration counts, the
// benchmarks for their sizes.
bool g_quick = false;

// Steady clock, so a change of the system time cannot distort an interval. The value has meaning
// only in differences or against other steady-clock times.
uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// CPU time of the whole process (all threads, user and system).
uint64_t processCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Takes the values by copy because it sorts them. The index is p times the size, rounded down: for
// four values and p = 0.5 it is 2, the third smallest, so an even count yields the upper of the
// two middle values.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For p = 1 the product equals the size, one past the end; the minimum brings it back to the
  // last value.
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Figures kept for the closing ratio table, one value per run of a
// benchmark (repetitions add values; the table shows their median).
class Results {
 public:
  // Proxy that turns an assignment into an append, so results()["k"] = v keeps the values of
  // earlier repetitions. The pointer stays good because a std::map does not move its values when
  // keys are added.
  struct Slot {
    std::vector<double>* values;
    Slot& operator=(double v) {
      values->push_back(v);
      return *this;
    }
  };
  Slot operator[](const std::string& key) { return Slot{&values_[key]}; }
  // Returns false and leaves *out alone when the key has no value. printRatios() relies on this to
  // leave out rows of benchmarks that were filtered out or skipped.
  bool median(const std::string& key, double* out) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.empty()) return false;
    *out = percentile(it->second, 0.5);
    return true;
  }

 private:
  std::map<std::string, std::vector<double>> values_;
};

Results& results() {
  static Results r;
  return r;
}

// ---------------------------------------------------------------------------
// Loops on their own threads.

struct KevLoop {
  // Runs init() on the new thread, since the thread that calls it becomes the loop thread. The
  // constructor waits for the promise, which is a local captured by reference, so users get an
  // initialised loop.
  explicit KevLoop(int type) : loop(type) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread = std::thread([this, &ready] {
      loop.init();
      ready.set_value();
      loop.loop(1000);
    });
    started.wait();
  }
  // The thread uses the loop member, so it has to be stopped and joined before the members are
  // destroyed.
  ~KevLoop() {
    loop.stop();
    thread.join();
  }
  void post(std::function<void()> fn) { loop.post(std::move(fn)); }
  kev::EventLoop loop;
  std::thread thread;
};

struct EvLoop {
  // A null method leaves the choice of backend to libevent. A name works by exclusion: "poll"
  // avoids epoll and select, which does not by itself prove that poll was taken, so
  // BM_UdpEcho_libevent checks the result.
  explicit EvLoop(const char* method = nullptr) {
    event_config* cfg = event_config_new();
    if (method != nullptr) {
      for (const char* m : {"epoll", "poll", "select"}) {
        if (strcmp(m, method) != 0) event_config_avoid_method(cfg, m);
      }
    }
    base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    // Without EVLOOP_NO_EXIT_ON_EMPTY the loop would return as soon as no event is pending, which
    // is the case right after the start and between posts.
    thread = std::thread([this] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
    // A break sent before the loop runs would be lost: wait until it runs.
    std::atomic<bool> running{false};
    // A null timeout makes the callback run as soon as the loop gets to it. It writes to a local
    // of this constructor, which the wait below keeps alive.
    event_base_once(
        base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); },
        &running, nullptr);
    while (!running) std::this_thread::yield();
  }
  // The break ends the loop from outside its thread; the base may be freed only after the join,
  // when nothing uses it any more.
  ~EvLoop() {
    event_base_loopbreak(base);
    thread.join();
    event_base_free(base);
  }
  event_base* base = nullptr;
  std::thread thread;
};

// ---------------------------------------------------------------------------
// Cross-thread post throughput.

std::atomic<uint64_t> g_ran{0};
// Relaxed order is enough: the counter publishes no other data, and the waiting thread compares
// just its value.
void countTask(evutil_socket_t, short, void*) { g_ran.fetch_add(1, std::memory_order_relaxed); }

// Wall-clock tasks per second, and CPU nanoseconds per task (all threads).
struct PostFigures {
  double perSecond;
  double cpuNsPerTask;
};

// Each iteration starts the producer threads, joins them and then waits until the loop has run
// every task, so the figures cover execution and not just queueing. The post functor is shared by
// all producers and has to allow concurrent calls.
template <typename PostFn>
PostFigures runProducers(benchmark::State& state, PostFn post) {
  const int producers = static_cast<int>(state.range(0));
  const int each = g_quick ? 5000 : 200000;
  uint64_t total = 0;
  const uint64_t start = nowNs();
  const uint64_t cpuStart = processCpuNs();
  for (auto _ : state) {
    // g_ran is never reset, so the goal is relative: with 800000 tasks already run, 4 producers of
    // 200000 give 1600000. It has to be read before the producers start; tasks counted earlier
    // would raise it beyond what can be reached.
    const uint64_t target = g_ran.load() + static_cast<uint64_t>(producers) * each;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i) post();
      });
    }
    // The functor and the count are captured by reference, so the threads must end within this
    // iteration.
    for (auto& t : threads) t.join();
    while (g_ran.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(20));
    total += static_cast<uint64_t>(producers) * each;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  // Both clocks span all iterations, thread creation included. 800000 tasks in 0.4 s give 2000000
  // per second; the CPU figure also contains the producers' own posting work.
  const PostFigures f{static_cast<double>(total) * 1e9 / static_cast<double>(nowNs() - start),
                      static_cast<double>(processCpuNs() - cpuStart) / static_cast<double>(total)};
  state.counters["cpu_ns_per_task"] = f.cpuNsPerTask;
  return f;
}

void recordPost(const std::string& key, const PostFigures& f) {
  // Keys read "post/1/kev" or "post/1/libevent". printRatios() builds the same strings, so a
  // change here has to be made there too.
  results()["post/" + key] = f.perSecond;
  results()["post_cpu_ns/" + key] = f.cpuNsPerTask;
}

void BM_Post_kev(benchmark::State& state) {
  KevLoop loop(2);
  // runProducers() returns after the last task has run, so the loop is destroyed with no counted
  // task outstanding.
  recordPost(std::to_string(state.range(0)) + "/kev",
             runProducers(state, [&] { loop.loop.post([] { g_ran.fetch_add(1, std::memory_order_relaxed); }); }));
}

void BM_Post_libevent(benchmark::State& state) {
  EvLoop loop;
  recordPost(std::to_string(state.range(0)) + "/libevent",
             runProducers(state, [&] { event_base_once(loop.base, -1, EV_TIMEOUT, &countTask, nullptr, nullptr); }));
}

// ---------------------------------------------------------------------------
// Post-to-run latency: one task at a time into an idle loop.

std::atomic<uint64_t> g_latencyNs{0};
std::atomic<bool> g_latencyDone{false};
// The argument is the start time itself, cast to a pointer, not an address; this spares an
// allocation per post.
void latencyTask(evutil_socket_t, short, void* arg) {
  // The latency is stored before the flag, so the waiting thread that sees the flag also reads the
  // matching value.
  g_latencyNs = nowNs() - reinterpret_cast<uint64_t>(arg);
  g_latencyDone = true;
}

// Sends one task at a time and waits for it. The task takes the end time itself, so the delay
// until the caller notices the flag does not enter the sample.
template <typename PostFn>
void runLatency(benchmark::State& state, PostFn post, const std::string& key) {
  std::vector<double> samples;
  for (auto _ : state) {
    // Has to come before the post: clearing the flag afterwards could erase a completion that
    // already happened, and the wait would not end.
    g_latencyDone = false;
    post(nowNs());
    while (!g_latencyDone.load()) {
    }
    // Nanoseconds to microseconds: 12500 becomes 12.5.
    samples.push_back(static_cast<double>(g_latencyNs.load()) / 1000.0);
    // Let the loop go back to sleep so that each post wakes it.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
  }
  // With 20000 samples the 99th percentile is the sorted value at index 19800, with the 200
  // samples of a quick run the one at index 198.
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  results()["latency_p50_us/" + key] = percentile(samples, 0.50);
  results()["latency_p99_us/" + key] = percentile(samples, 0.99);
}

void BM_Latency_kev(benchmark::State& state) {
  KevLoop loop(2);
  runLatency(
      state,
      [&](uint64_t t0) {
        loop.loop.post([t0] {
          g_latencyNs = nowNs() - t0;
          g_latencyDone = true;
        });
      },
      "kev");
}

void BM_Latency_libevent(benchmark::State& state) {
  EvLoop loop;
  runLatency(
      state,
      [&](uint64_t t0) {
        event_base_once(loop.base, -1, EV_TIMEOUT, &latencyTask, reinterpret_cast<void*>(t0), nullptr);
      },
      "libevent");
}

// ---------------------------------------------------------------------------
// Arm and cancel 1M timers (delays spread over 1 ms to 100 s).

std::vector<uint32_t> timerDelays(size_t n) {
  // The fixed seed gives both libraries the same sequence of delays.
  std::mt19937 rng(42);
  std::uniform_int_distribution<uint32_t> dist(1, 100000);
  std::vector<uint32_t> d(n);
  for (auto& x : d) x = dist(rng);
  return d;
}

constexpr size_t kTimerCount = 1000000;

void BM_Timers_kev(benchmark::State& state) {
  kev::EventLoop loop(2);
  loop.init();  // this thread is the loop thread
  const std::vector<uint32_t> delays = timerDelays(kTimerCount);
  std::vector<kev::Timer> timers;
  // Reserved up front so that the vector does not reallocate and move timers while it is filled.
  // Building the timers stays outside the measured time.
  timers.reserve(kTimerCount);
  for (size_t i = 0; i < kTimerCount; ++i) timers.emplace_back(loop);
  const uint64_t start = nowNs();
  for (auto _ : state) {
    // All timers are armed before the first is cancelled, so the cancels start with a million
    // entries pending. The loop is not run here, so the figure covers arming and cancelling and no
    // firing.
    for (size_t i = 0; i < kTimerCount; ++i) timers[i].schedule(delays[i], kev::Timer::kOnce, [] {});
    for (size_t i = 0; i < kTimerCount; ++i) timers[i].cancel();
  }
  // Arming and cancelling count as one operation each: one iteration is 2000000 operations.
  const double ops = static_cast<double>(state.iterations() * kTimerCount * 2);
  state.SetItemsProcessed(static_cast<int64_t>(ops));
  results()["timer_ops/kev"] = ops * 1e9 / static_cast<double>(nowNs() - start);
}

void BM_Timers_libevent(benchmark::State& state) {
  event_base* base = event_base_new();
  const std::vector<uint32_t> delays = timerDelays(kTimerCount);
  std::vector<event*> events(kTimerCount);
  for (auto& e : events) e = evtimer_new(base, [](evutil_socket_t, short, void*) {}, nullptr);
  const uint64_t start = nowNs();
  for (auto _ : state) {
    for (size_t i = 0; i < kTimerCount; ++i) {
      // tv_usec has to stay below one million, hence the split: 12345 ms becomes 12 s and 345000
      // us.
      timeval tv{static_cast<time_t>(delays[i] / 1000), static_cast<suseconds_t>((delays[i] % 1000) * 1000)};
      evtimer_add(events[i], &tv);
    }
    for (size_t i = 0; i < kTimerCount; ++i) evtimer_del(events[i]);
  }
  const double ops = static_cast<double>(state.iterations() * kTimerCount * 2);
  state.SetItemsProcessed(static_cast<int64_t>(ops));
  results()["timer_ops/libevent"] = ops * 1e9 / static_cast<double>(nowNs() - start);
  // The events belong to the base, so they are freed before it, and after the rate has been taken.
  for (auto* e : events) event_free(e);
  event_base_free(base);
}

// ---------------------------------------------------------------------------
// Lateness of timers of 1..1000 ms on a loop kept busy by a task that runs
// 200 us and queues itself again. Two measures per timer:
//  - late: fire time minus the deadline as the library defines it (kev: the
//    millisecond tick now + delay of its wheel; libevent: arm time + delay
//    in microseconds);
//  - error: fire time minus (arm time + delay) in microseconds; kev counts
//    whole milliseconds and may fire up to one tick before that.

struct Lateness {
  // Both lists are in microseconds and hold one value per timer; negative values are possible.
  std::vector<double> late;
  std::vector<double> error;
};

// Both lists must hold at least one value, because the results of min_element and max_element are
// dereferenced. The lateness benchmarks always arm 50 or 1000 timers.
void reportLateness(benchmark::State& state, const Lateness& l, const std::string& key) {
  // Six upper bounds in microseconds for seven names; what exceeds the last bound lands in
  // "gt50ms". Bounds are inclusive and the counts not cumulative: 500 falls in "le0.5ms", 1500 in
  // "le2ms" alone, and a negative value in the first bucket.
  const double buckets[] = {500, 1000, 2000, 5000, 10000, 50000};
  const char* names[] = {"le0.5ms", "le1ms", "le2ms", "le5ms", "le10ms", "le50ms", "gt50ms"};
  std::vector<int> counts(std::size(names), 0);
  for (double v : l.late) {
    size_t b = 0;
    while (b < std::size(buckets) && v > buckets[b]) ++b;
    ++counts[b];
  }
  std::string histogram = "late:";
  for (size_t b = 0; b < std::size(names); ++b) {
    state.counters[names[b]] = counts[b];
    histogram += std::string(" ") + names[b] + "=" + std::to_string(counts[b]);
  }
  const int early = static_cast<int>(std::count_if(l.error.begin(), l.error.end(), [](double e) { return e < 0; }));
  // The largest earliness is the negated minimum, held at zero: a minimum of -730.4 prints 730,
  // and with no early timer the text says 0.
  histogram += " | fired before arm+delay: " + std::to_string(early) + ", by at most " +
               std::to_string(static_cast<int>(-std::min(0.0, *std::min_element(l.error.begin(), l.error.end())))) +
               " us";
  const double maxLate = *std::max_element(l.late.begin(), l.late.end());
  state.counters["late_p50_us"] = percentile(l.late, 0.5);
  state.counters["late_p99_us"] = percentile(l.late, 0.99);
  state.counters["late_max_us"] = maxLate;
  state.counters["err_p50_us"] = percentile(l.error, 0.5);
  results()["lateness_p50_us/" + key] = percentile(l.late, 0.5);
  results()["lateness_p99_us/" + key] = percentile(l.late, 0.99);
  results()["lateness_max_us/" + key] = maxLate;
  state.SetLabel(histogram);
  printf("lateness %s: %s\n", key.c_str(), histogram.c_str());
}

int latenessTimers() { return g_quick ? 50 : 1000; }
uint32_t latenessMaxDelay() { return g_quick ? 100 : 1000; }

// Burns CPU instead of sleeping, so that the loop thread is really occupied and cannot serve
// timers meanwhile.
void spinFor(uint64_t us) {
  const uint64_t end = nowNs() + us * 1000;
  while (nowNs() < end) {
  }
}

void BM_Lateness_kev(benchmark::State& state) {
  Lateness l;
  for (auto _ : state) {
    KevLoop loop(2);
    std::atomic<bool> busy{true};
    // Queues itself again after each 200 us until busy is cleared. It names itself through the
    // reference capture, so the variable has to outlive the queued runs that post it again.
    std::function<void()> spin = [&] {
      spinFor(200);
      if (busy) loop.loop.post(spin);
    };
    const int n = latenessTimers();
    std::vector<std::unique_ptr<kev::Timer>> timers;
    // Sized in advance so that each timer callback writes to a slot of its own and nothing moves
    // while the main thread waits.
    std::vector<double> late(static_cast<size_t>(n)), error(static_cast<size_t>(n));
    std::atomic<int> fired{0};
    // Same seed and range as in the libevent run, so both arm the same delays in the same order.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> dist(1, latenessMaxDelay());
    loop.loop.sync([&] {
      loop.loop.post(spin);
      for (int i = 0; i < n; ++i) {
        const uint32_t d = dist(rng);
        timers.push_back(std::make_unique<kev::Timer>(loop.loop));
        const double requested = static_cast<double>(nowNs() + d * 1000000ull);
        // nowMs() counts whole milliseconds, on the same clock as nowNs(). Armed at 1000.7 ms with
        // a delay of 5, the tick is 1005 and the requested time 1005.7; firing at 1005.1 is 0.1 ms
        // late but has an error of -0.6 ms.
        const double tick = static_cast<double>((kev::nowMs() + d) * 1000000ull);
        // The index and both deadlines are copied because they change or end with each pass of the
        // loop; the rest is captured by reference and lives until all timers have fired.
        timers.back()->schedule(d, kev::Timer::kOnce, [&, i, requested, tick] {
          const double t = static_cast<double>(nowNs());
          late[static_cast<size_t>(i)] = (t - tick) / 1000.0;
          error[static_cast<size_t>(i)] = (t - requested) / 1000.0;
          // Counted last: once the main thread sees n, all values have been written and may be
          // read.
          ++fired;
        });
      }
    });
    while (fired < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    busy = false;
    // The timers are destroyed through the loop while it still exists, not by the vector's
    // destructor on this thread.
    loop.loop.sync([&] { timers.clear(); });
    l.late.insert(l.late.end(), late.begin(), late.end());
    l.error.insert(l.error.end(), error.begin(), error.end());
  }
  reportLateness(state, l, "kev");
}

// libevent arms from its cached loop time: its own deadline is that time
// plus the delay (wall clock), the requested one the real arm time plus the
// delay.
double wallUs() {
  // The same kind of clock as libevent's cached time; nowNs() has another origin and could not be
  // compared with that deadline.
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

// One per timer, handed to the callback as its argument. The entries and the result slots they
// point to must not move before the timer fires, so the vectors are sized up front.
struct EvTimerCtx {
  double requested;  // steady clock, ns
  double deadline;   // wall clock, us
  double* late;
  double* error;
  std::atomic<int>* fired;
};

// libevent runs callbacks activated from inside a callback in the same pass,
// so a re-activated busy task would starve its timers; a zero timeout is
// taken once per loop iteration, like a task kev runs in its next cycle.
struct EvSpin {
  event* ev = nullptr;
  std::atomic<bool>* busy;
};

void evSpin(evutil_socket_t, short, void* arg) {
  auto* s = static_cast<EvSpin*>(arg);
  spinFor(200);
  // Once busy is cleared the event is not added again, and the loop thread becomes idle.
  if (*s->busy) {
    const timeval zero{0, 0};
    evtimer_add(s->ev, &zero);
  }
}

void BM_Lateness_libevent(benchmark::State& state) {
  Lateness l;
  for (auto _ : state) {
    EvLoop loop;
    std::atomic<bool> busy{true};
    EvSpin spin{nullptr, &busy};
    // The event needs the address of spin as its argument, so spin exists first and receives the
    // event afterwards.
    spin.ev = evtimer_new(loop.base, &evSpin, &spin);
    const int n = latenessTimers();
    std::vector<double> late(static_cast<size_t>(n)), error(static_cast<size_t>(n));
    std::vector<EvTimerCtx> ctx(static_cast<size_t>(n));
    std::atomic<int> fired{0};
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> dist(1, latenessMaxDelay());
    // The callback is a plain function pointer with one void* argument, so the lambda can capture
    // nothing and gets its references through this struct. It lives on the stack, which the wait
    // for all timers keeps valid.
    struct Arm {
      EvLoop* loop;
      std::vector<EvTimerCtx>* ctx;
      std::vector<double>* late;
      std::vector<double>* error;
      std::atomic<int>* fired;
      std::mt19937* rng;
      std::uniform_int_distribution<uint32_t>* dist;
      EvSpin* spin;
    } arm{&loop, &ctx, &late, &error, &fired, &rng, &dist, &spin};
    // Arm from the loop thread, like the kev run.
    event_base_once(
        loop.base, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* p) {
          auto* a = static_cast<Arm*>(p);
          const timeval zero{0, 0};
          evtimer_add(a->spin->ev, &zero);
          for (size_t i = 0; i < a->ctx->size(); ++i) {
            const uint32_t d = (*a->dist)(*a->rng);
            timeval cached;
            // Example: cached time 100000 us, real time 100300 us, delay 5 ms. The deadline is
            // 105000 and the requested time 105300, so firing at 105200 is 200 us late with an
            // error of -100 us.
            event_base_gettimeofday_cached(a->loop->base, &cached);
            (*a->ctx)[i] = EvTimerCtx{static_cast<double>(nowNs() + d * 1000000ull),
                                      static_cast<double>(cached.tv_sec) * 1e6 +
                                          static_cast<double>(cached.tv_usec) + d * 1000.0,
                                      &(*a->late)[i], &(*a->error)[i], a->fired};
            timeval tv{static_cast<time_t>(d / 1000), static_cast<suseconds_t>((d % 1000) * 1000)};
            // A one-shot event is released by libevent after it has run, so there is no handle to
            // keep or free.
            event_base_once(
                a->loop->base, -1, EV_TIMEOUT,
                [](evutil_socket_t, short, void* c) {
                  auto* t = static_cast<EvTimerCtx*>(c);
                  *t->error = (static_cast<double>(nowNs()) - t->requested) / 1000.0;
                  *t->late = wallUs() - t->deadline;
                  // Incremented after both results are stored, as the main thread reads them once
                  // the count reaches n.
                  ++*t->fired;
                },
                &(*a->ctx)[i], &tv);
          }
        },
        &arm, nullptr);
    while (fired < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    busy = false;
    // Frees the busy event on the loop thread, where evSpin() cannot be running at the same time;
    // event_free() also takes it off the loop if it is still pending. The wait below keeps this
    // struct and spin alive until then.
    struct Free {
      EvSpin* spin;
      std::atomic<bool> done{false};
    } free{&spin};
    event_base_once(
        loop.base, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* p) {
          auto* f = static_cast<Free*>(p);
          event_free(f->spin->ev);
          f->done = true;
        },
        &free, nullptr);
    while (!free.done) std::this_thread::yield();
    l.late.insert(l.late.end(), late.begin(), late.end());
    l.error.insert(l.error.end(), error.begin(), error.end());
  }
  reportLateness(state, l, "libevent");
}

// ---------------------------------------------------------------------------
// UDP echo on loopback: a client and a server socket on one loop, 16
// datagrams of 64 bytes in flight; every callback drains its socket.

constexpr int kInFlight = 16;

// All sending and receiving happens in loop callbacks: kick() puts the first datagrams on the way,
// onServer() returns each to its sender, and onClient() counts replies and sends replacements
// until target is reached. The target has to be set before kick() runs.
struct Echo {
  int server = -1;
  int client = -1;
  uint16_t serverPort = 0;
  uint16_t clientPort = 0;
  std::atomic<uint64_t> echoed{0};
  uint64_t target = 0;
  std::promise<void> done;

  Echo() {
    server = kev::test::udpSocket(&serverPort);
    client = kev::test::udpSocket(&clientPort);
    // Asks for 1 MiB per direction, far more than the 16 * 64 = 1024 bytes of payload in flight.
    int size = 1 << 20;
    for (int fd : {server, client}) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    const sockaddr_in to = kev::test::loopback(serverPort);
    // Connecting fixes the peer, so the client can use send() and recv() without addresses.
    connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  ~Echo() {
    close(server);
    close(client);
  }
  void kick() {
    char buf[64] = {};
    for (int i = 0; i < kInFlight; ++i) send(client, buf, sizeof(buf), 0);
  }
  void onServer() {
    char buf[64];
    sockaddr_in from{};
    for (;;) {
      // recvfrom() overwrites the length, so it is set again for each datagram.
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The negative result of an empty socket ends the drain. This needs non-blocking sockets; a
      // blocking call would hold the loop thread here.
      if (n < 0) return;
      sendto(server, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void onClient() {
    char buf[64];
    for (;;) {
      const ssize_t n = recv(client, buf, sizeof(buf), 0);
      if (n < 0) return;
      const uint64_t count = echoed.fetch_add(1, std::memory_order_relaxed) + 1;
      // Each reply triggers one send as long as more are needed. With a target of 5000, the 16
      // first datagrams and the replies 1 to 4984 make exactly 5000 sends.
      if (count + kInFlight <= target) send(client, buf, 64, 0);
      // The count grows by one per reply and so equals the target once; a second set_value() would
      // throw.
      if (count == target) done.set_value();
    }
  }
};

uint64_t echoPackets() { return g_quick ? 5000 : 400000; }

struct EchoTotals {
  double packets = 0;
  double seconds = 0;
  double cpuSeconds = 0;
};

// The caller's thread only waits; the CPU time is the loop thread's.
void finishEcho(benchmark::State& state, Echo& echo, uint64_t startNs, uint64_t cpuStartNs, EchoTotals& totals) {
  echo.done.get_future().wait();
  const double secs = static_cast<double>(nowNs() - startNs) / 1e9;
  // The benchmarks use manual time, so this is the duration that gets reported; creating and
  // removing sockets and loops stays out of it.
  state.SetIterationTime(secs);
  totals.packets += static_cast<double>(echo.target);
  totals.seconds += secs;
  totals.cpuSeconds += static_cast<double>(processCpuNs() - cpuStartNs) / 1e9;
}

void reportEcho(benchmark::State& state, const EchoTotals& totals, const std::string& key) {
  // Nothing is recorded when no iteration finished, which also avoids a division by zero.
  if (totals.seconds <= 0 || totals.cpuSeconds <= 0) return;
  state.counters["pps"] = totals.packets / totals.seconds;
  state.counters["pps_per_cpu"] = totals.packets / totals.cpuSeconds;
  results()["udp_pps/" + key] = totals.packets / totals.seconds;
  results()["udp_pps_per_cpu/" + key] = totals.packets / totals.cpuSeconds;
}

void BM_UdpEcho_kev(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  EchoTotals totals;
  for (auto _ : state) {
    KevLoop loop(type);
    // Declared after the loop and so destroyed before it: the sockets close while the loop still
    // runs, which is why both descriptors are unregistered at the end of the iteration.
    Echo echo;
    echo.target = echoPackets();
    loop.loop.registerFd(echo.server, kev::kIORead, [&](unsigned int, void*, unsigned long) { echo.onServer(); });
    loop.loop.registerFd(echo.client, kev::kIORead, [&](unsigned int, void*, unsigned long) { echo.onClient(); });
    const uint64_t start = nowNs();
    // The clocks start before the first datagrams are posted, so the wake-up of the loop is part
    // of the measured time.
    const uint64_t cpuStart = processCpuNs();
    loop.loop.post([&] { echo.kick(); });
    finishEcho(state, echo, start, cpuStart, totals);
    loop.loop.unregisterFd(echo.server, false);
    loop.loop.unregisterFd(echo.client, false);
  }
  reportEcho(state, totals, std::string(type == 1 ? "poll" : "epoll") + "/kev");
}

void evServer(evutil_socket_t, short, void* arg) { static_cast<Echo*>(arg)->onServer(); }
void evClient(evutil_socket_t, short, void* arg) { static_cast<Echo*>(arg)->onClient(); }

void BM_UdpEcho_libevent(benchmark::State& state) {
  const bool poll = state.range(0) == 1;
  EchoTotals totals;
  for (auto _ : state) {
    EvLoop loop(poll ? "poll" : "epoll");
    // Returning here records no figures, so the ratio table omits the row instead of showing
    // another backend under this name.
    if (strcmp(event_base_get_method(loop.base), poll ? "poll" : "epoll") != 0) {
      state.SkipWithError("libevent backend not available");
      return;
    }
    Echo echo;
    echo.target = echoPackets();
    // EV_PERSIST keeps the event registered after its callback; without it each socket would be
    // served once.
    event* s = event_new(loop.base, echo.server, EV_READ | EV_PERSIST, &evServer, &echo);
    event* c = event_new(loop.base, echo.client, EV_READ | EV_PERSIST, &evClient, &echo);
    event_add(s, nullptr);
    event_add(c, nullptr);
    const uint64_t start = nowNs();
    const uint64_t cpuStart = processCpuNs();
    event_base_once(
        loop.base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* p) { static_cast<Echo*>(p)->kick(); }, &echo,
        nullptr);
    finishEcho(state, echo, start, cpuStart, totals);
    // Removed on the loop thread, which may still be inside a callback.
    struct Remove {
      event* s;
      event* c;
      std::promise<void> done;
    } remove{s, c, {}};
    event_base_once(
        loop.base, -1, EV_TIMEOUT,
        [](evutil_socket_t, short, void* p) {
          auto* r = static_cast<Remove*>(p);
          event_free(r->s);
          event_free(r->c);
          // Signalled last: the waiting thread may then leave the scope that holds this struct.
          r->done.set_value();
        },
        &remove, nullptr);
    // Both events are gone before Echo closes their descriptors and EvLoop frees the base.
    remove.done.get_future().wait();
  }
  reportEcho(state, totals, std::string(poll ? "poll" : "epoll") + "/libevent");
}

// Registers each kev benchmark beside its libevent counterpart with equal arguments, so that the
// pairs compare. Has to run after g_quick is set, because the iteration counts are fixed here.
void registerAll() {
  for (int producers : {1, 4}) {
    // Most of the work is done on other threads, so wall time is used rather than the CPU time of
    // the calling thread.
    benchmark::RegisterBenchmark("Post/kev", BM_Post_kev)->Arg(producers)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Post/libevent", BM_Post_libevent)
        ->Arg(producers)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  // A fixed count bounds the run: the 200 us pauses alone take 4 s for 20000 samples.
  const int latencyIters = g_quick ? 200 : 20000;
  benchmark::RegisterBenchmark("Latency/kev", BM_Latency_kev)->Iterations(latencyIters);
  benchmark::RegisterBenchmark("Latency/libevent", BM_Latency_libevent)->Iterations(latencyIters);
  benchmark::RegisterBenchmark("Timers1M/kev", BM_Timers_kev)->Iterations(g_quick ? 1 : 5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Timers1M/libevent", BM_Timers_libevent)
      ->Iterations(g_quick ? 1 : 5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Lateness/kev", BM_Lateness_kev)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Lateness/libevent", BM_Lateness_libevent)->Iterations(1)->Unit(benchmark::kMillisecond);
  for (int type : {1, 2}) {
    benchmark::RegisterBenchmark("UdpEcho/kev", BM_UdpEcho_kev)->Arg(type)->Iterations(g_quick ? 1 : 3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("UdpEcho/libevent", BM_UdpEcho_libevent)
        ->Arg(type)
        ->Iterations(g_quick ? 1 : 3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

void printRatios() {
  const Results& r = results();
  // Prints one row if both sides have values. The quotient is turned so that more than 1 favours
  // kev: rates of 4 and 2 million give 2.00x, and so do latencies of 5 and 10 us.
  auto ratio = [&](const std::string& kevKey, const std::string& evKey, bool higherIsBetter) {
    double a = 0;
    double b = 0;
    if (!r.median(kevKey, &a) || !r.median(evKey, &b)) return;
    // Cuts the key at its last slash: "udp_pps/poll/kev" is shown as "udp_pps/poll".
    printf("  %-22s kev %12.1f  libevent %12.1f", kevKey.substr(0, kevKey.rfind('/')).c_str(), a, b);
    // Lateness can be zero or negative, where a quotient says nothing; such a row shows just the
    // two values.
    if (a > 0 && b > 0) printf("  advantage of kev %.2fx", higherIsBetter ? a / b : b / a);
    printf("%s\n", higherIsBetter ? "" : " (lower is better)");
  };
  printf("\nkev against libevent, medians of the runs (advantage > 1: kev is better):\n");
  for (const char* p : {"post/1", "post/4"}) ratio(std::string(p) + "/kev", std::string(p) + "/libevent", true);
  for (const char* p : {"post_cpu_ns/1", "post_cpu_ns/4"})
    ratio(std::string(p) + "/kev", std::string(p) + "/libevent", false);
  for (const char* k : {"latency_p50_us", "latency_p99_us", "lateness_p50_us", "lateness_p99_us", "lateness_max_us"})
    ratio(std::string(k) + "/kev", std::string(k) + "/libevent", false);
  ratio("timer_ops/kev", "timer_ops/libevent", true);
  for (const char* p : {"udp_pps/poll", "udp_pps/epoll", "udp_pps_per_cpu/poll", "udp_pps_per_cpu/epoll"})
    ratio(std::string(p) + "/kev", std::string(p) + "/libevent", true);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // The flag is taken out of the list, so the benchmark library gets the remaining arguments
    // only.
    if (strcmp(argv[i], "--kev_quick") == 0) {
      g_quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  kev::setLogLevel(kev::kLogWarn);  // registrations would log every run
  // Has to come before the first event_base is created. It gives libevent the locks and the
  // wake-up that calls from other threads need, such as event_base_once() from the producers and
  // the break in ~EvLoop().
  evthread_use_pthreads();
  registerAll();
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The table reads what the benchmarks stored, so it comes after they have run.
  printRatios();
  return 0;
}
