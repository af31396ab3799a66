// Soak runs of the default-path call stage (testing/e2e/engine_onepc_stage.h):
// engines in peer processes of their own, each with a private PulseAudio
// server, against the scheduling and conference fixtures and the loopback
// media server.
//
// - A three-engine call (alice, bob, carol) for 10 minutes: each publishes
//   its camera (pushed counter frames) and microphone (its own tone) and
//   subscribes to the others' cameras and the channel's mix.
// - 200 join/leave cycles of alice while bob stays in the channel.
//
// Each engine process's threads (/proc/<pid>/task), open descriptors
// (/proc/<pid>/fd) and resident memory (VmRSS of /proc/<pid>/status) are
// sampled from this process, its live heap by the peer itself ("heap"): in the call every 10 s, in the cycles after
// each cycle once the leave's teardown settled. The media is sampled alike, so that a call that went quiet
// cannot pass on flat figures. Durations: --soak-call-seconds=N and
// --soak-cycles=N, or VELA_SOAK_CALL_SECONDS and VELA_SOAK_CYCLES (the flag
// wins); the defaults are the full runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/e2e/engine_onepc_stage.h"

namespace vela::onepc_e2e {
namespace {

constexpr int kDefaultCallSeconds = 600;
constexpr int kDefaultCycles = 200;
constexpr int kSamplePeriodSeconds = 10;
// The figures reached once the engines warmed up (lazily made threads,
// caches, the allocator's arenas, the jitter buffers filled) are the
// baseline: the sample at one minute of the call, after the 20th cycle
// (half the run when it is shorter).
constexpr int kSettleSeconds = 60;
constexpr int kSettleCycles = 20;
// A later sample may exceed its baseline by at most this many percent.
constexpr int kGrowthPercent = 5;
// The live heap may exceed its baseline by at most this many KiB: it holds
// a call's frames and buffers in flight, so it moves by megabytes from one
// sample to the next where a percentage of it would read noise as growth.
constexpr size_t kHeapGrowthKib = 4096;
// Under a sanitizer the resident memory is printed, not bounded: its
// runtime holds freed memory (AddressSanitizer's quarantine) or the shadow
// of memory once used (ThreadSanitizer: over cycles 15 to 30 alice grew
// 7.4-7.8 %, 24 of her 33 MB in the runtime's shadow and 3 MB in her heap),
// which the plain run's bound would read as growth. The live heap, which
// the sanitizer's allocator counts as glibc's does in a plain run, is
// bounded in every build, and AddressSanitizer's leak check at each peer's
// exit (Quit fails) tells what was left unreachable.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBoundResident = false;
#else
constexpr bool kBoundResident = true;
#endif
// Between two call samples each engine's sink reads at least this many more
// of each other's counters (the cameras send 15 a second).
constexpr int kMinFramesPerSample = 30;

// The durations given on the command line ("--<flag>=N"), else in the
// environment, else `fallback`.
std::map<std::string, int>& Flags() {
  static std::map<std::string, int> flags;
  return flags;
}
const bool kSoakFlags = vela::e2e::AddFlagReader([](int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    for (const char* flag : {"soak-call-seconds", "soak-cycles"}) {
      const std::string prefix = std::string("--") + flag + "=";
      if (arg.rfind(prefix, 0) == 0) Flags()[flag] = std::atoi(arg.c_str() + prefix.size());
    }
  }
});
int Setting(const char* flag, const char* env, int fallback) {
  if (const auto it = Flags().find(flag); it != Flags().end()) return it->second;
  if (const char* v = getenv(env); v && *v) return std::atoi(v);
  return fallback;
}

// The default path's settings, the engines' log on file only (ten minutes
// of three engines' console log would fill the test's output).
constexpr char kSoakExtras[] = R"({"arcrtcConfig":{"netDetEnable":false},"disableLogToConsole":true})";
// The cycles' engines also release a left channel's socket.io client after
// 100 ms instead of 9 s, so that a sample taken once it went finds every
// cycle's figures settled alike (with the built-in delay some 4 clients,
// each with its thread and sockets, wait at any sample: 36 to 42 threads).
constexpr char kCycleExtras[] =
    R"({"arcrtcConfig":{"netDetEnable":false},"disableLogToConsole":true,)"
    R"("signalConfig":{"releaseSioClientDelayMsV2":100}})";
// Each cycle makes and ends threads, and the allocator gives a new thread an
// arena of its own while others are busy: with the arenas unbounded alice's
// resident memory rose from 143 to 174 MiB between cycles 20 and 40 in pages
// those arenas kept, with two it stayed at 99-109 MiB. Two arenas let the
// figure follow the heap, which a leak grows.
// The trim threshold is fixed as well. Left to itself glibc raises its mmap
// and trim thresholds to the size of the largest mapped block freed (a
// publication's encoder buffers, up to 21 MiB mapped at once), so later
// large blocks come from the arenas, and what they free stays at a thread
// arena's top below a trim threshold of twice that size: malloc_trim gives
// back the main arena's top only. So alice's samples spiked in a run of 182
// cycles: 86,144 KiB at cycle 61 against 71,412 at cycle 20, her thread
// arena resident at 15.8 MiB against 2.9 MiB the cycle before and back the
// cycle after, alike at cycles 40, 76, 110, 146 and 175; in another run her
// arenas held 31 to 46 MiB free around a live heap of 6 to 7 MiB, read at 23
// settled moments. Setting the threshold stops the adjustment: large blocks
// are mapped and unmapped, a free leaving more than 128 KiB at an arena's
// top gives it back; her arenas held 14 MiB free at 65 such moments and her
// samples stayed within the bound for 186 cycles.
const std::vector<std::string> kCyclePeerEnv = {"MALLOC_ARENA_MAX=2", "MALLOC_TRIM_THRESHOLD_=131072"};

// One sample of a process; zeros when its /proc entry is gone. The resident
// memory comes with its parts as the kernel counts them: anonymous pages
// (the heap, stacks), mapped file pages (the program's and libraries' code,
// which the kernel maps and reclaims on its own) and shared memory.
struct ProcessSample {
  size_t threads = 0, descriptors = 0, resident_kib = 0;
  size_t anon_kib = 0, file_kib = 0, shmem_kib = 0;
  // The live heap as the peer's allocator counts it; 0 when not read.
  size_t heap_kib = 0;
};
ProcessSample SampleProcess(pid_t pid) {
  ProcessSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  s.threads = vela::testing::CountProcEntries((dir + "/task").c_str());
  s.descriptors = vela::testing::CountProcEntries((dir + "/fd").c_str());
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    for (auto [key, field] : {std::pair{"VmRSS:", &ProcessSample::resident_kib},
                              std::pair{"RssAnon:", &ProcessSample::anon_kib},
                              std::pair{"RssFile:", &ProcessSample::file_kib},
                              std::pair{"RssShmem:", &ProcessSample::shmem_kib}}) {
      const size_t n = strlen(key);
      if (line.compare(0, n, key) == 0) s.*field = std::strtoull(line.c_str() + n, nullptr, 10);
    }
  }
  return s;
}
// The peer's live heap in KiB ("heap"); 0 when it did not answer.
size_t HeapKib(Engine& e) {
  const std::string bytes = e.process->Call("heap", 5000);
  return std::strtoull(bytes.c_str(), nullptr, 10) >> 10;
}

// "<anon>+<file>+<shmem>": the parts of a sample's resident memory.
std::string Parts(const ProcessSample& s) {
  return std::to_string(s.anon_kib) + "+" + std::to_string(s.file_kib) + "+" + std::to_string(s.shmem_kib);
}

// A process's mappings (/proc/<pid>/smaps) with their resident and anonymous
// KiB, keyed by start address and name: a heap arena or a stack keeps its
// start as it grows, a thread made anew or a pool mapped anew has a key of
// its own.
struct Mapping {
  std::string name;  // the path, "[heap]", "[stack]" or "" (anonymous)
  size_t resident_kib = 0, anon_kib = 0;
};
using Mappings = std::map<std::pair<unsigned long, std::string>, Mapping>;
Mappings MappingsOf(pid_t pid) {
  Mappings maps;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  Mapping* current = nullptr;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    int name_at = 0;
    if (sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s%n", &begin, &end, perms, &name_at) == 3 && name_at > 0) {
      std::string name = line.substr(static_cast<size_t>(name_at));
      name.erase(0, name.find_first_not_of(' '));
      current = &maps[{begin, name}];
      current->name = name;
      continue;
    }
    if (!current) continue;
    for (auto [key, field] : {std::pair{"Rss:", &Mapping::resident_kib}, std::pair{"Anonymous:", &Mapping::anon_kib}}) {
      const size_t n = strlen(key);
      if (line.compare(0, n, key) == 0) current->*field = std::strtoull(line.c_str() + n, nullptr, 10);
    }
  }
  return maps;
}
// What grew from `before` to `now`: the resident KiB by mapped name (all
// anonymous mappings under "[anon]"), then the single mappings that grew
// most, each "<start> <name>: <KiB before> -> <KiB now> (<anonymous KiB now>)".
std::string Grown(const Mappings& before, const Mappings& now) {
  std::map<std::string, std::pair<long, long>> by_name;  // resident KiB before, now
  std::vector<std::pair<long, std::string>> single;      // growth, text
  for (const auto& [key, m] : now) {
    by_name[m.name.empty() ? "[anon]" : m.name].second += static_cast<long>(m.resident_kib);
    const auto it = before.find(key);
    const long was = it == before.end() ? 0 : static_cast<long>(it->second.resident_kib);
    char text[160];
    snprintf(text, sizeof text, "%lx %s: %ld -> %zu (%zu anon)", key.first, m.name.empty() ? "[anon]" : m.name.c_str(),
             was, m.resident_kib, m.anon_kib);
    if (static_cast<long>(m.resident_kib) > was) single.emplace_back(static_cast<long>(m.resident_kib) - was, text);
  }
  for (const auto& [key, m] : before) by_name[m.name.empty() ? "[anon]" : m.name].first += static_cast<long>(m.resident_kib);
  std::vector<std::pair<long, std::string>> names;
  for (const auto& [name, kib] : by_name) {
    if (kib.second != kib.first) {
      names.emplace_back(kib.second - kib.first,
                         name + ": " + std::to_string(kib.first) + " -> " + std::to_string(kib.second));
    }
  }
  std::ostringstream out;
  for (auto* list : {&names, &single}) {
    std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    out << (list == &names ? "resident KiB by name:" : "\n  mappings grown most (KiB):");
    for (size_t i = 0; i < list->size() && i < 8; ++i) out << "\n    " << (*list)[i].second;
  }
  return out.str();
}
// /proc/<pid>/smaps_rollup's figures on one line.
std::string Rollup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string text, line;
  std::getline(in, line);  // the address range
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    if (value == std::string::npos) continue;
    text += (text.empty() ? "" : " ") + line.substr(0, colon + 1) + line.substr(value, line.find(' ', value) - value);
  }
  return text;
}

// The samples of one process, each labelled (the second, the cycle).
struct Series {
  std::string name;
  std::vector<int> at;
  std::vector<ProcessSample> samples;

  void Add(int when, const ProcessSample& s) {
    at.push_back(when);
    samples.push_back(s);
  }
  std::string Text(const char* unit) const {
    std::ostringstream out;
    out << name << " (" << unit << ": threads descriptors VmRSS KiB (anon+file+shmem) live heap KiB):";
    for (size_t i = 0; i < samples.size(); ++i) {
      out << (i % 4 ? "  " : "\n  ") << at[i] << ": " << samples[i].threads << " " << samples[i].descriptors << " "
          << samples[i].resident_kib << " (" << Parts(samples[i]) << ") " << samples[i].heap_kib;
    }
    return out.str();
  }
};

// Every sample after the one labelled `settle` is compared with that one,
// figure by figure: it may be at most kGrowthPercent above it (integer
// arithmetic, value * 100 <= baseline * (100 + kGrowthPercent)), the live
// heap at most kHeapGrowthKib. Prints the baseline, each figure's maximum
// after it and its growth, and the whole series (with the failure when a
// sample is over the bound, naming those samples).
void ExpectBounded(const Series& s, int settle, const char* unit) {
  SCOPED_TRACE(s.name);
  const auto base_at = std::find(s.at.begin(), s.at.end(), settle);
  ASSERT_TRUE(base_at != s.at.end()) << "no sample at " << unit << " " << settle << "\n" << s.Text(unit);
  const size_t b = static_cast<size_t>(base_at - s.at.begin());
  ASSERT_LT(b + 1, s.samples.size()) << "no sample after the baseline\n" << s.Text(unit);
  const ProcessSample& base = s.samples[b];
  struct Figure {
    const char* what;
    size_t ProcessSample::*field;
  };
  bool within = true;
  for (const Figure f : {Figure{"threads", &ProcessSample::threads}, Figure{"descriptors", &ProcessSample::descriptors},
                         Figure{"VmRSS KiB", &ProcessSample::resident_kib},
                         Figure{"live heap KiB", &ProcessSample::heap_kib}}) {
    const size_t baseline = base.*f.field;
    EXPECT_GT(baseline, 0u) << f.what;
    const bool bounded = kBoundResident || f.field != &ProcessSample::resident_kib;
    const bool absolute = f.field == &ProcessSample::heap_kib;
    size_t max = 0;
    for (size_t i = b + 1; i < s.samples.size(); ++i) {
      const size_t value = s.samples[i].*f.field;
      max = std::max(max, value);
      const bool over =
          absolute ? value > baseline + kHeapGrowthKib : value * 100 > baseline * (100 + kGrowthPercent);
      if (bounded && over) {
        within = false;
        ADD_FAILURE() << f.what << " at " << unit << " " << s.at[i] << ": " << value << " against " << baseline
                      << " at " << settle << " (resident anon+file+shmem KiB " << Parts(s.samples[i]) << " against "
                      << Parts(base) << ")";
      }
    }
    std::printf("%s %s: %zu at %s %d, max %zu after it (%+.1f %%)\n", s.name.c_str(), f.what, baseline, unit, settle,
                max, baseline ? 100.0 * (static_cast<double>(max) - baseline) / baseline : 0.0);
  }
  if (within) {
    std::printf("%s\n", s.Text(unit).c_str());
  } else {
    ADD_FAILURE() << s.Text(unit);
  }
}

using SoakTest = OnePcCallTest;

// What a sink had read at the sample before.
struct Flow {
  int readable = 0;
  int last = -1;
};

// Three engines in one call for the call's duration, each publishing and
// subscribing to the two others. Every kSamplePeriodSeconds: the three
// processes' figures, then each engine's sinks read kMinFramesPerSample more
// of each other's own counters than at the sample before, and each engine
// plays out both others' tones (one reading of its playout carries each)
// before the next sample is due.
TEST_F(SoakTest, ThreeEngineCallKeepsThreadsDescriptorsAndMemoryFlatAndMediaFlowing) {
  const int seconds = Setting("soak-call-seconds", "VELA_SOAK_CALL_SECONDS", kDefaultCallSeconds);
  ASSERT_GE(seconds, 2 * kSamplePeriodSeconds);
  const int settle =
      std::min(kSettleSeconds, seconds / 2 / kSamplePeriodSeconds * kSamplePeriodSeconds);
  Engine* const all[] = {&alice_, &bob_, &carol_};
  for (Engine* e : all) ASSERT_TRUE(StartPeer(*e, kSoakExtras));
  ASSERT_TRUE(AddConferenceMix());
  for (Engine* e : all) ASSERT_TRUE(Join(*e));
  for (Engine* e : all) {
    for (Engine* other : all) {
      if (other == e) continue;
      ASSERT_TRUE(SubscribesWithSink(*e, *other));
    }
  }
  // The media flows before the first sample: each sink reads the other's
  // own counters, in order.
  for (Engine* e : all) {
    for (Engine* other : all) {
      if (other == e) continue;
      SinkFigures f;
      ASSERT_TRUE(ReadsCountersOf(*e, other->user, 15, &f)) << e->user.name << " reads " << other->user.name << ": "
                                                             << Text(f);
    }
  }

  std::map<std::string, Series> series;
  for (Engine* e : all) series[e->user.name].name = e->user.name;
  std::map<std::pair<std::string, std::string>, Flow> flow;  // (receiver, sender)
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t <= seconds; t += kSamplePeriodSeconds) {
    const auto due = start + std::chrono::seconds(t);
    std::this_thread::sleep_until(due);
    for (Engine* e : all) {
      ASSERT_TRUE(e->process->alive()) << e->user.name << " is gone at " << t << " s: " << e->events.All();
      ProcessSample sample = SampleProcess(e->process->pid());
      sample.heap_kib = HeapKib(*e);
      series[e->user.name].Add(t, sample);
    }
    // The media since the sample before: counters at each sink, then the
    // tones, each engine read on a thread of its own (a reading records a
    // second of playout).
    for (Engine* e : all) {
      for (Engine* other : all) {
        if (other == e) continue;
        const SinkFigures f = FiguresOf(*e, other->user.name);
        Flow& before = flow[{e->user.name, other->user.name}];
        if (t > 0) {
          EXPECT_GE(f.readable, before.readable + kMinFramesPerSample)
              << e->user.name << " reads " << other->user.name << " at " << t << " s: " << Text(f);
          EXPECT_GT(f.last, before.last) << e->user.name << " reads " << other->user.name << " at " << t << " s";
        }
        EXPECT_GE(f.first, other->user.counter_base) << e->user.name << " reads " << other->user.name;
        EXPECT_LT(f.last, other->user.counter_base + kCounterSpan) << e->user.name << " reads " << other->user.name;
        before = {f.readable, f.last};
      }
    }
    const auto heard_by = due + std::chrono::seconds(kSamplePeriodSeconds - 1);
    std::map<std::string, std::string> unheard;
    std::mutex unheard_mutex;
    std::vector<std::thread> listeners;
    for (Engine* e : all) {
      listeners.emplace_back([&, e] {
        std::vector<int> hz;
        for (Engine* other : all) {
          if (other != e) hz.push_back(other->user.tone_hz);
        }
        std::vector<bool> heard(hz.size(), false);
        std::vector<double> levels;
        while (std::count(heard.begin(), heard.end(), false) > 0 && std::chrono::steady_clock::now() < heard_by) {
          levels = Tones(*e, hz);
          for (size_t i = 0; i < levels.size() && i < hz.size(); ++i) heard[i] = heard[i] || levels[i] >= kToneFloor;
        }
        std::ostringstream text;
        for (size_t i = 0; i < hz.size(); ++i) {
          if (!heard[i]) text << hz[i] << " Hz unheard (last " << (i < levels.size() ? levels[i] : -1) << ") ";
        }
        std::lock_guard<std::mutex> lock(unheard_mutex);
        if (!text.str().empty()) unheard[e->user.name] = text.str();
      });
    }
    for (std::thread& l : listeners) l.join();
    for (const auto& [name, text] : unheard) ADD_FAILURE() << name << " at " << t << " s: " << text;
    if (HasFailure()) break;
  }
  for (Engine* e : all) ExpectBounded(series[e->user.name], settle, "s");
  for (Engine* e : all) {
    EXPECT_TRUE(e->process->Quit(60000)) << e->user.name << " did not exit cleanly";
    e->process.reset();
  }
}

// alice joins, publishes her camera and microphone, subscribes to bob's
// camera (her sink reads his counters) and leaves, cycle after cycle, while
// bob stays in the channel and reads each of her publications' counters.
// Every 20th cycle (and the first) each also plays out the other's tone in
// the channel's mix. After each cycle, once alice's connections are closed
// at the server, both processes' figures are sampled.
TEST_F(SoakTest, JoinLeaveCyclesKeepThreadsDescriptorsAndMemoryFlat) {
  const int cycles = Setting("soak-cycles", "VELA_SOAK_CYCLES", kDefaultCycles);
  ASSERT_GE(cycles, 2);
  const int settle = std::min(kSettleCycles, cycles / 2);
  ASSERT_TRUE(StartPeer(alice_, kCycleExtras, false, kCyclePeerEnv));
  ASSERT_TRUE(StartPeer(bob_, kCycleExtras, false, kCyclePeerEnv));
  ASSERT_TRUE(AddConferenceMix());
  ASSERT_TRUE(Join(bob_));

  Series alice{kAlice.name, {}, {}}, bob{kBob.name, {}, {}};
  // One cycle; false (with a failure) when a step did not happen. Each
  // awaited event is the n-th of its kind.
  auto cycle = [&](int n) {
    if (alice_.process->Call("camera 1", 5000) != "0" || alice_.process->Call("mic 1", 5000) != "0" ||
        alice_.process->Call("join", 5000) != "0" || alice_.events.WaitFor("join:", 20000, n) < 0 ||
        alice_.events.Count("join:0") != n) {
      ADD_FAILURE() << "alice join " << n << ": " << alice_.events.All();
      return false;
    }
    if (alice_.events.WaitFor("vpub:2->3", 20000, n) < 0 || alice_.events.WaitFor("apub:2->3", 20000, n) < 0) {
      ADD_FAILURE() << "alice did not publish in cycle " << n << ": " << alice_.events.All();
      return false;
    }
    for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
      const std::string name = other->user.name;
      if (e->events.WaitFor("video:" + name + ":2->3", 20000, n) < 0 || e->process->Call("sink " + name, 5000) != "0") {
        ADD_FAILURE() << e->user.name << " did not subscribe to " << name << " in cycle " << n << ": "
                      << e->events.All();
        return false;
      }
    }
    // Each camera counts on from its peer's start (15 a second), past the
    // quarter of the counter space the stage's reading allows after 18
    // minutes, cycle 181 of a run at 6 s a cycle. The cycles have no third
    // user above either, so each one's counters may fill its half.
    for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
      SinkFigures f;
      const int from = FiguresOf(*e, other->user.name).readable;
      if (!Eventually([&] { return (f = FiguresOf(*e, other->user.name)).readable >= from + 5; }, 20000, 100) ||
          f.out_of_order != 0 || f.first < other->user.counter_base ||
          f.last >= other->user.counter_base + kCounterHalf) {
        ADD_FAILURE() << e->user.name << " does not read " << other->user.name << " in cycle " << n << ": " << Text(f);
        return false;
      }
    }
    if (n == 1 || n % 20 == 0) {
      for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
        Heard heard;
        if (!Hears(*e, other->user.tone_hz, &heard, 15000)) {
          ADD_FAILURE() << e->user.name << " does not hear " << other->user.name << " in cycle " << n << ": "
                        << heard.hz << " Hz at " << heard.rms;
          return false;
        }
      }
    }
    if (alice_.process->Call("unsink", 5000) != "0" || alice_.process->Call("leave", 5000) != "0" ||
        alice_.events.WaitFor("leave:", 10000, n) < 0 || alice_.events.Count("leave:0") != n) {
      ADD_FAILURE() << "alice leave " << n << ": " << alice_.events.All();
      return false;
    }
    // bob's sink belongs to the stream of her publication: off once she
    // went, for the next one's.
    if (bob_.events.WaitFor("offline:alice:", 10000, n) < 0) {
      ADD_FAILURE() << "alice not offline at bob in cycle " << n << ": " << bob_.events.All();
      return false;
    }
    bob_.process->Call("unsink alice", 5000);
    if (!Eventually([&] { return ConnectionCounts(kAlice.name).empty(); }, 10000, 50)) {
      ADD_FAILURE() << "alice's connections left at the server after cycle " << n;
      return false;
    }
    return true;
  };

  // A process's sample once its threads and descriptors held for 1.5 s
  // (at most 10 s on): a leave's connections go in steps, the last some 5 s
  // after it (alice's descriptors fell from 45 to 30 in five steps over
  // 5 s), and a sample amid them would read a step of its own. Its resident
  // memory is read once the peer's allocator gave its free pages back
  // ("counts" trims the arenas): what a cycle freed does not count.
  // Counted inside alice's peer at each trim over 346 cycles: her first
  // publication held 23 MiB of blocks of 32 KiB and more (OpenH264's
  // downsampling buffers and pictures, VP8's frames); at every sample her
  // live heap was 3 to 5 MiB, of which such blocks at most 1.9 MiB, so a
  // session's buffers are gone by the sample. Her resident memory is 55 to
  // 60 MiB of mapped files and 12 to 17 MiB of anonymous pages; a sample
  // over the bound names those parts and the mappings that grew.
  const auto settled = [](Engine& e) {
    const pid_t pid = e.process->pid();
    ProcessSample s = SampleProcess(pid);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int same = 0; same < 15 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const ProcessSample next = SampleProcess(pid);
      same = next.threads == s.threads && next.descriptors == s.descriptors ? same + 1 : 0;
      s = next;
    }
    // The least of three trimmed readings 300 ms apart: memory still held
    // by the leave's last teardown at the first (4 samples of 200 read 5 to
    // 11 MiB over both neighbours) is no growth, and a leak is in all three.
    // The live heap likewise.
    ProcessSample least;
    for (int i = 0; i < 3; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::istringstream counts(e.process->Call("counts", 5000));
      size_t threads = 0, descriptors = 0, resident = 0, heap = 0;
      counts >> threads >> descriptors >> resident >> heap;
      const ProcessSample r = SampleProcess(pid);
      const size_t least_heap = i == 0 ? heap >> 10 : std::min(least.heap_kib, heap >> 10);
      if (i == 0 || r.resident_kib < least.resident_kib) least = r;
      least.heap_kib = least_heap;
    }
    least.threads = s.threads;
    least.descriptors = s.descriptors;
    return least;
  };
  // Each process's mappings at the baseline: a sample over the bound prints
  // which of them grew since (a heap arena, a thread's stack, a sound
  // server's shared pool, a file's pages).
  std::map<Series*, Mappings> at_baseline;
  for (int n = 1; n <= cycles; ++n) {
    ASSERT_TRUE(cycle(n)) << "cycle " << n;
    for (auto [e, s] : {std::pair{&alice_, &alice}, std::pair{&bob_, &bob}}) {
      s->Add(n, settled(*e));
      const ProcessSample& sample = s->samples.back();
      if (n == settle) at_baseline[s] = MappingsOf(e->process->pid());
      if (n > settle && sample.resident_kib * 100 > s->samples[settle - 1].resident_kib * (100 + kGrowthPercent)) {
        std::printf("%s over the bound at cycle %d: %zu KiB (%s)\n  smaps_rollup: %s\n  since cycle %d: %s\n",
                    s->name.c_str(), n, sample.resident_kib, Parts(sample).c_str(), Rollup(e->process->pid()).c_str(),
                    settle, Grown(at_baseline[s], MappingsOf(e->process->pid())).c_str());
        std::fflush(stdout);
      }
    }
    if (n % 20 == 0) {
      std::printf("cycle %d: alice %zu %zu %zu KiB (%s), bob %zu %zu %zu KiB (%s)\n", n, alice.samples.back().threads,
                  alice.samples.back().descriptors, alice.samples.back().resident_kib,
                  Parts(alice.samples.back()).c_str(), bob.samples.back().threads, bob.samples.back().descriptors,
                  bob.samples.back().resident_kib, Parts(bob.samples.back()).c_str());
      std::fflush(stdout);
    }
  }
  ExpectBounded(alice, settle, "cycle");
  ExpectBounded(bob, settle, "cycle");
  for (Engine* e : {&alice_, &bob_}) {
    EXPECT_TRUE(e->process->Quit(60000)) << e->user.name << " did not exit cleanly";
    e->process.reset();
  }
}

}  // namespace
}  // namespace vela::onepc_e2e
