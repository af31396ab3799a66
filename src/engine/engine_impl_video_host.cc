// The engine as the host of its video features (track units, the track
// manager, the local and remote halves of the video interface), and the
// factory that installs them.
#include <memory>
#include <string>
#include <utility>

#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/streams/stream_factory.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/engine/engine_impl.h"
#include "src/publish/engine_remote_manager.h"
#include "src/session/engine_observer_adapters.h"
#include "src/video/engine_local_track_observer.h"
#include "src/video/engine_remote_video.h"
#include "src/video/engine_video_features.h"
#include "src/video/engine_video_host.h"
#include "src/video/video_device_unit_manager.h"

namespace vela::rtc {
namespace {

// The device type video device events carry to the listener.
constexpr int kVideoDeviceEventType = 2;


// The engine's observer of a local track's stream: the session's stream
// observer (render statistics, first frame, sizes, mirror) reporting to the
// video events' sink.
class LocalTrackObserver : public EngineTrackStreamObserver {
 public:
  // The identity is set once here and cannot be changed later, so another track or stream id needs
  // a new observer. The sink arrives as a weak pointer, so this class adds no ownership of it.
  LocalTrackObserver(int32_t track_id, int32_t source_type, const std::string& stream_id,
                     std::weak_ptr<EngineStreamEventSink> sink)
      : inner_(std::make_shared<EngineStreamObserver>(
            EngineStreamObserver::Identity{"-1", track_id, stream_id, true, source_type, 0}, std::move(sink))) {}

  void SetStatsEnabled(bool enabled) override { inner_->SetRenderStatsEnabled(enabled); }
  // A null stats pointer is refused here with false and does not reach inner_.
  bool GetStats(TrackStreamStats* stats) override { return stats && inner_->GetRenderStats(stats); }

  void OnStreamEnded() override { inner_->OnStreamEnded(); }
  void OnStreamUpdated() override { inner_->OnStreamUpdated(); }
  // The strings come by value and are moved on, which spares a second copy on the way to inner_.
  void OnStreamMuteOrUnmute(std::string stream_id, int32_t kind, std::string status) override {
    inner_->OnStreamMuteOrUnmute(std::move(stream_id), kind, std::move(status));
  }
  void OnFirstVideoFrameRendered(int64_t view, int32_t width, int32_t height) override {
    inner_->OnFirstVideoFrameRendered(view, width, height);
  }
  void OnRenderStatsReport(int64_t duration_ms, int32_t frames, int32_t width, int32_t height) override {
    inner_->OnRenderStatsReport(duration_ms, frames, width, height);
  }
  void OnRenderBlockChanged(int64_t view, bool blocked) override { inner_->OnRenderBlockChanged(view, blocked); }
  void OnStreamSourceMirrorChanged(bool mirror) override { inner_->OnStreamSourceMirrorChanged(mirror); }
  void OnRenderedVideoSizeChanged(int32_t width, int32_t height, int32_t previous_width,
                                  int32_t previous_height) override {
    inner_->OnRenderedVideoSizeChanged(width, height, previous_width, previous_height);
  }
  // The plane pointers pass straight through with no copy made here, so the lifetime the caller
  // gives them also bounds their use behind inner_.
  void OnFrameRendered(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_u,
                       int32_t stride_v, int32_t width, int32_t height, bool frame_flag, int32_t attribute,
                       uintptr_t frame_id) override {
    inner_->OnFrameRendered(y, u, v, stride_y, stride_u, stride_v, width, height, frame_flag, attribute, frame_id);
  }
  void OnStreamEncVideoResolutionChange(std::string stream_id, int32_t width, int32_t height) override {
    inner_->OnStreamEncVideoResolutionChange(std::move(stream_id), width, height);
  }
  void OnFirstPacketSent(int32_t kind) override { inner_->OnFirstPacketSent(kind); }
  void OnFirstPacketReceived(int32_t kind) override { inner_->OnFirstPacketReceived(kind); }
  void OnFirstRtpVideoFrameReceived() override { inner_->OnFirstRtpVideoFrameReceived(); }
  void OnRenderRectChanged(int32_t left, int32_t top, int32_t right, int32_t bottom) override {
    inner_->OnRenderRectChanged(left, top, right, bottom);
  }
  void OnVideoLayoutChanged() override { inner_->OnVideoLayoutChanged(); }

 private:
  // Set in the constructor and never reseated, which is why the forwarding methods use it without
  // a null check or a lock.
  const std::shared_ptr<EngineStreamObserver> inner_;
};

}  // namespace

// The class above has internal linkage, so this function is the way for other source files to get
// one. They see just the EngineTrackStreamObserver interface.
std::shared_ptr<EngineTrackStreamObserver> MakeLocalTrackObserver(int32_t track_id, int32_t source_type,
                                                                  const std::string& stream_id,
                                                                  std::weak_ptr<EngineStreamEventSink> sink) {
  return std::make_shared<LocalTrackObserver>(track_id, source_type, stream_id, std::move(sink));
}

// Holds the engine weakly: work of the units and their callbacks that
// outlive the engine find nothing and do nothing.
class EngineVideoHostImpl : public EngineVideoHost, public EngineRemoteVideoHost {
 public:
  // Keeps weak_self() and not the reference. A method that needs the engine must lock engine_ into
  // a local first and have an answer ready for null.
  explicit EngineVideoHostImpl(RtcEngineImpl& engine) : engine_(engine.weak_self()) {}

  // The remote half: the video events' sink (local and remote events) and
  // the remote frame taps; set once both halves exist.
  void SetRemoteVideo(const std::shared_ptr<EngineRemoteVideo>& remote) {
    // One object fills both roles: event_sink_ sees it as the event interface, remote_video_ as
    // the concrete class. Both are weak, so the host does not keep it alive. The writes take no
    // lock, so this call has to come before other threads use the host.
    event_sink_ = remote;
    remote_video_ = remote;
  }

  // ---- Session ------------------------------------------------------------------
  bool IsInCall() override {
    // The local shared pointer keeps the engine alive until the call returns. With the engine gone
    // the answer is false, the same as when no call is up.
    auto engine = engine_.lock();
    return engine && engine->IsInCall();
  }
  std::string ChannelId() override {
    auto engine = engine_.lock();
    if (!engine)
      return std::string();
    // Declared after engine, so it is destroyed first: the mutex is unlocked before the last
    // reference to the engine that contains it can go. The returned string is copied while the
    // lock is still held.
    std::lock_guard<std::mutex> lock(engine->session_mutex_);
    return engine->channel_id_;
  }
  std::string LocalUserId() override {
    auto engine = engine_.lock();
    return engine ? engine->user_id() : std::string();
  }
  std::shared_ptr<EngineConferenceClient> ConferenceClient() override {
    auto engine = engine_.lock();
    return engine ? engine->conference_client() : nullptr;
  }
  std::shared_ptr<EnginePrivateInterface> PrivateInterface() override {
    auto engine = engine_.lock();
    // The slot is read through the engine's Load and not directly, as are audio_group_, publish_
    // and engine_stats_ below. New accessors should do the same.
    return engine ? engine->Load(engine->private_interface_) : nullptr;
  }

  // ---- Listener callbacks and errors ------------------------------------------------
  void OnTrackPublishStateChanged(int32_t track_id, int32_t kind, const std::string& location, int32_t old_state,
                                  int32_t new_state, int64_t elapsed_ms, const std::string& channel_id) override {
    auto dispatcher = Dispatcher();
    if (!dispatcher)
      return;
    (void)location;
    // The states arrive as plain integers and are cast without a range check, so callers must pass
    // values of RtcEnginePublishState. The elapsed time is narrowed to int; a 32-bit int holds
    // about 24.8 days of milliseconds.
    dispatcher->OnPublishStateChanged(track_id, kind, RTC_FROM_HERE_WITH_FUNCTION("NotifyPublishState"),
                                      static_cast<RtcEnginePublishState>(old_state),
                                      static_cast<RtcEnginePublishState>(new_state), static_cast<int>(elapsed_ms),
                                      channel_id);
  }
  void OnSnapshotComplete(const std::string& user_id, int32_t track_id, const std::string& path, int32_t width,
                          int32_t height) override {
    if (auto dispatcher = Dispatcher())
      dispatcher->OnSnapshotComplete(RTC_FROM_HERE_WITH_FUNCTION("OnSnapshotComplete"), user_id, track_id, path,
                                     width, height);
  }
  void NotifyOccurError(const ::rtc::Location& from, int code, const std::string& message) override {
    // The caller's location is handed on unchanged, so the error is reported as coming from where
    // it arose and not from this method.
    if (auto engine = engine_.lock())
      engine->NotifyOccurError(from, code, message);
  }

  // ---- SDK factory ---------------------------------------------------------------------
  std::shared_ptr<zuv::base::LocalStream> CreateLocalStream(std::shared_ptr<zuv::base::CustomizedStreamParameters> parameters,
                                                            zuv::base::EngineVideoCapturer* capturer) override {
    auto factory = Factory();
    if (!factory)
      return nullptr;
    // The StreamFactory is built from the current factory's parts for this one call and goes away
    // on return; only the created stream leaves the method.
    zuv::base::StreamFactory streams(factory->GetPeerConnectionDependencyFactory(), factory->GetConfigHolder());
    return streams.CreateLocalStream(std::move(parameters), capturer);
  }
  zuv::base::ExternalVideoSource* CreateExternalVideoSource(int32_t type) override {
    auto factory = Factory();
    // Yields a raw pointer, or null once there is no factory. The caller gives it back through
    // DestroyExternalVideoSource.
    return factory ? zuv::base::VideoCaptureThread::CreateExternalSource(type, factory->mvx_config()) : nullptr;
  }
  void DestroyExternalVideoSource(zuv::base::ExternalVideoSource* source) override {
    // A static call that needs neither the engine nor the factory, so a source can still be given
    // back after the engine has gone.
    zuv::base::VideoCaptureThread::DestroyExternalSource(source);
  }
  zuv::base::VideoProcessing* CreateVideoProcessing() override {
    auto factory = Factory();
    // Also a raw pointer that may be null; its counterpart is DestroyVideoProcessing.
    return factory ? factory->CreateVideoProcessing() : nullptr;
  }
  void DestroyVideoProcessing(zuv::base::VideoProcessing* processing) override {
    auto factory = Factory();
    // The object goes back to the factory the engine holds at this moment; a null object is
    // skipped.
    if (factory && processing)
      factory->DestroyVideoProcessing(processing);
  }

  // ---- Audio ---------------------------------------------------------------------------
  bool IsLocalUserInAnyAudioGroup() override {
    auto engine = engine_.lock();
    auto group = engine ? engine->Load(engine->audio_group_) : nullptr;
    // A non-null group implies a non-null engine, because the line above yields null without one.
    // That is what makes the engine dereference here valid; keep the two tests together.
    return group && group->IsUserInAnyGroup(engine->user_id());
  }
  void SetAudioGroupLocalStreamId(const std::string& session_id) override {
    if (auto engine = engine_.lock())
      engine->SetAudioGroupLocalStreamId(session_id);
  }
  void ClearAudioGroupLocalStreamId() override {
    if (auto engine = engine_.lock())
      engine->ClearAudioGroupLocalStreamId();
  }
  void StartAudioRecording() override {
    auto engine = engine_.lock();
    // The conditional turns a missing engine into a null publish, so one test covers both cases
    // and the request is dropped.
    if (auto publish = engine ? engine->Load(engine->publish_) : nullptr)
      publish->StartAudioRecording();
  }
  void StopAudioRecording() override {
    auto engine = engine_.lock();
    if (auto publish = engine ? engine->Load(engine->publish_) : nullptr)
      publish->StopAudioRecording();
  }

  // ---- Local streams ---------------------------------------------------------------------
  std::shared_ptr<EngineTrackStreamObserver> CreateLocalStreamObserver(int32_t track_id, int32_t source_type,
                                                                       const std::string& stream_id) override {
    // Passes a copy of the weak sink. An observer made before SetRemoteVideo would hold an empty
    // sink for its whole life, since the copy is not updated later.
    return MakeLocalTrackObserver(track_id, source_type, stream_id, event_sink_);
  }
  bool StreamStatsEnabled() override {
    auto engine = engine_.lock();
    // Read from the engine on each call, so a change of the flag is seen at the next query. A
    // missing engine counts as disabled.
    return engine && engine->detailed_stream_observer_.load();
  }
  void SetStreamState(int32_t state, int32_t track_id, const std::string& user_id) override {
    if (auto stats = Stats())
      stats->SetStreamState(state, track_id, user_id);
  }

  // ---- EngineVideoHost -------------------------------------------------------------------
  void ReportApiEvent(const std::string& name, const std::string& params) override {
    if (auto stats = Stats())
      stats->ReportApiEvent(name, params);
  }
  void OnVideoDeviceStateChanged(const std::string& device_id, int state) override {
    // The device type is fixed to video here, so callers pass just the id and the state. The state
    // is cast unchecked and must be a value of RtcEngineDeviceState.
    if (auto dispatcher = Dispatcher())
      dispatcher->OnVideoDeviceStateChanged(RTC_FROM_HERE_WITH_FUNCTION("OnVideoDeviceChanged"), device_id,
                                            static_cast<RtcEngineDeviceType>(kVideoDeviceEventType),
                                            static_cast<RtcEngineDeviceState>(state));
  }
  bool PostToDeviceThread(std::function<void()> task) override {
    auto engine = engine_.lock();
    auto thread = engine ? engine->device_thread_ : nullptr;
    // False means the task was not queued and will not run, so the caller has to deal with the
    // work itself.
    if (!thread)
      return false;
    // Any task posted through this method carries this same location text, whatever the task does.
    thread->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("GetCameraList"), std::move(task));
    return true;
  }
  std::shared_ptr<VideoDeviceHost> DeviceHost() override {
    // Covers both the test and the creation, so callers racing for the first use get the same
    // device host.
    std::lock_guard<std::mutex> lock(device_host_mutex_);
    if (!device_host_) {
      auto factory = Factory();
      // Without a factory nothing is stored and null is returned, so a later call tries again.
      // Once made, the device host is kept for the life of this object.
      if (factory)
        device_host_ = MakeZuvFactoryVideoDeviceHost(
            factory, [engine = engine_]() -> std::shared_ptr<vela::media::WebrtcStatisticsInterface> {
              // The callback locks the engine anew each time it runs. Capturing a strong pointer
              // instead would let the device host keep the engine alive.
              auto self = engine.lock();
              auto client = self ? self->conference_client() : nullptr;
              return client ? client->StatisticsRegistry() : nullptr;
            });
    }
    return device_host_;
  }
  // Separates three results: no such user (or no engine or manager), a user without a usable
  // stream for the track, and found. *stream is written only in the last case.
  int FindRemoteVideoStream(const std::string& uid, int track, std::shared_ptr<zuv::base::Stream>* stream) override {
    auto engine = engine_.lock();
    auto remote = engine ? engine->remote_manager() : nullptr;
    if (!remote)
      return kRemoteUserMissing;
    // A user who is not there shows as a record with an empty uid. The record is a local copy,
    // held for the loop below.
    const EngineRemoteUser user = remote->GetRemoteUser(uid);
    if (user.uid.empty())
      return kRemoteUserMissing;
    // The first entry whose video_type equals track decides. With track 2 and entries of types 1
    // and 2, the first is skipped and the key of the second is looked up as the stream id.
    for (const auto& entry : user.streams) {
      if (entry.second.video_type != track)
        continue;
      auto found = engine->GetRemoteStream(entry.first);
      // The user's record lists the stream but the engine has no object for it; the search ends
      // here and does not try further entries.
      if (!found)
        return kRemoteStreamMissing;
      // A null stream is allowed and asks only whether the track has a stream.
      if (stream)
        *stream = std::move(found);
      return kRemoteStreamFound;
    }
    return kRemoteStreamMissing;
  }
  void OnLocalVideoStream(int32_t track_id, const std::shared_ptr<zuv::base::LocalStream>& stream) override {
    // Once the remote half is gone the new stream is simply not passed on.
    if (auto remote = remote_video_.lock())
      remote->SetLocalStream(track_id, stream);
  }
  void SetRemoteFrameObserver(RemoteVideoFrameObserver* observer) override {
    // The observer is a raw pointer and this class takes no ownership of it.
    if (auto remote = remote_video_.lock())
      remote->SetFrameObserver(observer);
  }
  bool VideoDeviceObservationEnabled() override {
    auto engine = engine_.lock();
    return engine && engine->register_video_device_observer_;
  }

  // ---- EngineRemoteVideoHost ---------------------------------------------------------------
  std::shared_ptr<EngineRemoteManager> RemoteManager() override {
    auto engine = engine_.lock();
    return engine ? engine->remote_manager() : nullptr;
  }
  std::shared_ptr<zuv::base::RemoteStream> GetRemoteStream(const std::string& stream_id) override {
    auto engine = engine_.lock();
    return engine ? engine->GetRemoteStream(stream_id) : nullptr;
  }
  std::shared_ptr<EventDispatcher> Dispatcher() override {
    auto engine = engine_.lock();
    return engine ? engine->dispatcher() : nullptr;
  }
  // The second ReportApiEvent overload, with a user id. Both pointers go to the reporter as they
  // are, with no null check here.
  void ReportApiEvent(const std::string& api, const char* remote_user_id, const char* params) override {
    if (auto stats = Stats())
      stats->ReportApiEvent(api, remote_user_id, params);
  }
  void UpdateVideoAspectRatio(const std::string& user_id, int width, int height) override {
    if (auto stats = Stats())
      stats->UpdateVideoAspectRatio(user_id, width, height);
  }
  void UpdateVideoMirror(const std::string& user_id, bool mirror) override {
    if (auto stats = Stats())
      stats->UpdateVideoMirror(user_id, mirror);
  }
  void ReportFirstLocalVideoFrameDrawn(int width, int height) override {
    if (auto stats = Stats())
      stats->OnFirstLocalVideoFrameDrawn(width, height);
  }
  void ReportFirstRemoteVideoFrameDrawn(const std::string& uid, const std::string& stream_id,
                                        const std::string& participant_id, int kind, int width, int height) override {
    if (auto stats = Stats())
      stats->OnFirstRemoteVideoFrameDrawn(uid, stream_id, participant_id, kind, width, height);
  }
  void HandleLocalVideoRenderBlockChanged(int track_id, int value, bool blocked) override {
    // Render block changes go to the private interface, unlike the first-frame reports above,
    // which go to the statistics reporter.
    if (auto pi = PrivateInterface())
      pi->HandleLocalVideoRenderBlockChanged(track_id, value, blocked);
  }
  void HandleRemoteVideoRenderBlockChanged(const std::string& uid, int kind, int value, bool blocked) override {
    if (auto pi = PrivateInterface())
      pi->HandleRemoteVideoRenderBlockChanged(uid, kind, value, blocked);
  }
  int64_t JoinStartMs() override {
    auto engine = engine_.lock();
    // Zero is also the answer when the engine is gone, so callers should not take it for a real
    // start time.
    return engine ? engine->join_start_ms_.load() : 0;
  }

 private:
  // Fetches the factory afresh on each use. The caller's shared pointer keeps it alive for the
  // length of the call, so hold it in a local while using anything obtained from it.
  std::shared_ptr<zuv::base::ZuvFactory> Factory() {
    auto engine = engine_.lock();
    return engine ? engine->GetZuvFactory() : nullptr;
  }
  std::shared_ptr<EngineStatsReporter> Stats() {
    // Null when either the engine or its reporter is missing, which lets the report methods make a
    // single test and drop the report.
    auto engine = engine_.lock();
    return engine ? engine->Load(engine->engine_stats_) : nullptr;
  }

  // Being const, it can be locked from several threads at once without a mutex.
  const std::weak_ptr<RtcEngineImpl> engine_;
  std::weak_ptr<EngineStreamEventSink> event_sink_;
  // Guards device_host_ alone; the other fields are not covered by it.
  std::mutex device_host_mutex_;
  // The one strong reference among these fields, filled on first use by DeviceHost.
  std::shared_ptr<VideoDeviceHost> device_host_;
  std::weak_ptr<EngineRemoteVideo> remote_video_;
};

// Wires the parts in dependency order: the remote half needs the host, the host then learns of the
// remote half, and the features get both.
std::shared_ptr<EngineVideoFeatures> MakeEngineVideoFeatures(RtcEngineImpl& engine) {
  auto host = std::make_shared<EngineVideoHostImpl>(engine);
  auto remote = std::make_shared<EngineRemoteVideo>(host);
  // Has to come before the features can create local streams, because CreateLocalStreamObserver
  // copies the sink set here.
  host->SetRemoteVideo(remote);
  auto features = std::make_shared<EngineVideoFeaturesImpl>(host);
  features->SetRemoteVideoViews(remote);
  // Comes last so that the device watch begins with the sink and the remote views already in
  // place.
  features->StartDeviceWatch();
  return features;
}

}  // namespace vela::rtc
