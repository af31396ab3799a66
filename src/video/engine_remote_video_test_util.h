// Test doubles of the remote video's neighbours: remote streams that record
// their renderer and sink calls and keep the set of attached windows, and a
// host over a real EngineRemoteManager (its "sub-task-thread" included) and,
// when wanted, a real EventDispatcher with a recording listener.
#pragma once

#include <stdio.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/event_dispatcher_test_util.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/publish_test_fakes.h"
#include "src/video/engine_remote_video.h"
#include "testing/common/call_recorder.h"

namespace vela::rtc::test {

// Views are plain numbers in the tests.
inline void* View(uintptr_t id) {
  return reinterpret_cast<void*>(id);
}

inline std::string Hex(uintptr_t value) {
  char text[32];
  snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(value));
  return text;
}

// A remote camera or screen-share stream that records, as text lines:
//   attach <w> <mirror 0|1>, detach <w>, detach-all, mode <w> <mode>,
//   view-mode <w> <mode>, view-mirror <w> <0|1>, rotation <w> <rotation>,
//   color <w> <rr> <gg> <bb>, transform <w> <a> <b> <c> <d> <e>,
//   add-sink <p>, remove-sink <p>
// with windows and pointers in hex.
class RecordingRemoteStream : public PublishTestStream {
 public:
  RecordingRemoteStream(std::string id, int video_source)
      : PublishTestStream(StreamSetup(std::move(id), video_source)) {}

  void AttachVideoRenderer(zuv::base::NativeWindow window, bool mirror) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      attached_.insert(window);
    }
    calls.Add("attach " + Hex(window) + " " + (mirror ? "1" : "0"));
  }
  // Recorded as the plain form, with the settings it carried beside.
  void AttachVideoRenderer(zuv::base::NativeWindow window, const zuv::base::WindowRenderSettings& settings) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      attach_settings_[window] = settings;
    }
    AttachVideoRenderer(window, settings.mirror);
  }
  void DetachVideoRenderer(zuv::base::NativeWindow window) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      attached_.erase(window);
    }
    calls.Add("detach " + Hex(window));
  }
  void DetachAllVideoRenderer() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      attached_.clear();
    }
    calls.Add("detach-all");
  }
  void SetRenderMode(zuv::base::NativeWindow window, int32_t mode) override {
    calls.Add("mode " + Hex(window) + " " + std::to_string(mode));
  }
  void SetRenderMode(zuv::base::RenderView view, int32_t mode) override {
    calls.Add("view-mode " + Hex(Id(view)) + " " + std::to_string(mode));
  }
  void SetRenderMirror(zuv::base::NativeWindow window, bool mirror) override {
    calls.Add("mirror " + Hex(window) + " " + (mirror ? "1" : "0"));
  }
  void SetRenderMirror(zuv::base::RenderView view, bool mirror) override {
    calls.Add("view-mirror " + Hex(Id(view)) + " " + (mirror ? "1" : "0"));
  }
  void SetRenderRotation(zuv::base::RenderView view, int32_t rotation) override {
    calls.Add("rotation " + Hex(Id(view)) + " " + std::to_string(rotation));
  }
  void SetBackgroundColor(zuv::base::RenderView view, const uint8_t* rgb) override {
    char text[64];
    snprintf(text, sizeof(text), "color %s %02x %02x %02x", Hex(Id(view)).c_str(), rgb[0], rgb[1], rgb[2]);
    calls.Add(text);
  }
  void SetTransform(zuv::base::RenderView view, float a, float b, float c, float d, float e) override {
    char text[128];
    snprintf(text, sizeof(text), "transform %s %g %g %g %g %g", Hex(Id(view)).c_str(), a, b, c, d, e);
    calls.Add(text);
  }
  void AddVideoSink(zuv::base::FrameCallbackSink* sink) override { calls.Add("add-sink " + Hex(Id(sink))); }
  void RemoveVideoSink(zuv::base::FrameCallbackSink* sink) override { calls.Add("remove-sink " + Hex(Id(sink))); }

  std::set<zuv::base::NativeWindow> attached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
  }
  // The last settings each window was attached with (the settings form).
  std::map<zuv::base::NativeWindow, zuv::base::WindowRenderSettings> attach_settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attach_settings_;
  }

  ::vela::testing::CallRecorder calls;

 private:
  static Spec StreamSetup(std::string id, int video_source) {
    Spec setup;
    setup.id = std::move(id);
    setup.owner = "owner";
    setup.video_source = video_source;
    return setup;
  }
  static uintptr_t Id(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

  mutable std::mutex mutex_;
  std::set<zuv::base::NativeWindow> attached_;
  std::map<zuv::base::NativeWindow, zuv::base::WindowRenderSettings> attach_settings_;
};

// One remote user as the tests set it up.
struct TestUser {
  std::string uid;
  std::string participant_id;
  // stream id -> video type (1 camera, 2 screen share)
  std::map<std::string, int> streams;
  bool camera_subscribed = false;
  bool screen_subscribed = false;
};

class FakeRemoteVideoHost : public EngineRemoteVideoHost {
 public:
  FakeRemoteVideoHost() : remote(std::make_shared<EngineRemoteManager>()) {}
  ~FakeRemoteVideoHost() override {
    remote->Stop();
    if (dispatcher)
      dispatcher->Stop();
  }

  // A real dispatcher calling a recording listener.
  void UseDispatcher() {
    dispatcher = std::make_shared<EventDispatcher>();
    dispatcher->SetEventListener(&listener);
  }

  // Stores the user's record with its streams and subscription flags
  // through "sub-task-thread", and registers a conference stream for each
  // stream id not in `missing_streams`.
  void AddUser(const TestUser& setup, const std::set<std::string>& missing_streams = {}) {
    for (const auto& [id, type] : setup.streams) {
      if (missing_streams.count(id))
        continue;
      std::lock_guard<std::mutex> lock(mutex_);
      streams_[id] = std::make_shared<RecordingRemoteStream>(id, type);
    }
    remote->Post(RTC_FROM_HERE, [this, setup] {
      EngineRemoteUser user = remote->GetOrAddRemoteUser(setup.uid);
      user.uid = setup.uid;
      user.participant_id = setup.participant_id;
      user.online = true;
      for (const auto& [id, type] : setup.streams) {
        EngineRemoteStreamInfo info;
        info.stream_id = id;
        info.video_type = type;
        info.video_status = "active";
        user.streams[id] = info;
      }
      if (setup.camera_subscribed)
        user.camera.SetSubscribedLevel(1);
      user.screen.subscribed = setup.screen_subscribed;
      remote->UpdateRemoteUser(setup.uid, user);
    });
    remote->Flush();
  }
  // The user's record as the registry holds it (after the queued tasks).
  EngineRemoteUser User(const std::string& uid) {
    remote->Flush();
    return remote->GetRemoteUser(uid);
  }
  std::shared_ptr<RecordingRemoteStream> Stream(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // EngineRemoteVideoHost
  std::shared_ptr<EngineRemoteManager> RemoteManager() override { return registry_present ? remote : nullptr; }
  std::shared_ptr<zuv::base::RemoteStream> GetRemoteStream(const std::string& stream_id) override {
    return Stream(stream_id);
  }
  std::shared_ptr<EventDispatcher> Dispatcher() override { return dispatcher; }
  void ReportApiEvent(const std::string& api, const char* remote_user_id, const char* params) override {
    calls.Add("api " + api + " " + (remote_user_id ? remote_user_id : "<null>") + " " + (params ? params : ""));
  }
  void UpdateVideoAspectRatio(const std::string& user_id, int width, int height) override {
    calls.Add("aspect " + user_id + " " + std::to_string(width) + " " + std::to_string(height));
  }
  void UpdateVideoMirror(const std::string& user_id, bool mirror) override {
    calls.Add("mirror " + user_id + " " + (mirror ? "1" : "0"));
  }
  void ReportFirstLocalVideoFrameDrawn(int width, int height) override {
    calls.Add("first-local " + std::to_string(width) + " " + std::to_string(height));
  }
  void ReportFirstRemoteVideoFrameDrawn(const std::string& uid, const std::string& stream_id,
                                        const std::string& participant_id, int kind, int width,
                                        int height) override {
    calls.Add("first-remote " + uid + " " + stream_id + " [" + participant_id + "] " + std::to_string(kind) + " " +
              std::to_string(width) + " " + std::to_string(height));
  }
  void HandleLocalVideoRenderBlockChanged(int track_id, int value, bool blocked) override {
    calls.Add("local-block " + std::to_string(track_id) + " " + std::to_string(value) + " " + (blocked ? "1" : "0"));
  }
  void HandleRemoteVideoRenderBlockChanged(const std::string& uid, int kind, int value, bool blocked) override {
    calls.Add("remote-block " + uid + " " + std::to_string(kind) + " " + std::to_string(value) + " " +
              (blocked ? "1" : "0"));
  }
  std::string LocalUserId() override { return "me"; }
  int64_t JoinStartMs() override { return join_start_ms.load(); }
  int64_t NowMs() override { return now_ms.load(); }

  std::shared_ptr<EngineRemoteManager> remote;
  // False: the host answers no registry (as an engine without one).
  std::atomic<bool> registry_present{true};
  std::shared_ptr<EventDispatcher> dispatcher;
  Journal journal;
  RecordingEventListener listener{&journal};
  ::vela::testing::CallRecorder calls;
  std::atomic<int64_t> join_start_ms{1'000'000};
  std::atomic<int64_t> now_ms{1'000'500};

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RecordingRemoteStream>> streams_;
};

}  // namespace vela::rtc::test
