/*
 * Carries the engine's video calls to the objects that do the work: local camera and screen calls
 * to the track manager, remote view and sink calls to the remote views, and local audio mute and
 * publish to a track unit. Video calls copy the target's shared_ptr under members_mutex_ and use
 * the copy unlocked, so Uninit can take the track manager away while calls are running. Later
 * calls find null and are refused or do nothing. The application's frame observer sits in a slot
 * that records running callbacks, so replacing it waits for those on other threads.
 */
#include "src/video/engine_video_features.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <utility>

#include "include/vela/rtc_engine_video_sink.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/video_dump/video_dumper.h"
#include "src/video/engine_track_unit.h"
#include "src/video/engine_video_track_manager.h"
#include "src/video/engine_video_track_unit.h"

namespace vela::rtc {

namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// Declared apart from its definition to carry the format attribute, which makes the compiler check
// the arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Writes at most 2047 characters and a terminator; longer text is cut, not overrun.
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// True for one single track. RtcEngineVideoTrackBoth fails this test, so the methods that accept
// it compare for it separately.
bool IsLocalVideoTrack(int track) { return track == kCameraTrackId || track == kScreenTrackId; }

}  // namespace

// ---- Observer slot
// -------------------------------------------------------------

void VideoFrameObserverSlot::Set(RtcEngineVideoFrameObserver* observer) {
  // Swaps the observer, then returns only when no other thread is still inside a call that began
  // before the swap. After that the caller may destroy the old observer, unless it is itself
  // running inside one of its callbacks.
  std::unique_lock<std::mutex> lock(mutex_);
  observer_ = observer;
  // Splits old calls from new ones. With generation_ at 4, before becomes 4 and generation_ 5:
  // running calls marked 4 are waited for, while calls entering from now on are marked 5 and
  // cannot prolong the wait.
  const uint64_t before = generation_++;
  const auto self = std::this_thread::get_id();
  // The wait gives up the mutex, which Leave needs to remove its entry. Calls of this same thread
  // are left out, because an observer that unregisters itself from its own callback would wait for
  // itself forever.
  idle_.wait(lock, [&] {
    return std::none_of(in_flight_.begin(), in_flight_.end(),
                        [&](const Call& call) { return call.generation <= before && call.thread != self; });
  });
}

bool VideoFrameObserverSlot::IsSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return observer_ != nullptr;
}

RtcEngineVideoFrameObserver* VideoFrameObserverSlot::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is recorded for an empty slot, so a null result must not be followed by Leave: in a
  // nested call that would remove the entry of the outer call.
  if (!observer_) return nullptr;
  // Recorded under the same lock that reads observer_, so Set either sees this call in the list or
  // the call already sees the new observer.
  in_flight_.push_back({std::this_thread::get_id(), generation_});
  return observer_;
}

void VideoFrameObserverSlot::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto self = std::this_thread::get_id();
  // The newest entry of this thread is the call that ends.
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
    if (it->thread == self) {
      // Turns the reverse iterator into the forward one erase needs. base() points one element
      // further on, so for an entry at index 2 it.base() is index 3 and std::next(it).base() is
      // index 2.
      in_flight_.erase(std::next(it).base());
      break;
    }
  }
  // Wakes every waiter, since several Set calls may wait at once, each with its own generation
  // limit.
  idle_.notify_all();
}

// ---- Construction
// ----------------------------------------------------------------

EngineVideoFeaturesImpl::EngineVideoFeaturesImpl(std::shared_ptr<EngineVideoHost> host)
    : host_(std::move(host)),
      manager_(std::make_shared<RtcEngineVideoTrackManagerImpl>(host_)),
      audio_unit_(std::make_shared<RtcEngineTrackUnit>(host_, manager_->task_thread(), kEngineAudioTrackId,
                                                       kTrackKindAudio, std::string())) {}

EngineVideoFeaturesImpl::~EngineVideoFeaturesImpl() {
  {
    // The camera manager object is cut off first. Its later calls and any camera listing still
    // queued then find no features, and a listing already running is waited for.
    std::lock_guard<std::mutex> lock(device_manager_mutex_);
    if (device_manager_) device_manager_->Detach();
  }
  // The sources of frames are unhooked before the slot is emptied, and the Set below then waits
  // for observer callbacks still running on other threads.
  if (host_) host_->SetRemoteFrameObserver(nullptr);
  {
    std::lock_guard<std::mutex> lock(adapter_mutex_);
    if (adapter_) adapter_->SetTarget(nullptr);
  }
  observer_.Set(nullptr);
  // May be the second run. After an earlier Uninit manager_ is already null, so this one returns
  // before the track manager steps.
  Uninit();
}

void EngineVideoFeaturesImpl::SetRemoteVideoViews(std::shared_ptr<RemoteVideoViews> remote) {
  // While remote_ is null, remote view and sink calls return kVideoRefused and StreamEventSink
  // returns null. Replacing it does not disturb a call that has already copied the old pointer.
  std::lock_guard<std::mutex> lock(members_mutex_);
  remote_ = std::move(remote);
}

std::shared_ptr<RtcEngineVideoTrackManagerImpl> EngineVideoFeaturesImpl::manager() {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return manager_;
}

std::shared_ptr<RemoteVideoViews> EngineVideoFeaturesImpl::remote() {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return remote_;
}

void EngineVideoFeaturesImpl::Report(const char* name, const std::string& params) {
  if (host_) host_->ReportApiEvent(name, params);
}

void EngineVideoFeaturesImpl::Uninit() {
  // Goes first because the watch calls OnVideoDeviceChanged on this object, which in turn uses the
  // track manager taken down below.
  device_watch_.Stop();
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager;
  {
    // Moving the pointer out under the lock makes manager() return null to new callers, while
    // calls that already hold a copy finish on it. The teardown runs after the lock is released,
    // so code that calls manager() meanwhile does not block on it.
    std::lock_guard<std::mutex> lock(members_mutex_);
    manager = std::move(manager_);
  }
  // The audio unit was built with the track manager's task thread, so it is taken down before that
  // manager is stopped.
  if (audio_unit_) audio_unit_->UnInitStreamAndCapturer(true);
  if (!manager) return;
  manager->UnInitAllTracks(true);
  manager->Stop();
}

void EngineVideoFeaturesImpl::UnInitTracksForLeave() {
  // Unlike Uninit, this leaves manager_ in place and does not stop it, so later calls still reach
  // the track manager. Both teardown calls get false here and true there.
  if (audio_unit_) audio_unit_->UnInitStreamAndCapturer(false);
  if (auto manager = this->manager()) manager->UnInitAllTracks(false);
}

// ---- Local video
// -------------------------------------------------------------------

int EngineVideoFeaturesImpl::EnableLocalVideo(bool enabled) {
  VELA_LOG(INFO) << "[API] enableLocalVideo:" << enabled;
  // Reported before the manager is looked up, so a call that ends up refused is reported as well.
  Report("EnableLocalVideo", Format("enabled=%s", Bool(enabled)));
  auto manager = this->manager();
  if (!manager) return kVideoRefused;
  VELA_LOG(INFO) << "[API] EnableLocalVideo, enabled:" << enabled;
  return manager->EnableVideoTrackCapture(kCameraTrackId, enabled);
}

int EngineVideoFeaturesImpl::MuteLocalVideo(bool mute, RtcEngineVideoTrack track) {
  VELA_LOG(INFO) << "[API] MuteLocalVideo:" << mute << ", track:" << track;
  Report("MuteLocalVideo", Format("mute=%s,track=%d", Bool(mute), static_cast<int>(track)));
  auto manager = this->manager();
  // Takes one track at a time: RtcEngineVideoTrackBoth is refused here, in contrast to
  // SetExternalVideoSource.
  if (!manager || !IsLocalVideoTrack(track)) return kVideoRefused;
  return manager->MuteLocalVideoTrack(track, mute);
}

int EngineVideoFeaturesImpl::MuteLocalAudio(bool mute) {
  VELA_LOG(INFO) << "[API] MuteLocalAudio:" << mute;
  // Audio bypasses the track manager. Uninit does not reset audio_unit_, so this call still
  // reaches the unit after the video calls have begun to be refused.
  return audio_unit_ ? audio_unit_->Mute(mute) : kVideoRefused;
}

int EngineVideoFeaturesImpl::StartPreview() {
  VELA_LOG(INFO) << "[API] StartPreview";
  auto manager = this->manager();
  return manager ? manager->StartPreview(kCameraTrackId) : kVideoRefused;
}

int EngineVideoFeaturesImpl::StopPreview() {
  VELA_LOG(INFO) << "[API] StopPreview";
  Report("StopPreview", "");
  auto manager = this->manager();
  return manager ? manager->StopPreview(kCameraTrackId) : kVideoRefused;
}

void EngineVideoFeaturesImpl::SetVideoEncoderConfiguration(const RtcEngineVideoEncoderConfiguration& config) {
  VELA_LOG(INFO) << "[API] SetVideoEncoderConfiguration, width:" << config.dimensions.width
                 << "&&height:" << config.dimensions.height << "&&frameRate:" << config.frameRate
                 << "&&orientationMode:" << config.orientationMode << "&&rotation:" << config.rotation
                 << "&&mirrorMode:" << config.mirrorMode << "&&bitrate:" << config.bitrate
                 << "&&degradation:" << config.degradation;
  auto manager = this->manager();
  if (manager) manager->SetLocalVideoTrackEncoderConfiguration(kCameraTrackId, config);
}

void EngineVideoFeaturesImpl::SetScreenShareEncoderConfiguration(
    const RtcEngineScreenShareEncoderConfiguration& config) {
  VELA_LOG(INFO) << "[API] SetScreenShareEncoderConfiguration, width:" << config.dimensions.width
                 << "&&height:" << config.dimensions.height << "&&frameRate:" << config.frameRate
                 << "&&bitrate:" << config.bitrate;
  // The screen track uses the same setter as the camera and so needs the full structure. Size,
  // frame rate and bitrate are copied; orientation, rotation, mirror and degradation get fixed
  // values, so nothing is left uninitialized.
  RtcEngineVideoEncoderConfiguration widened;
  widened.dimensions = config.dimensions;
  widened.frameRate = config.frameRate;
  widened.bitrate = config.bitrate;
  widened.orientationMode = RtcEngineVideoEncoderOrientationMode(0);
  widened.rotation = 0;
  widened.mirrorMode = 0;
  widened.degradation = -1;
  auto manager = this->manager();
  if (manager) manager->SetLocalVideoTrackEncoderConfiguration(kScreenTrackId, widened);
}

int EngineVideoFeaturesImpl::SetLocalViewConfig(const RtcEngineVideoCanvas& config, RtcEngineVideoTrack track) {
  VELA_LOG(INFO) << "[API] SetLocalViewConfig, track:" << track << ", displayView:" << config.displayView
                 << ", mirror:" << config.mirrorMode << ", renderMode:" << config.renderMode
                 << ", rotation:" << config.rotation << ", bgColor:" << config.backgroundColor;
  // The view pointer is widened to unsigned long long because %llx expects that size, also where
  // pointers have 32 bits.
  Report("SetLocalViewConfig", Format("view=0x%llx,enableGL=%s,remove=%s,track=%d",
                                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(config.displayView)),
                                      Bool(config.enableGL), Bool(config.toBeRemoved), static_cast<int>(track)));
  if (!IsLocalVideoTrack(track)) {
    VELA_LOG(ERROR) << "invalid track!";
    return kVideoRefused;
  }
  auto manager = this->manager();
  return manager ? manager->SetLocalVideoTrackViewConfig(track, config) : kVideoRefused;
}

int EngineVideoFeaturesImpl::SetRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid,
                                                 RtcEngineVideoTrack track) {
  // A null uid becomes an empty string for the log only, as streaming a null pointer is undefined.
  // The remote views receive the pointer as it was given.
  VELA_LOG(INFO) << "[API] SetRemoteViewConfig, uid:" << (uid ? uid : "") << ", track:" << track
                 << ", displayView:" << config.displayView;
  auto remote = this->remote();
  return remote ? remote->SetRemoteViewConfig(config, uid, track) : kVideoRefused;
}

int EngineVideoFeaturesImpl::UpdateViewConfig(const RtcEngineVideoCanvas& config, const char* uid,
                                              RtcEngineVideoTrack track) {
  VELA_LOG(INFO) << "[API] UpdateViewConfig, uid:" << (uid ? uid : "") << ", track:" << track
                 << ", displayView:" << config.displayView << ", toBeRemoved:" << config.toBeRemoved
                 << ", mirror:" << config.mirrorMode << ", renderMode:" << config.renderMode
                 << ", bgColor:" << config.backgroundColor;
  // Applies to local and remote views alike, and before toBeRemoved is looked at by anyone: a
  // removal without a view is refused too.
  if (!config.displayView) {
    VELA_LOG(ERROR) << "Invalid displayView!";
    return kVideoRefused;
  }
  // The uid alone picks the side. "u1" goes to the remote views, null or "" to the local track
  // manager. The track is not checked here but passed on to either one.
  if (uid && *uid) {
    auto remote = this->remote();
    return remote ? remote->UpdateRemoteViewConfig(config, uid, track) : kVideoRefused;
  }
  auto manager = this->manager();
  return manager ? manager->UpdateViewConfig(track, config) : kVideoRefused;
}

int EngineVideoFeaturesImpl::SetViewTransform(const RtcEngineVideoCanvas& canvas, const char* uid,
                                              RtcEngineVideoTrack track) {
  VELA_LOG(INFO) << "[API] SetViewTransform, track:" << track << ", displayView:" << canvas.displayView;
  if (!canvas.displayView) {
    VELA_LOG(ERROR) << "SetViewTransform failed, nullptr view";
    return kVideoRefused;
  }
  if (track == kScreenTrackId && uid && *uid) {
    auto remote = this->remote();
    return remote ? remote->SetRemoteViewTransform(canvas, uid) : kVideoRefused;
  }
  auto manager = this->manager();
  if (!manager) {
    if (track != kScreenTrackId) VELA_LOG(ERROR) << "invalid track!";
    return kVideoRefused;
  }
  return manager->SetViewTransform(track, canvas);
}

int EngineVideoFeaturesImpl::AddLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) {
  VELA_LOG(INFO) << "AddLocalVideoSink, track:" << track;
  // Covers the GetSinkImpl call below, which would dereference a null sink.
  if (!sink || !IsLocalVideoTrack(track)) return kVideoRefused;
  auto manager = this->manager();
  return manager ? manager->AddVideoSink(track, sink->GetSinkImpl()) : kVideoRefused;
}

int EngineVideoFeaturesImpl::RemoveLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) {
  VELA_LOG(INFO) << "RemoveLocalVideoSink, track:" << track;
  if (!sink || !IsLocalVideoTrack(track)) return kVideoRefused;
  auto manager = this->manager();
  // A missing manager is no error when removing: after Uninit the result is still 0, and only a
  // null sink or a track other than camera or screen is refused.
  if (manager) manager->RemoveVideoSink(track, sink->GetSinkImpl());
  return 0;
}

int EngineVideoFeaturesImpl::AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid,
                                                RtcEngineVideoTrack track) {
  VELA_LOG(INFO) << "AddRemoteVideoSink, uid:" << (uid ? uid : "") << ", track:" << track;
  // Only the sink is checked here; uid and track go to the remote views unchecked.
  if (!sink) return kVideoRefused;
  auto remote = this->remote();
  return remote ? remote->AddRemoteVideoSink(sink, uid, track) : kVideoRefused;
}

int EngineVideoFeaturesImpl::RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid,
                                                   RtcEngineVideoTrack track) {
  VELA_LOG(INFO) << "RemoveRemoteVideoSink, uid:" << (uid ? uid : "") << ", track:" << track;
  if (!sink) return kVideoRefused;
  auto remote = this->remote();
  return remote ? remote->RemoveRemoteVideoSink(sink, uid, track) : kVideoRefused;
}

void EngineVideoFeaturesImpl::EraseRemoteView(const std::string& stream_id) {
  auto remote = this->remote();
  if (remote) remote->EraseRemoteView(stream_id);
}

void EngineVideoFeaturesImpl::BindRemoteViews(const EngineRemoteUser& user, int kind) {
  auto remote = this->remote();
  if (remote) remote->BindRemoteViews(user, kind);
}

std::shared_ptr<EngineStreamEventSink> EngineVideoFeaturesImpl::StreamEventSink() {
  auto remote = this->remote();
  // Callers have to expect null as long as no remote views are set.
  return remote ? remote->EventSink() : nullptr;
}

// ---- Processing switches
// ---------------------------------------------------------------

int EngineVideoFeaturesImpl::EnableBeautyFace(bool enable, RtcEngineBeautyFaceOptions options) {
  VELA_LOG(INFO) << "[API] EnableBeautyFace:" << enable;
  Report("EnableBeautyFace", Format("enable=%s", Bool(enable)));
  auto manager = this->manager();
  // The four processing switches take no track argument and act on the camera track; the screen
  // track cannot be reached through them.
  return manager ? manager->EnableBeautyFace(kCameraTrackId, enable, options) : kVideoRefused;
}

int EngineVideoFeaturesImpl::EnableVirtualBackground(bool enable, RtcEngineVirtualBackgroundOptions options) {
  VELA_LOG(INFO) << "[API] EnableVirtualBackground:" << enable << ", mode:" << options.mode;
  Report("EnableVirtualBackground", Format("enable=%s", Bool(enable)));
  auto manager = this->manager();
  return manager ? manager->EnableVirtualBackground(kCameraTrackId, enable, options) : kVideoRefused;
}

int EngineVideoFeaturesImpl::SetVideoEnhance(RtcEngineVideoEnhanceOptions options) {
  VELA_LOG(INFO) << "[API] SetVideoEnhance:" << options.mode;
  Report("SetVideoEnhance", "");
  auto manager = this->manager();
  return manager ? manager->SetVideoEnhance(kCameraTrackId, options) : kVideoRefused;
}

int EngineVideoFeaturesImpl::SetVideoDenoise(RtcEngineVideoDenoiseOptions options) {
  VELA_LOG(INFO) << "[API] SetVideoDenoise:" << options.mode;
  Report("SetVideoDenoise", "");
  auto manager = this->manager();
  return manager ? manager->SetVideoDenoise(kCameraTrackId, options) : kVideoRefused;
}

// ---- External source and snapshots
// -------------------------------------------------

int EngineVideoFeaturesImpl::SetExternalVideoSource(bool enable, RtcEngineVideoTrack track) {
  VELA_LOG(INFO) << "[API] SetExternalVideoSource, enable: " << enable << ", track: " << track;
  // Refuses anything but camera, screen or both, so the helper below only ever gets a real track
  // id.
  if (!IsLocalVideoTrack(track) && track != RtcEngineVideoTrackBoth) return kVideoRefused;
  auto manager = this->manager();
  // Checks the manager inside the helper, so the single and the double case share one refusal
  // path.
  auto one = [&](int32_t id) { return manager ? manager->EnableVideoTrackExternalSource(id, enable) : kVideoRefused; };
  // Both tracks are tried even if the first one fails, and the results are added: 0 + 0 stays 0.
  // Without a manager the sum is twice kVideoRefused, so a caller should compare with 0 and not
  // with kVideoRefused.
  if (track == RtcEngineVideoTrackBoth) return one(kCameraTrackId) + one(kScreenTrackId);
  return one(track);
}

int EngineVideoFeaturesImpl::PushExternalVideoFrame(RtcEngineVideoFrame* frame, RtcEngineVideoTrack track) {
  if (!IsLocalVideoTrack(track) && track != RtcEngineVideoTrackBoth) return kVideoRefused;
  auto manager = this->manager();
  if (!manager) return kVideoRefused;
  // One frame pointer is handed to both tracks and the results are added as in
  // SetExternalVideoSource. A null frame is not caught here.
  if (track == RtcEngineVideoTrackBoth) {
    return manager->PushExternalVideoFrame(kCameraTrackId, frame) +
           manager->PushExternalVideoFrame(kScreenTrackId, frame);
  }
  return manager->PushExternalVideoFrame(track, frame);
}

int EngineVideoFeaturesImpl::SnapshotVideo(const char* uid, const RtcEngineVideoTrack& track, const char* path) {
  VELA_LOG(INFO) << "[API] snapshot video, uid:" << (uid ? uid : "") << ", trackType:" << track
                 << ", file_path:" << (path ? path : "");
  auto manager = this->manager();
  return manager ? manager->SnapshotVideo(uid, track, path) : kVideoRefused;
}

int EngineVideoFeaturesImpl::GetLocalStreamRendererDetail(int track_id, RtcEngineRendererDetail& detail) {
  auto manager = this->manager();
  TrackStreamStats stats;
  // Answers 1 for filled and 0 for nothing to report, not with kVideoRefused. On 0 detail keeps
  // whatever the caller had in it.
  if (!manager || !IsLocalVideoTrack(track_id) || !manager->GetStreamStats(track_id, &stats)) return 0;
  detail.durationMs = stats.window_ms;
  // The counter is kept in thousandths of a frame: 30000 becomes 30.
  detail.renderedFrames = stats.frames_x1000 / 1000;
  detail.width = stats.width;
  detail.height = stats.height;
  return 1;
}

// ---- Frame observer
// -------------------------------------------------------------------

int EngineVideoFeaturesImpl::RegisterVideoFrameObserver(RtcEngineVideoFrameObserver* observer) {
  VELA_LOG(INFO) << "[API] RegisterVideoFrameObserver:" << static_cast<const void*>(observer);
  // First in both directions. On registering, the slot is filled before frames are routed to it.
  // On unregistering, callbacks on other threads have ended by the time Set returns, and frames
  // arriving before the unhooking below find an empty slot.
  observer_.Set(observer);
  if (observer) {
    VideoFrameObserverAdapter* adapter;
    {
      std::lock_guard<std::mutex> lock(adapter_mutex_);
      // Created once and reused by later registrations. The track manager is given its raw
      // pointer, so it must not be freed when an observer is unregistered.
      if (!adapter_) adapter_ = std::make_unique<VideoFrameObserverAdapter>();
      adapter = adapter_.get();
    }
    adapter->SetTarget(this);
    auto manager = this->manager();
    if (manager) manager->RegisterProcessingFrameObserver(kCameraTrackId, adapter);
    // Remote frames do not pass through the adapter; the host delivers them to this object
    // directly.
    if (host_) host_->SetRemoteFrameObserver(this);
  } else {
    VideoFrameObserverAdapter* adapter;
    {
      std::lock_guard<std::mutex> lock(adapter_mutex_);
      adapter = adapter_.get();
    }
    // The adapter is not taken out of the track manager; clearing its target is what cuts its path
    // to this object. It is null if no observer was ever registered.
    if (adapter) adapter->SetTarget(nullptr);
    if (host_) host_->SetRemoteFrameObserver(nullptr);
  }
  return 0;
}

int EngineVideoFeaturesImpl::EnableVideoFrameObserver(bool enabled, unsigned int position) {
  VELA_LOG(INFO) << "[API] EnableVideoFrameObserver, enabled: " << enabled << ", position: " << position;
  // position is a bit mask and may name several positions at once. With positions_ at 1, enabling
  // 4 gives 5, and disabling 1 then leaves 4. The atomic operations keep concurrent calls for
  // different bits from losing each other's change.
  if (enabled) {
    positions_.fetch_or(position);
  } else {
    positions_.fetch_and(~position);
  }
  return 0;
}

uint32_t EngineVideoFeaturesImpl::GetObservedFramePosition() { return positions_.load(); }

void EngineVideoFeaturesImpl::OnCaptureVideoFrame(RtcEngineVideoFrame& frame) {
  // The observer's result is dropped here, whereas the remote and pre-encode methods return it to
  // their caller.
  observer_.With([&](RtcEngineVideoFrameObserver* observer) { return observer->OnCaptureVideoFrame(frame); });
}

bool EngineVideoFeaturesImpl::OnRemoteVideoFrame(const std::string& uid, RtcEngineVideoTrack track,
                                                 RtcEngineVideoFrame& frame) {
  return observer_.With([&](RtcEngineVideoFrameObserver* observer) {
    return observer->OnRemoteVideoFrame(String(uid.c_str()), track, frame);
  });
}

bool EngineVideoFeaturesImpl::OnPreEncodeVideoFrame(RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) {
  return observer_.With(
      [&](RtcEngineVideoFrameObserver* observer) { return observer->OnPreEncodeVideoFrame(track, frame); });
}

int EngineVideoFeaturesImpl::GetVideoFormatPreference() {
  // Stays 0 if no observer is there to be asked. The lambda's return value is only a bool, so the
  // format comes back through the captured variable.
  int format = 0;
  observer_.With([&](RtcEngineVideoFrameObserver* observer) {
    format = observer->GetVideoFormatPreference();
    return true;
  });
  return format;
}

// ---- Video dump
// ---------------------------------------------------------------------------

int EngineVideoFeaturesImpl::EnableVideoDump(bool enable) {
  VELA_LOG(INFO) << "EnableVideoDump, enable: " << enable;
  // Stopping needs no folder, so it is handled before the folder check can refuse the call.
  if (!enable) {
    StopVideoDump();
    return 0;
  }
  // Into the debug folder the engine handed over; none before it did.
  vela::media::VideoDumper* dumper = vela::media::VideoDumper::GetInstance();
  const std::string folder = dumper->dump_directory();
  if (folder.empty()) {
    VELA_LOG(ERROR) << "EnableVideoDump, no log folder";
    return kVideoRefused;
  }
  const vela::media::VideoDumpConfig config = vela::media::GetMvxConfig()->GetVideoDumpConfig();
  // Passing through a signed 64-bit type means a negative setting wraps to a very large limit: -1
  // becomes 18446744073709551615. Any nonzero result of the dumper is turned into kVideoRefused.
  return dumper->StartVideoDump(folder, static_cast<uint64_t>(static_cast<int64_t>(config.maxRawDataFileSize)),
                                static_cast<uint64_t>(static_cast<int64_t>(config.maxEncoderDataFileSize)), {}) == 0
             ? 0
             : kVideoRefused;
}

void EngineVideoFeaturesImpl::StartVideoDump(const std::string& folder) {
  VELA_LOG(INFO) << "StartVideoDump, folder: " << folder;
  // Every dump, a start by configuration included, goes under this folder.
  vela::media::VideoDumper::GetInstance()->SetDumpDirectory(folder);
  vela::media::VideoDumper::StartDumpOnJoin(folder);
}

void EngineVideoFeaturesImpl::StartRequestedVideoDump(const std::string& folder) {
  VELA_LOG(INFO) << "StartRequestedVideoDump, folder: " << folder;
  // Has to precede EnableVideoDump, which reads the folder back from the dumper and refuses to
  // start when it is empty. The result of that call is dropped, so the caller does not learn of a
  // refused start.
  vela::media::VideoDumper::GetInstance()->SetDumpDirectory(folder);
  EnableVideoDump(true);
}

void EngineVideoFeaturesImpl::StopVideoDump() {
  VELA_LOG(INFO) << "StopVideoDump";
  vela::media::VideoDumper::GetInstance()->StopVideoDump();
}

// ---- Track units
// ----------------------------------------------------------------------------

void EngineVideoFeaturesImpl::HandlePublishWhenJoined() {
  auto manager = this->manager();
  if (manager) manager->HandlePublishWhenJoined(false);
  // The audio unit is not among the track manager's tracks and needs its own call. It also gets
  // that call when the manager is already gone.
  if (audio_unit_) audio_unit_->HandlePublishWhenJoined(false);
}

void EngineVideoFeaturesImpl::SetDetailedObserver(int track_id, bool enable) {
  auto manager = this->manager();
  if (manager) manager->EnableStreamStats(track_id, enable);
}

bool EngineVideoFeaturesImpl::IsCameraTrackActive() {
  auto manager = this->manager();
  return manager && manager->IsCapturing(kCameraTrackId);
}

int EngineVideoFeaturesImpl::PublishLocalTrack(int track, bool enable) {
  // Tested before the video check, which would turn the audio slot away.
  if (track == kPublishSlotAudio) return audio_unit_ ? audio_unit_->Publish(enable) : kVideoRefused;
  if (!IsLocalVideoTrack(track)) return kVideoRefused;
  auto manager = this->manager();
  return manager ? manager->PublishLocalVideoTrack(track, enable) : kVideoRefused;
}

bool EngineVideoFeaturesImpl::IsLocalTrackPublished(int track) {
  // Follows the same routing as PublishLocalTrack, but an unknown track or a missing target reads
  // as not published instead of as an error.
  if (track == kPublishSlotAudio) return audio_unit_ && audio_unit_->IsPublishEnabled();
  if (!IsLocalVideoTrack(track)) return false;
  auto manager = this->manager();
  return manager && manager->IsLocalVideoTrackPublished(track);
}

bool EngineVideoFeaturesImpl::GetCameraEncoderConfiguration(RtcEngineVideoEncoderConfiguration* config) {
  auto manager = this->manager();
  // The order of the operands matters: config is dereferenced only after both null checks have
  // passed.
  return config && manager && manager->GetEncoderConfiguration(kCameraTrackId, *config);
}

}  // namespace vela::rtc
