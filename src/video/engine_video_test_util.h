// Test doubles of the engine's video features: a host that records what the
// features and the track manager report, serves scripted camera and screen
// lists through the device units' test host, runs device-thread tasks on a
// real thread or holds them, and answers remote stream lookups from a table;
// a remote stream whose snapshot answer the test scripts; a recording
// private interface.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/common/quiet_private_interface.h"
#include "sdk/base/streams/stream.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/video/engine_video_host.h"
#include "src/video/video_device_unit_test_util.h"

namespace vela::rtc::video_testing {

class RecordingPrivateInterface : public ::vela::testing::QuietPrivateInterface {
 public:
  void HandleOnVideoDeviceStateChanged(int type, const std::string& device_id, bool plugged) override {
    Add("state " + std::to_string(type) + " " + device_id + " " + (plugged ? "1" : "0"));
  }
  void HandleOnVideoDeviceException(int type, int a, int b) override {
    Add("exception " + std::to_string(type) + " " + std::to_string(a) + " " + std::to_string(b));
  }
  void HandleOnVideoDeviceEventTracking(const std::string& event) override { Add("tracking " + event); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct SnapshotReport {
  std::string uid;
  int track = 0;
  std::string path;
  int width = 0;
  int height = 0;
};

class FakeVideoHost : public EngineVideoHost {
 public:
  FakeVideoHost()
      : devices(std::make_shared<TestHost>()), private_interface(std::make_shared<RecordingPrivateInterface>()) {}

  // ---- EngineTrackHost
  // -----------------------------------------------------------------
  bool IsInCall() override { return in_call; }
  std::string ChannelId() override { return {}; }
  std::string LocalUserId() override { return {}; }
  std::shared_ptr<EngineConferenceClient> ConferenceClient() override { return nullptr; }
  std::shared_ptr<EnginePrivateInterface> PrivateInterface() override { return private_interface; }
  void OnTrackPublishStateChanged(int32_t track_id, int32_t, const std::string&, int32_t, int32_t new_state, int64_t,
                                  const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    publish_states.push_back(std::to_string(track_id) + ":" + std::to_string(new_state));
  }
  void OnSnapshotComplete(const std::string& user_id, int32_t track_id, const std::string& path, int32_t width,
                          int32_t height) override {
    std::lock_guard<std::mutex> lock(mutex);
    snapshots.push_back({user_id, track_id, path, width, height});
  }
  void NotifyOccurError(const ::rtc::Location&, int, const std::string&) override {}
  std::shared_ptr<zuv::base::LocalStream> CreateLocalStream(std::shared_ptr<zuv::base::CustomizedStreamParameters>,
                                                            zuv::base::EngineVideoCapturer*) override {
    return nullptr;
  }
  zuv::base::ExternalVideoSource* CreateExternalVideoSource(int32_t) override { return nullptr; }
  void DestroyExternalVideoSource(zuv::base::ExternalVideoSource*) override {}
  zuv::base::VideoProcessing* CreateVideoProcessing() override { return nullptr; }
  void DestroyVideoProcessing(zuv::base::VideoProcessing*) override {}
  bool IsLocalUserInAnyAudioGroup() override { return false; }
  void SetAudioGroupLocalStreamId(const std::string&) override {}
  void ClearAudioGroupLocalStreamId() override {}
  void StartAudioRecording() override {}
  void StopAudioRecording() override {}
  std::shared_ptr<EngineTrackStreamObserver> CreateLocalStreamObserver(int32_t, int32_t, const std::string&) override { return nullptr; }
  bool StreamStatsEnabled() override { return false; }
  void SetStreamState(int32_t, int32_t, const std::string&) override {}

  // ---- EngineVideoHost
  // ------------------------------------------------------------------
  void ReportApiEvent(const std::string& name, const std::string& params) override {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(name + "|" + params);
  }
  void OnVideoDeviceStateChanged(const std::string& device_id, int state) override {
    std::lock_guard<std::mutex> lock(mutex);
    device_events.push_back(device_id + " " + std::to_string(state));
  }
  bool PostToDeviceThread(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (device_thread) {
      device_thread->PostClosure(RTC_FROM_HERE, std::move(task));
      return true;
    }
    if (!hold_device_tasks) return false;
    held_tasks.push_back(std::move(task));
    return true;
  }
  std::shared_ptr<VideoDeviceHost> DeviceHost() override { return devices; }
  int FindRemoteVideoStream(const std::string& uid, int track, std::shared_ptr<zuv::base::Stream>* stream) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto user = remote.find(uid);
    if (user == remote.end()) return kRemoteUserMissing;
    auto found = user->second.find(track);
    if (found == user->second.end()) return kRemoteStreamMissing;
    *stream = found->second;
    return kRemoteStreamFound;
  }
  void SetRemoteFrameObserver(RemoteVideoFrameObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex);
    remote_observer = observer;
  }
  bool VideoDeviceObservationEnabled() override { return observe_devices; }

  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  std::vector<std::string> PublishStates() {
    std::lock_guard<std::mutex> lock(mutex);
    return publish_states;
  }
  std::vector<SnapshotReport> Snapshots() {
    std::lock_guard<std::mutex> lock(mutex);
    return snapshots;
  }
  void RunHeldTasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex);
      tasks.swap(held_tasks);
    }
    for (auto& task : tasks) task();
  }

  std::mutex mutex;
  const std::shared_ptr<TestHost> devices;
  const std::shared_ptr<RecordingPrivateInterface> private_interface;
  std::shared_ptr<ThreadWrapper> device_thread;
  bool hold_device_tasks = false;
  std::vector<std::function<void()>> held_tasks;
  std::map<std::string, std::map<int, std::shared_ptr<zuv::base::Stream>>> remote;
  RemoteVideoFrameObserver* remote_observer = nullptr;
  std::atomic<bool> observe_devices{true};
  std::atomic<bool> in_call{false};
  std::vector<std::string> publish_states;
  std::vector<std::string> reports;
  std::vector<std::string> device_events;
  std::vector<SnapshotReport> snapshots;
};

// A remote stream whose snapshot answer runs `answer` on a thread of its own
// (the stream's callbacks never run on the caller's thread).
class ScriptedSnapshotStream : public zuv::base::Stream {
 public:
  using Answer = std::function<void(zuv::base::SnapshotSuccessCallback, zuv::base::SnapshotFailureCallback)>;
  explicit ScriptedSnapshotStream(Answer answer) : answer_(std::move(answer)) {}
  ~ScriptedSnapshotStream() override {
    for (auto& thread : threads_) thread.join();
  }
  ::rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  std::string Id() const override { return "scripted"; }
  zuv::base::StreamSourceInfo Source() const override { return {}; }
  void TakeSnapshot(zuv::base::SnapshotOptions options, zuv::base::SnapshotSuccessCallback on_success,
                    zuv::base::SnapshotFailureCallback on_failure) override {
    format = options.format;
    threads_.emplace_back([this, on_success, on_failure] { answer_(on_success, on_failure); });
  }
  void Join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  int32_t format = -1;

 private:
  Answer answer_;
  std::vector<std::thread> threads_;
};

}  // namespace vela::rtc::video_testing
