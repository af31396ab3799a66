// Fakes of the track units' neighbours: a local stream that records what
// the unit asks of it, a conference client and publication whose outcomes
// the test triggers, a private interface, an external source and a
// processing object that keep what they were given, and the host over them.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/common/quiet_private_interface.h"
#include "api/video/i420_buffer.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/capture/external_video_source.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/streams/stream.h"
#include "sdk/base/video_processing/video_processing.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/publication.h"
#include "src/video/engine_track_host.h"

namespace vela::rtc::track_testing {

using zuv::base::NativeWindow;
using zuv::base::RenderView;

class FakeLocalStream : public zuv::base::LocalStream, public zuv::base::VideoCaptureFrameObserver {
 public:
  explicit FakeLocalStream(std::string id, std::shared_ptr<zuv::base::CustomizedStreamParameters> params)
      : id_(std::move(id)), params_(std::move(params)) {}

  ::rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  std::string Id() const override { return id_; }
  zuv::base::StreamSourceInfo Source() const override { return {1, 0}; }
  int32_t DegradationPreference() const override { return 0; }
  void SetDegradationPreference(int32_t) override {}
  std::shared_ptr<zuv::base::CustomizedStreamParameters> LocalCustomizedParameters() const override {
    return params_;
  }

  void EnableVideo() override { Set([&] { video = true; }); }
  void DisableVideo() override { Set([&] { video = false; }); }
  void EnableAudio() override { Set([&] { audio = true; }); }
  void DisableAudio() override { Set([&] { audio = false; }); }
  void EnableAudioAutoMix(bool enable) override { Set([&] { auto_mix = enable; }); }
  void AddObserver(std::weak_ptr<zuv::base::StreamObserver> observer) override {
    Set([&] { observers.insert(observer.lock().get()); });
  }
  void RemoveObserver(std::weak_ptr<zuv::base::StreamObserver> observer) override {
    Set([&] { observers.erase(observer.lock().get()); });
  }
  zuv::base::StreamAttributes Attributes() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return attributes;
  }
  void SetAttributes(const zuv::base::StreamAttributes& value) override { Set([&] { attributes = value; }); }
  void SetVideoResolutionAdaptMode(int32_t mode) override { Set([&] { adapt_mode = mode; }); }
  void UpdateVideoOutputFormat(int32_t width, int32_t height, int32_t fps) override {
    Set([&] { output_format = {width, height, fps}; });
  }
  void AttachVideoRenderer(NativeWindow window, bool mirror) override {
    Set([&] {
      attached[window] = mirror;
      ++attach_calls;
    });
  }
  // Recorded as the plain form, with the settings it carried beside.
  void AttachVideoRenderer(NativeWindow window, const zuv::base::WindowRenderSettings& settings) override {
    Set([&] { attach_settings[window] = settings; });
    AttachVideoRenderer(window, settings.mirror);
  }
  void DetachVideoRenderer(NativeWindow window) override { Set([&] { attached.erase(window); }); }
  void DetachAllVideoRenderer() override {
    Set([&] {
      attached.clear();
      ++detach_all_calls;
    });
  }
  void SetRenderMode(NativeWindow window, int32_t mode) override { Set([&] { modes[window] = mode; }); }
  void SetRenderMode(RenderView view, int32_t mode) override {
    Set([&] { modes[reinterpret_cast<NativeWindow>(view)] = mode; });
  }
  void SetRenderMirror(RenderView view, bool mirror) override {
    Set([&] { mirrors[reinterpret_cast<NativeWindow>(view)] = mirror; });
  }
  void SetRenderRotation(RenderView view, int32_t rotation) override {
    Set([&] { rotations[reinterpret_cast<NativeWindow>(view)] = rotation; });
  }
  void SetBackgroundColor(RenderView view, const uint8_t* rgb) override {
    Set([&] { colours[reinterpret_cast<NativeWindow>(view)] = {rgb[0], rgb[1], rgb[2]}; });
  }
  void SetTransform(RenderView view, float a, float b, float c, float d, float e) override {
    Set([&] { transforms.push_back({a, b, c, d, e}); });
  }
  void SetStreamMirror(bool mirror, bool second) override { Set([&] { stream_mirror = {mirror, second}; }); }
  void AddVideoSink(zuv::base::FrameCallbackSink* sink) override { Set([&] { sinks.insert(sink); }); }
  void RemoveVideoSink(zuv::base::FrameCallbackSink* sink) override { Set([&] { sinks.erase(sink); }); }
  void TakeSnapshot(zuv::base::SnapshotOptions options, zuv::base::SnapshotSuccessCallback on_success,
                    zuv::base::SnapshotFailureCallback on_failure) override {
    Set([&] {
      snapshot_options = options;
      snapshot_success = std::move(on_success);
      snapshot_failure = std::move(on_failure);
    });
  }

  // VideoCaptureFrameObserver: counts what the capture path delivers.
  void OnFrame(const zuv::base::VideoCaptureFrame&) override { ++frames; }
  bool UseNativeFrameBufferPipeline() override { return false; }
  int32_t GetCaptureFrameRate() override { return 30; }
  void OnNativeFrame(const webrtc::VideoFrame&, int32_t, int32_t) override {}

  template <class F>
  auto Get(F&& read) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return read();
  }

  std::atomic<int> frames{0};
  bool video = false;
  bool audio = false;
  bool auto_mix = false;
  std::set<void*> observers;
  zuv::base::StreamAttributes attributes;
  int32_t adapt_mode = -1;
  std::array<int32_t, 3> output_format{0, 0, 0};
  std::map<NativeWindow, bool> attached;
  // The last settings each window was attached with (the settings form).
  std::map<NativeWindow, zuv::base::WindowRenderSettings> attach_settings;
  int attach_calls = 0;
  int detach_all_calls = 0;
  std::map<NativeWindow, int32_t> modes;
  std::map<NativeWindow, bool> mirrors;
  std::map<NativeWindow, int32_t> rotations;
  std::map<NativeWindow, std::array<uint8_t, 3>> colours;
  std::vector<std::array<float, 5>> transforms;
  std::pair<bool, bool> stream_mirror{false, false};
  std::set<zuv::base::FrameCallbackSink*> sinks;
  zuv::base::SnapshotOptions snapshot_options;
  zuv::base::SnapshotSuccessCallback snapshot_success;
  zuv::base::SnapshotFailureCallback snapshot_failure;

 private:
  template <class F>
  void Set(F&& write) {
    std::lock_guard<std::mutex> lock(mutex_);
    write();
  }
  const std::string id_;
  std::shared_ptr<zuv::base::CustomizedStreamParameters> params_;
  mutable std::mutex mutex_;
};

class FakePublication : public zuv::conference::ConferencePublication {
 public:
  explicit FakePublication(std::string session) : session_(std::move(session)) {}
  void SetAudioStreamRole(int32_t, zuv::conference::SuccessCallback, zuv::conference::FailureCallback) override {}
  void Mute(zuv::conference::TrackKind kind, zuv::conference::SuccessCallback on_success,
            zuv::conference::FailureCallback) override {
    Record("mute", kind);
    if (on_success) on_success();
  }
  void Mute(zuv::conference::TrackKind kind, zuv::conference::SuccessCallback on_success,
            zuv::conference::FailureCallback on_failure, const zuv::conference::SignalingRequestOptions&) override {
    Mute(kind, on_success, on_failure);
  }
  void Unmute(zuv::conference::TrackKind kind, zuv::conference::SuccessCallback on_success,
              zuv::conference::FailureCallback) override {
    Record("unmute", kind);
    if (on_success) on_success();
  }
  void Unmute(zuv::conference::TrackKind kind, zuv::conference::SuccessCallback on_success,
              zuv::conference::FailureCallback on_failure, const zuv::conference::SignalingRequestOptions&) override {
    Unmute(kind, on_success, on_failure);
  }
  void Stop() override { Record("stop", zuv::conference::TrackKind::kAudioAndVideo); }
  void AddObserver(std::weak_ptr<zuv::conference::ConferencePublicationObserver>) override {}
  void RemoveObserver(std::weak_ptr<zuv::conference::ConferencePublicationObserver>) override {}
  void SetSwitchNetworkSmartlyEnable(bool) override {}
  void SetNetowrkDualChannelEnable(bool) override {}
  void SetVideoRuntimeMaxBitrate(const int32_t*, int32_t) override {}
  void Republish(zuv::conference::TrackKind kind, zuv::conference::SuccessCallback on_success,
                 zuv::conference::FailureCallback, const zuv::conference::SignalingRequestOptions&) override {
    Record("republish", kind);
    if (on_success) on_success();
  }
  std::string SessionId() const override { return session_; }
  std::string AudioSessionId() const override { return session_ + "-audio"; }
  std::string VideoSessionId() const override { return session_ + "-video"; }
  bool IsEnded() const override { return false; }

  // "mute:2", "stop:3", ... in call order.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Record(const char* what, zuv::conference::TrackKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string(what) + ":" + std::to_string(static_cast<int>(kind)));
  }
  const std::string session_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeConferenceClient : public EngineConferenceClient {
 public:
  struct PublishRequest {
    std::shared_ptr<zuv::base::LocalStream> stream;
    zuv::conference::PublishOptions options;
    PublishSuccess on_success;
    ExceptionFailure on_failure;
  };

  void SendParticipantProperties(const std::string&, Success, Failure) override {}
  int SetRemoteAudioSourceMutedByUid(const std::string&, bool) override { return 0; }
  int SetRemoteAudioSourceVolumeGainByUid(const std::string&, float) override { return 0; }
  int SendMediaExtensionMsg(const uint8_t*, uint32_t, int) override { return 0; }

  void Publish(std::shared_ptr<zuv::base::LocalStream> stream, const zuv::conference::PublishOptions& options,
               PublishSuccess on_success, ExceptionFailure on_failure) override {
    std::lock_guard<std::mutex> lock(mutex);
    publishes.push_back({std::move(stream), options, std::move(on_success), std::move(on_failure)});
  }
  void UnPublish(std::shared_ptr<zuv::base::LocalStream> stream, Success on_success, ExceptionFailure) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      unpublished.push_back(stream);
    }
    if (on_success) on_success();
  }
  void SetVideoDegradationPreference(std::shared_ptr<zuv::base::LocalStream>, int32_t preference) override {
    std::lock_guard<std::mutex> lock(mutex);
    degradations.push_back(preference);
  }
  void SendStreamPropertiesMessage(const std::string& session_id, const std::string& properties, Success on_success,
                                   ExceptionFailure) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      properties_sent.push_back(session_id + " " + properties);
    }
    if (on_success) on_success();
  }

  template <class F>
  auto Get(F&& read) {
    std::lock_guard<std::mutex> lock(mutex);
    return read();
  }
  size_t publish_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return publishes.size();
  }
  PublishRequest request(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return publishes.at(i);
  }
  // Answers request `i` with success or with a failure of `code`.
  void Succeed(size_t i, std::shared_ptr<zuv::conference::ConferencePublication> publication) {
    request(i).on_success(std::move(publication));
  }
  void Fail(size_t i, int code, const std::string& message) {
    request(i).on_failure(
        std::make_unique<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(code), message));
  }

  std::mutex mutex;
  std::vector<PublishRequest> publishes;
  std::vector<std::shared_ptr<zuv::base::LocalStream>> unpublished;
  std::vector<int32_t> degradations;
  std::vector<std::string> properties_sent;
};

class FakePrivateInterface : public ::vela::testing::QuietPrivateInterface {
 public:

  void HandlePublishStreamAttributes(int track_id, int kind, const std::shared_ptr<zuv::base::LocalStream>&) override {
    Log("attrs " + std::to_string(track_id) + " " + std::to_string(kind));
  }
  void HandleTrackPublishResult(int track_id, int kind, int code, const std::string& message) override {
    Log("pub " + std::to_string(track_id) + " " + std::to_string(kind) + " " + std::to_string(code) + " " + message);
  }
  void HandleTrackUnPublishResult(int track_id, int kind, int code, const std::string& message) override {
    Log("unpub " + std::to_string(track_id) + " " + std::to_string(kind) + " " + std::to_string(code) + " " +
        message);
  }
  void AddLocalTrack(int track_id, int kind) override {
    Log("add " + std::to_string(track_id) + " " + std::to_string(kind));
  }
  void RemoveLocalTrack(int track_id, int kind) override {
    Log("remove " + std::to_string(track_id) + " " + std::to_string(kind));
  }
  void SetTrackSessionId(const std::string& user, int track_id, int kind, const std::string& session) override {
    Log("session [" + user + "] " + std::to_string(track_id) + " " + std::to_string(kind) + " [" + session + "]");
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  void Log(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
};

class FakeStreamObserver : public EngineTrackStreamObserver {
 public:
  void SetStatsEnabled(bool enabled) override { stats_enabled = enabled; }
  bool GetStats(TrackStreamStats* stats) override {
    if (!stats_enabled) return false;
    stats->width = 640;
    stats->height = 480;
    return true;
  }
  std::atomic<bool> stats_enabled{false};
};

// Keeps a copy of the last I420 picture and the MJPEG sizes it was given.
class FakeExternalSource : public zuv::base::ExternalVideoSource {
 public:
  explicit FakeExternalSource(int32_t type) : type_(type) {}
  void AddOrUpdateSink(zuv::base::CaptureFrameSink*, const zuv::base::SinkSetting&) override {}
  void RemoveSink(zuv::base::CaptureFrameSink*) override {}
  int32_t type() const override { return type_; }
  int DeliverI420Frame(const uint8_t* y, int stride_y, const uint8_t* u, int stride_u, const uint8_t* v, int stride_v,
                       int width, int height, int rotation) override {
    ::rtc::scoped_refptr<webrtc::I420Buffer> copy = webrtc::I420Buffer::Copy(width, height, y, stride_y, u, stride_u,
                                                                             v, stride_v);
    if (on_frame) on_frame(*copy);
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = copy;
    last_rotation_ = rotation;
    ++i420_;
    return 0;
  }
  int DeliverMjpegFrame(const uint8_t*, int size, int rotation) override {
    std::lock_guard<std::mutex> lock(mutex_);
    mjpeg_sizes_.push_back(size);
    last_rotation_ = rotation;
    return 0;
  }
  ::rtc::scoped_refptr<webrtc::I420Buffer> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int i420_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return i420_;
  }
  std::vector<int> mjpeg_sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mjpeg_sizes_;
  }
  int last_rotation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_rotation_;
  }
  // Called with each delivered picture (set before frames are pushed).
  std::function<void(const webrtc::I420Buffer&)> on_frame;

 private:
  const int32_t type_;
  std::mutex mutex_;
  ::rtc::scoped_refptr<webrtc::I420Buffer> last_;
  int last_rotation_ = -1;
  int i420_ = 0;
  std::vector<int> mjpeg_sizes_;
};

// Keeps the blocks it was given (copied by type).
class FakeVideoProcessing : public zuv::base::VideoProcessing {
 public:
  int AddOrUpdate(int type, const void* params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    types.push_back(type);
    with_block.push_back(params != nullptr);
    return result;
  }
  int Remove(int type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    removed.push_back(type);
    return 0;
  }
  int Clear() override {
    ++clears;
    return 0;
  }
  int Process(zuv::base::VideoCaptureFrame&) override { return 0; }
  int Flush() override { return 0; }
  void RegisterCallback(zuv::base::VideoProcessingCallback*) override {}
  void RegisterObserver(zuv::base::VideoProcessingObserver*) override {}
  void RegisterFrameObserver(zuv::base::VideoProcessingFrameObserver* observer) override { frame_observer = observer; }
  int GetBeautyFacePerformance() override { return 0; }
  int GetVideoProcessPerformance(int type) override { return 10 + type; }
  int ProcessedI420VideoFrame(int, int, const zuv::base::VideoCaptureFrame&,
                              std::shared_ptr<zuv::base::TaskTrace>) override {
    return 0;
  }
  int ProcessedNativeVideoFrame(int, int, const zuv::base::VideoCaptureFrame&,
                                std::shared_ptr<zuv::base::TaskTrace>) override {
    return 0;
  }
  void OnProcessEvent(int) override {}
  void OnEventTracking(const std::string&, int, const std::string&, const std::string&) override {}
  int ProcessI420VideoFrame(const zuv::base::VideoCaptureFrame&) override { return 0; }
  int ProcessNativeVideoFrame(const zuv::base::VideoCaptureFrame&) override { return 0; }

  std::mutex mutex_;
  std::vector<int> types;
  std::vector<bool> with_block;
  std::vector<int> removed;
  std::atomic<int> clears{0};
  zuv::base::VideoProcessingFrameObserver* frame_observer = nullptr;
  int result = 0;
};

class FakeTrackHost : public EngineTrackHost {
 public:
  struct StateChange {
    int32_t track;
    int32_t kind;
    std::string location;
    int32_t old_state;
    int32_t new_state;
    int64_t elapsed;
    std::string channel;
  };
  struct Snapshot {
    std::string user;
    int32_t track;
    std::string path;
    int32_t width;
    int32_t height;
  };

  bool IsInCall() override { return in_call; }
  std::string ChannelId() override { return "room-1"; }
  std::string LocalUserId() override { return "local-user"; }
  std::shared_ptr<EngineConferenceClient> ConferenceClient() override {
    std::lock_guard<std::mutex> lock(mutex);
    return client;
  }
  std::shared_ptr<EnginePrivateInterface> PrivateInterface() override { return private_interface; }

  void OnTrackPublishStateChanged(int32_t track, int32_t kind, const std::string& location, int32_t old_state,
                                  int32_t new_state, int64_t elapsed, const std::string& channel) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back({track, kind, location, old_state, new_state, elapsed, channel});
  }
  void OnSnapshotComplete(const std::string& user, int32_t track, const std::string& path, int32_t width,
                          int32_t height) override {
    std::lock_guard<std::mutex> lock(mutex);
    snapshots.push_back({user, track, path, width, height});
  }
  void NotifyOccurError(const ::rtc::Location&, int code, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back({code, message});
  }

  std::shared_ptr<zuv::base::LocalStream> CreateLocalStream(
      std::shared_ptr<zuv::base::CustomizedStreamParameters> parameters,
      zuv::base::EngineVideoCapturer* capturer) override {
    std::lock_guard<std::mutex> lock(mutex);
    last_params = parameters ? *parameters : zuv::base::CustomizedStreamParameters{};
    last_capturer = capturer;
    if (!make_streams) return nullptr;
    if (stream_maker) return stream_maker();
    auto stream = std::make_shared<FakeLocalStream>("stream-" + std::to_string(streams.size()), parameters);
    streams.push_back(stream);
    return stream;
  }
  zuv::base::ExternalVideoSource* CreateExternalVideoSource(int32_t type) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!make_sources) return nullptr;
    auto* source = new FakeExternalSource(type);
    sources.push_back(source);
    return source;
  }
  void DestroyExternalVideoSource(zuv::base::ExternalVideoSource* source) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (source) ++destroyed_sources;
    delete source;
  }
  zuv::base::VideoProcessing* CreateVideoProcessing() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!make_processing) return nullptr;
    processing = new FakeVideoProcessing();
    ++created_processing;
    return processing;
  }
  void DestroyVideoProcessing(zuv::base::VideoProcessing* value) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (value) ++destroyed_processing;
    if (value == processing) processing = nullptr;
    delete value;
  }

  bool IsLocalUserInAnyAudioGroup() override { return in_audio_group; }
  void SetAudioGroupLocalStreamId(const std::string& session) override {
    std::lock_guard<std::mutex> lock(mutex);
    audio_group_session = session;
  }
  void ClearAudioGroupLocalStreamId() override {
    std::lock_guard<std::mutex> lock(mutex);
    audio_group_session = "(cleared)";
  }
  void StartAudioRecording() override { ++recording_starts; }
  void StopAudioRecording() override { ++recording_stops; }

  std::shared_ptr<EngineTrackStreamObserver> CreateLocalStreamObserver(int32_t track, int32_t source_type, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    observer_requests.push_back({track, source_type});
    last_observer = std::make_shared<FakeStreamObserver>();
    return last_observer;
  }
  bool StreamStatsEnabled() override { return stats_enabled; }
  void SetStreamState(int32_t state, int32_t track, const std::string& user) override {
    std::lock_guard<std::mutex> lock(mutex);
    stream_states.push_back(std::to_string(state) + " " + std::to_string(track) + " " + user);
  }

  template <class F>
  auto Get(F&& read) {
    std::lock_guard<std::mutex> lock(mutex);
    return read();
  }
  std::vector<StateChange> StateChanges() {
    return Get([&] { return states; });
  }
  std::vector<int32_t> NewStates() {
    std::vector<int32_t> out;
    for (const StateChange& change : StateChanges()) out.push_back(change.new_state);
    return out;
  }
  std::vector<std::pair<int, std::string>> Errors() {
    return Get([&] { return errors; });
  }
  std::shared_ptr<FakeLocalStream> LastStream() {
    return Get([&] { return streams.empty() ? nullptr : streams.back(); });
  }

  std::mutex mutex;
  std::atomic<bool> in_call{false};
  std::atomic<bool> in_audio_group{false};
  std::atomic<bool> stats_enabled{true};
  std::atomic<bool> make_streams{true};
  // Set: makes the streams instead of FakeLocalStream (not listed in
  // `streams`). Called under the host's lock.
  std::function<std::shared_ptr<zuv::base::LocalStream>()> stream_maker;
  std::atomic<bool> make_sources{true};
  std::atomic<bool> make_processing{true};
  std::shared_ptr<EngineConferenceClient> client = std::make_shared<FakeConferenceClient>();
  std::shared_ptr<FakePrivateInterface> private_interface = std::make_shared<FakePrivateInterface>();
  std::vector<StateChange> states;
  std::vector<Snapshot> snapshots;
  std::vector<std::pair<int, std::string>> errors;
  zuv::base::CustomizedStreamParameters last_params;
  zuv::base::EngineVideoCapturer* last_capturer = nullptr;
  std::vector<std::shared_ptr<FakeLocalStream>> streams;
  std::vector<FakeExternalSource*> sources;
  int destroyed_sources = 0;
  FakeVideoProcessing* processing = nullptr;
  int created_processing = 0;
  int destroyed_processing = 0;
  std::string audio_group_session;
  std::atomic<int> recording_starts{0};
  std::atomic<int> recording_stops{0};
  std::vector<std::pair<int32_t, int32_t>> observer_requests;
  std::shared_ptr<FakeStreamObserver> last_observer;
  std::vector<std::string> stream_states;
};

}  // namespace vela::rtc::track_testing
