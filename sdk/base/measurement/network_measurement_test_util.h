// Helpers of the network measurement tests: a measurement that records what
// it raises, an observer that records what reaches it, manual clocks and a
// manual poster for the sampling ticks.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "absl/functional/any_invocable.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/measurement/network_measurement.h"
#include "system_wrappers/include/clock.h"

namespace zuv::base::test {

using vela::media::StatsItem;

class RecordingObserver : public MvxEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override { items.push_back(item); }
  std::vector<StatsItem> items;
};

// Keeps every repeating task; Tick() runs each once and drops those that finish.
class ManualPoster {
 public:
  struct Task {
    std::string from;
    int delay_ms = 0;
    absl::AnyInvocable<bool()> run;
  };

  void Post(const rtc::Location& from, absl::AnyInvocable<bool()> task, int delay_ms) {
    tasks_.push_back(Task{from.function_name(), delay_ms, std::move(task)});
    ++posted_;
  }
  // Runs every pending task once; returns how many were run.
  size_t Tick() {
    std::vector<Task> tasks;
    tasks.swap(tasks_);
    size_t ran = 0;
    for (Task& task : tasks) {
      ++ran;
      if (!task.run()) tasks_.push_back(std::move(task));
    }
    return ran;
  }
  size_t pending() const { return tasks_.size(); }
  int posted() const { return posted_; }
  const std::vector<Task>& tasks() const { return tasks_; }

 private:
  std::vector<Task> tasks_;
  int posted_ = 0;
};

// Records every item it raises itself instead of forwarding it.
class RecordingMeasurement : public NetworkMeasurement {
 public:
  using NetworkMeasurement::NetworkMeasurement;
  void OnMvxEvent(const StatsItem& event) override { emitted.push_back(event); }
  void SetParticipantCount(int32_t count) { participant_count_ = count; }

  // Codes of the items raised since the last call.
  std::vector<int32_t> TakeCodes() {
    std::vector<int32_t> codes;
    for (const StatsItem& item : emitted) codes.push_back(item.code);
    emitted.clear();
    return codes;
  }

  std::vector<StatsItem> emitted;
};

// A measurement on manual clocks and a manual poster, with its own
// configuration object.
class MeasurementRig {
 public:
  MeasurementRig() : config(vela::media::CreateNewMvxConfig()), clock(int64_t{1'000'000'000}) {
    MeasurementEnvironment env;
    env.clock = &clock;
    env.now_ms = [this] { return now_ms; };
    env.post_repeating = [this](const rtc::Location& from, absl::AnyInvocable<bool()> task,
                                int delay_ms) { poster.Post(from, std::move(task), delay_ms); };
    measurement = std::make_shared<RecordingMeasurement>(config, std::move(env));
    measurement->SetWeakThis(measurement);
    measurement->SetObserver(&observer);
  }

  template <class F>
  void Edit(F&& f) {
    config->WithLock([&](vela::media::MvxConfig& c) { f(c); });
  }
  vela::media::NetworkMonitorConfig& Monitor(vela::media::MvxConfig& c) {
    return c.network_quality_monitor_config_;
  }

  // One network event on the channel `channel_id` (none when empty).
  void Event(int32_t code, const std::string& extra, const std::string& channel_id = "") {
    measurement->OnNetworkEvent(StatsItem("m", 1, code, "n", extra),
                                channel_id.empty() ? nullptr : measurement->FindChannel(channel_id));
  }
  std::shared_ptr<MeasurementChannel> Channel(const std::string& id) {
    return measurement->FindChannel(id);
  }
  void AdvanceNtpMs(int64_t ms) { clock.AdvanceTimeMilliseconds(ms); }

  std::shared_ptr<vela::media::MvxConfig> config;
  webrtc::SimulatedClock clock;
  int64_t now_ms = 100'000;
  ManualPoster poster;
  RecordingObserver observer;
  std::shared_ptr<RecordingMeasurement> measurement;
};

inline Json::Value ParseJsonText(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

}  // namespace zuv::base::test
