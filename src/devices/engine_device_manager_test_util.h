// Test helpers of the audio device manager: an observer that records every
// report, and a fixture that builds a manager over a ScriptedDeviceCtl with a
// short level period.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/devices/engine_device_manager_impl.h"
#include "testing/common/wait_until.h"
#include "testing/scripted_device_ctl/scripted_device_ctl.h"

namespace vela::rtc {

// Level period of the tests; reports counted over a few periods.
inline constexpr int kTestLevelPeriodMs = 10;

class RecordingManagerObserver : public RtcEngineAudioDeviceManagerObserver {
 public:
  struct ApiResult {
    int error;
    std::string api;
    std::string result;
  };

  void OnAudioDeviceStateChanged(const char* id, int type, int state) override {
    Add("StateChanged(" + std::string(id) + "," + std::to_string(type) + "," +
        std::to_string(state) + ")");
  }
  void OnAudioDefaultDeviceChanged(const char* id, int type) override {
    Add("DefaultChanged(" + std::string(id) + "," + std::to_string(type) + ")");
  }
  void OnAudioDeviceException(const char* id, int type, const char* name) override {
    Add("Exception(" + std::string(id) + "," + std::to_string(type) + "," + name + ")");
  }
  void OnRecordingDeviceAudioLevel(int level) override {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_levels_.push_back(level);
  }
  void OnPlayoutDeviceAudioLevel(int level) override {
    std::lock_guard<std::mutex> lock(mutex_);
    playout_levels_.push_back(level);
  }
  void OnAudioDeviceApiCalledExecuted(int error, const char* api, const char* result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back({error, api ? api : "(null)", result ? result : "(null)"});
  }
  void OnAudioDeviceError(int code, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.emplace_back(code, message);
  }
  void OnAudioMicMute(bool mute) override { Add("MicMute(" + std::to_string(mute) + ")"); }
  void OnAudioMicVol(int v) override { Add("MicVol(" + std::to_string(v) + ")"); }
  void OnAudioSpeakerMute(bool mute) override { Add("SpeakerMute(" + std::to_string(mute) + ")"); }
  void OnAudioSpeakerVol(int v) override { Add("SpeakerVol(" + std::to_string(v) + ")"); }
  void OnAudioLoopbackMute(bool mute) override {
    Add("LoopbackMute(" + std::to_string(mute) + ")");
  }
  void OnAudioLoopbackVol(int v) override { Add("LoopbackVol(" + std::to_string(v) + ")"); }
  void OnAudioPlayEnded(int id) override { Add("PlayEnded(" + std::to_string(id) + ")"); }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<ApiResult> results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::vector<std::pair<int, std::string>> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  // Levels of device type 0 (recording) or 1 (playout).
  std::vector<int> levels(int type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return type == 0 ? recording_levels_ : playout_levels_;
  }
  size_t level_count(int type) const { return levels(type).size(); }
  bool WaitForResults(size_t count, int timeout_ms = 5000) const {
    return testing::WaitUntil([&] { return results().size() >= count; }, timeout_ms);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    results_.clear();
    errors_.clear();
    recording_levels_.clear();
    playout_levels_.clear();
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<ApiResult> results_;
  std::vector<std::pair<int, std::string>> errors_;
  std::vector<int> recording_levels_;
  std::vector<int> playout_levels_;
};

class AudioDeviceManagerTest : public ::testing::Test {
 protected:
  // A manager over ctl_ (or over no device control), reporting to observer_
  // (or to nobody).
  std::shared_ptr<RtcEngineAudioDeviceManagerImpl> Make(bool async, bool with_ctl = true,
                                                        bool with_observer = true) {
    AudioDeviceManagerOptions options;
    options.level_period_ms = kTestLevelPeriodMs;
    auto manager = std::make_shared<RtcEngineAudioDeviceManagerImpl>(
        with_observer ? &observer_ : nullptr, async, options);
    manager->Init(manager, with_ctl ? &ctl_ : nullptr);
    return manager;
  }

  // True when reports of `type` keep coming: two more within a generous
  // time.
  bool LevelsFlowing(int type) {
    const size_t before = observer_.level_count(type);
    return testing::WaitUntil([&] { return observer_.level_count(type) >= before + 2; }, 2000);
  }
  // True when no report of `type` arrives over ten periods. A stopped queue
  // has finished its last run before the stopping call returned.
  bool LevelsStopped(int type) {
    const size_t before = observer_.level_count(type);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kTestLevelPeriodMs));
    return observer_.level_count(type) == before;
  }

  // Declared first: outlives the manager that may report to it.
  RecordingManagerObserver observer_;
  testing::ScriptedDeviceCtl ctl_;
};

}  // namespace vela::rtc
