// Test doubles of the conference statistics: a registry with scripted
// sources, a measurement that records what it is told, a scheduler whose jobs
// the test runs by hand, and a fixture that owns one statistics object on the
// SDK thread with fixed clocks.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::conference::test {

using vela::media::StatsAttr;
using vela::media::StatsEvent;
using vela::media::StatsEventList;
using vela::media::StatsItem;

// Sources keyed by (module, id). A source answers summary and volume queries
// by writing its scripted members into the caller's record, and hands its
// pending events over when collected.
class FakeRegistry : public vela::media::WebrtcStatisticsInterface {
 public:
  // The three JSON records start as null. A query copies members only from a record that is an
  // object, so a source without a script leaves the caller's record as it was.
  struct Source {
    std::string module;
    std::string id;
    Json::Value summary;  // written by UpdateModuleSources
    Json::Value volume;   // written by QueryVolume
    Json::Value current;  // written by SetSourcesValue
    std::vector<StatsEvent> pending;
  };

  // Sources are held by pointer, so the returned reference stays valid when the list grows. A
  // second source with the same module and id is added, not merged, and both answer. mutex_ does
  // not cover writes through the reference: script a source before another thread can query it.
  Source& AddSource(const std::string& module, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.push_back(std::make_unique<Source>());
    sources_.back()->module = module;
    sources_.back()->id = id;
    return *sources_.back();
  }

  // Each call counts, also one that passes null or the same observer again.
  void SetEventObserver(vela::media::StatsEventObserver* observer) override {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    observer_ = observer;
    ++observer_changes_;
  }
  void ApplyStatsSwitches(bool opt_stats_lock, bool event_overflow) override {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    switches_applied_.push_back({opt_stats_lock, event_overflow});
  }
  // Every ApplyStatsSwitches call: (optStatsLock, eventOverflow).
  std::vector<std::pair<bool, bool>> switches_applied() {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    return switches_applied_;
  }
  // The observer runs with observer_mutex_ held. A change of observer therefore waits for a
  // running callback to return, and OnMvxEvent must not call a method that takes this mutex, which
  // is not recursive.
  void ReportEvent(const StatsItem& item) override {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    reported_.push_back(item);
    if (observer_ != nullptr) observer_->OnMvxEvent(item);
  }
  // Pending events are handed over once: they are moved out and cleared, so the next collect finds
  // nothing unless the test adds more. The call is logged even when no source matches.
  void CollectStats(StatsEventList* out, const std::string& module,
                    const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sources_) {
      if (s->module != module || s->id != id) continue;
      for (StatsEvent& e : s->pending) out->Push(std::move(e));
      s->pending.clear();
    }
    calls_.push_back("collect " + module + "/" + id);
  }
  void TickSources(const std::string& module, const std::string& id) override {
    Call("tick " + module + "/" + id);
  }
  void StartSources(const std::string& module, const std::string& id) override {
    Call("start " + module + "/" + id);
  }
  void NotifySources(const std::string& module, const std::string& id) override {
    Call("notify " + module + "/" + id);
  }
  void UpdateSourceState(const std::string& id, const std::string& state) override {
    Call("state " + id + "=" + state);
  }
  void UpdateModuleSources(const std::string& module, const std::string& id,
                           StatsAttr* attr) override {
    Query(module, id, attr, &Source::summary);
  }
  void QueryVolume(const std::string& module, const std::string& id, StatsAttr* attr) override {
    Query(module, id, attr, &Source::volume);
  }
  // Only the sources of exactly (module, id) answer, whatever the record's key.
  void SetSourcesValue(StatsAttr* record, const std::string& module, const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("values " + module + "/" + id);
    for (auto& s : sources_) {
      if (s->module != module || s->id != id || !s->current.isObject()) continue;
      for (const std::string& name : s->current.getMemberNames()) record->value[name] = s->current[name];
    }
  }

  vela::media::StatsEventObserver* observer() {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    return observer_;
  }
  int observer_changes() {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    return observer_changes_;
  }
  std::vector<StatsItem> reported() {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    return reported_;
  }
  std::vector<StatsItem> reported(int32_t code) {
    std::vector<StatsItem> out;
    // reported() locks and returns a copy, so this method takes no lock itself, and moving items
    // out of the copy leaves reported_ as it is.
    for (StatsItem& item : reported()) {
      if (item.code == code) out.push_back(std::move(item));
    }
    return out;
  }
  void ClearReported() {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    reported_.clear();
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int CountCalls(const std::string& prefix) {
    int n = 0;
    // rfind at position 0 matches the start of the text and nothing else. The prefix "start a/1"
    // therefore also counts "start a/12".
    for (const std::string& c : calls()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  void Call(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(text));
  }
  // An empty key in the record asks the whole module: sources "1" and "2" both write, and the
  // later one wins for a member they share. With a key set, the id must match too. Unlike
  // SetSourcesValue, these queries leave no line in calls_.
  void Query(const std::string& module, const std::string& id, StatsAttr* attr,
             Json::Value Source::*what) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sources_) {
      if (s->module != module) continue;
      if (!attr->key.empty() && s->id != id) continue;
      const Json::Value& v = (*s).*what;
      if (!v.isObject()) continue;
      for (const std::string& name : v.getMemberNames()) attr->value[name] = v[name];
    }
  }

  // Guards sources_ and calls_. The observer state has its own mutex, so an observer called from
  // ReportEvent can still query sources without a deadlock.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<std::string> calls_;
  std::mutex observer_mutex_;
  vela::media::StatsEventObserver* observer_ = nullptr;
  int observer_changes_ = 0;
  std::vector<std::pair<bool, bool>> switches_applied_;
  std::vector<StatsItem> reported_;
};

// A real measurement (channels, sampling switch) that records the items and
// participant calls it is given and answers with scripted values. Its
// sampling chain goes to `sampling_posts` and never runs.
class FakeMeasurement : public ParticipantMeasurement {
 public:
  // The base is built before sampling_posts_, so nothing but the member's address may be used
  // until its initialiser has set it to 0.
  FakeMeasurement() : ParticipantMeasurement(nullptr, Environment(&sampling_posts_)) {}

  void OnMvxEvent(const StatsItem& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
  }
  int32_t AddParticipant(const std::string& id) override {
    Call("add_participant " + id);
    return participant_count;
  }
  int32_t RemoveParticipant(const std::string& id) override {
    Call("remove_participant " + id);
    return participant_count;
  }
  void UpdateParticipantNetworkStat(const std::string& id, int64_t ts, int32_t loss,
                                    int32_t rtt) override {
    Call("network " + id + " " + std::to_string(ts) + " " + std::to_string(loss) + " " +
         std::to_string(rtt));
  }
  void SetQuality(int32_t quality) { network_quality_ = quality; }

  // "<id> up|down [name] [streams...]" of every registered channel, in order.
  std::vector<std::string> Channels() const {
    std::vector<std::string> out;
    for (const auto& [id, channel] : channels()) {
      std::string text = id + (channel->is_uplink ? " up" : " down");
      if (!channel->name.empty()) text += " name=" + channel->name;
      for (const std::string& stream : channel->streams) text += " " + stream;
      out.push_back(text);
    }
    return out;
  }
  int sampling_posts() const { return sampling_posts_; }

  std::vector<StatsItem> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // The answer of both AddParticipant and RemoveParticipant. Neither changes it, so set the count
  // before the call that should return it.
  int32_t participant_count = 0;

 private:
  // Static, as it runs before the object's own members exist. The hook counts the task it is given
  // and drops it.
  static zuv::base::MeasurementEnvironment Environment(int* posts) {
    zuv::base::MeasurementEnvironment env;
    env.post_repeating = [posts](const rtc::Location&, absl::AnyInvocable<bool()>, int) {
      ++*posts;
    };
    return env;
  }
  void Call(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(text));
  }
  int sampling_posts_ = 0;
  std::mutex mutex_;
  std::vector<StatsItem> items_;
  std::vector<std::string> calls_;
};

// Keeps every posted job; the test runs them on the SDK thread.
class ManualScheduler : public StatisticsScheduler {
 public:
  // run answers true when the job is finished. from is the name of the posting function, and
  // delay_ms is kept for checks and never waited for.
  struct Job {
    std::string from;
    int delay_ms = 0;
    bool repeating = false;
    absl::AnyInvocable<bool()> run;
  };

  void Post(const rtc::Location& from, absl::AnyInvocable<void()> task) override {
    // Answering true makes a one-shot job leave the list after its first run. The lambda is
    // mutable because calling the captured task is not a const operation.
    Add(from, 0, false, [task = std::move(task)]() mutable {
      task();
      return true;
    });
  }
  void PostDelayed(const rtc::Location& from, absl::AnyInvocable<void()> task,
                   int delay_ms) override {
    Add(from, delay_ms, false, [task = std::move(task)]() mutable {
      task();
      return true;
    });
  }
  void PostRepeating(const rtc::Location& from, absl::AnyInvocable<bool()> task,
                     int delay_ms) override {
    // Passed on unwrapped: the task's own answer decides, false to stay and true to stop.
    Add(from, delay_ms, true, std::move(task));
  }

  // Runs every pending job once, in posting order; jobs that answer true
  // (and one-shot jobs) are dropped. Jobs posted meanwhile wait for the
  // next call. Call on the SDK thread.
  void RunOnce() {
    // The list is swapped out under the lock and run without it, because a job may post and Add
    // takes the same mutex.
    std::vector<Job> jobs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(jobs_);
    }
    std::vector<Job> kept;
    for (Job& job : jobs) {
      if (!job.run()) kept.push_back(std::move(job));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Jobs kept from before go ahead of those posted during the run. If A answers false and
    // one-shot B posts C, the list goes from A, B to A, C.
    kept.insert(kept.end(), std::make_move_iterator(jobs_.begin()),
                std::make_move_iterator(jobs_.end()));
    jobs_.swap(kept);
  }
  // (from, delay) of the pending repeating jobs, in posting order.
  std::vector<std::pair<std::string, int>> Repeating() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, int>> out;
    for (const Job& j : jobs_) {
      if (j.repeating) out.emplace_back(j.from, j.delay_ms);
    }
    return out;
  }
  // (from, delay) of the pending one-shot jobs.
  std::vector<std::pair<std::string, int>> OneShot() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, int>> out;
    for (const Job& j : jobs_) {
      if (!j.repeating) out.emplace_back(j.from, j.delay_ms);
    }
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
  }

 private:
  void Add(const rtc::Location& from, int delay_ms, bool repeating,
           absl::AnyInvocable<bool()> run) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{from.function_name(), delay_ms, repeating, std::move(run)});
  }
  std::mutex mutex_;
  std::vector<Job> jobs_;
};

// The system clock of the fixture: 2023-11-14 22:13:20.123456789 UTC.
inline constexpr int64_t kWallNs = 1700000000123456789;
// First value of the millisecond clock that stamps events. It is independent of the wall clock:
// moving now_ms_ leaves dates and batch unchanged.
inline constexpr int64_t kStartMs = 5000;

// SetUp builds the fakes but not stats_, so a test can still script sources or edit the config
// before it calls Create. Use stats_ through OnSdk, as it is created and destroyed on the SDK
// thread.
class StatisticsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    // Makes the C library reread TZ, on which the formatted dates of the reports depend.
    tzset();
    base::SdkThread::Init();
  }

  void SetUp() override {
    config_ = vela::media::CreateNewMvxConfig();
    registry_ = std::make_shared<FakeRegistry>();
    measurement_ = std::make_shared<FakeMeasurement>();
    measurement_->SetWeakThis(measurement_);
    scheduler_ = std::make_shared<ManualScheduler>();
  }
  // stats_ goes while the clocks, fakes and lists it refers to are still alive, as gtest calls
  // this before the fixture's destructor. An earlier Destroy in the test does no harm: resetting
  // an empty pointer does nothing.
  void TearDown() override { Destroy(); }

  // The hooks capture this and read the members at each call, so moving now_ms_ or wall_ns_
  // reaches an existing object at once. They must not be called after the fixture is gone.
  ConferenceStatisticsDeps Deps() {
    ConferenceStatisticsDeps deps;
    deps.registry = registry_;
    deps.measurement = measurement_;
    deps.scheduler = scheduler_;
    deps.now_ms = [this] { return now_ms_.load(); };
    deps.wall_now_ns = [this] { return wall_ns_.load(); };
    deps.add_video_dump = [this](const std::string& id, uint32_t ssrc) {
      video_dump_.push_back("add " + id + " " + std::to_string(ssrc));
    };
    deps.remove_video_dump = [this](const std::string& id) {
      video_dump_.push_back("remove " + id);
    };
    return deps;
  }

  void Create() {
    OnSdk([&] { stats_ = ConferenceStatistics::Create(config_, Deps()); });
  }
  void Destroy() {
    OnSdk([&] { stats_.reset(); });
  }

  template <class F>
  void OnSdk(F&& f) {
    // FunctionView refers to f without owning it, so f has to finish before this returns. The
    // tests rely on that as well when they read their results right after the call.
    base::SdkThread::Invoke(RTC_FROM_HERE, rtc::FunctionView<void()>(f));
  }
  void RunJobs() {
    OnSdk([&] { scheduler_->RunOnce(); });
  }

  void SetSwitch(const std::string& name, bool on) { config_->UpdateGrayConfig(name, on); }
  template <class F>
  void EditConfig(F&& f) {
    config_->WithLock([&](vela::media::MvxConfig& c) { f(c); });
  }

  // Runs Process on the SDK thread and takes the queued reports.
  StatisticsReportList ProcessAndTake() {
    // Both steps share one call on the SDK thread, so no other job of that thread comes between
    // round and pickup. Reports still queued from earlier rounds come along, ahead of the new
    // ones.
    StatisticsReportList reports;
    OnSdk([&] {
      stats_->Process();
      reports = stats_->TakeQueuedReports();
    });
    return reports;
  }

  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<FakeRegistry> registry_;
  std::shared_ptr<FakeMeasurement> measurement_;
  std::shared_ptr<ManualScheduler> scheduler_;
  std::shared_ptr<ConferenceStatistics> stats_;
  // Atomic because the test thread sets the clocks while the SDK thread reads them.
  std::atomic<int64_t> now_ms_{kStartMs};
  std::atomic<int64_t> wall_ns_{kWallNs};
  std::vector<std::string> video_dump_;
};

// Captures warning-and-above (or info-and-above) lines for one test.
class LogCapture {
 public:
  explicit LogCapture(vela::base::LogSeverity min = vela::base::LogSeverity::kInfo)
      : scoped_(&sink_, min) {}
  std::vector<std::string> Lines(const std::string& needle) const {
    return sink_.LinesContaining(needle);
  }
  bool Contains(const std::string& needle) const { return sink_.Contains(needle); }

 private:
  // The order matters: scoped_ is given the address of sink_, so sink_ must be built first and, as
  // members are destroyed in reverse, outlive it.
  vela::base::CapturingLogSink sink_;
  vela::base::ScopedLogSink scoped_;
};

// Pops every event of `list` in time order as "module/event/level" texts.
inline std::vector<std::string> EventNames(StatsEventList list) {
  // list is passed by value, so popping here does not drain a list the caller passed as a copy.
  std::vector<std::string> out;
  while (!list.empty()) {
    StatsEvent e = list.PopFront();
    out.push_back(e.module + "/" + e.event + "/" + std::to_string(e.level));
  }
  return out;
}

}  // namespace zuv::conference::test
