// EngineRemoteVideo: remote views (stored lists, the view registry, the
// "sub-task-thread" tasks and the subscription path), sinks and transforms.
#include "src/video/engine_remote_video.h"

#include <stdio.h>

#include <array>
#include <chrono>
#include <utility>

#include "include/vela/rtc_engine_video_sink.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/streams/stream.h"
#include "src/publish/engine_remote_manager.h"

namespace vela::rtc {
namespace {

bool SameView(const RtcEngineVideoCanvas& a, const RtcEngineVideoCanvas& b) {
  // The view handle alone decides. A config with another mirror or render mode still matches the
  // stored entry, which is how settings get replaced. Two null views match as well.
  return a.displayView == b.displayView;
}

bool Mirrored(const RtcEngineVideoCanvas& config) {
  return config.mirrorMode == RtcEngineVideoMirrorModeEnabled;
}

// 0xRRGGBB as red, green, blue bytes.
std::array<uint8_t, 3> ColorBytes(int32_t color) {
  // 0x1A2B3C gives {0x1A, 0x2B, 0x3C}. The masks drop whatever stands in the top byte, and the
  // unsigned type keeps a negative colour from being shifted as a signed value.
  const auto value = static_cast<uint32_t>(color);
  return {static_cast<uint8_t>((value >> 16) & 0xff), static_cast<uint8_t>((value >> 8) & 0xff),
          static_cast<uint8_t>(value & 0xff)};
}

zuv::base::NativeWindow WindowOf(const RtcEngineVideoCanvas& config) {
  return reinterpret_cast<zuv::base::NativeWindow>(config.displayView);
}

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

int64_t EngineRemoteVideoHost::NowMs() {
  // Wall-clock time since the epoch; it can jump when the system clock is set.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int MapRenderMode(int render_mode) {
  static constexpr int kRendererModes[] = {5, 2, 0, 1};
  // The cast turns a negative mode into a very large number, so one comparison covers both ends.
  // Mode 0 gives 5 and mode 3 gives 1, while -1 and 4 both fall through to 2.
  if (static_cast<unsigned>(render_mode) <= 3u)
    return kRendererModes[render_mode];
  return 2;
}

std::vector<RtcEngineVideoCanvas>* RemoteViewList(EngineRemoteUser& user, int track) {
  // The pointer leads into the user passed in. Callers work on a copy of the record, so a change
  // made through it reaches the registry only with UpdateRemoteUser. Null for any other track.
  if (track == kRemoteVideoTrackCamera)
    return &user.camera_views;
  if (track == kRemoteVideoTrackScreen)
    return &user.screen_views;
  return nullptr;
}

void StoreRemoteViewConfig(EngineRemoteUser& user, int track, const RtcEngineVideoCanvas& config) {
  std::vector<RtcEngineVideoCanvas>* list = RemoteViewList(user, track);
  if (!list)
    return;
  // A null view stands for all views of the track. The entry itself is stored, so that
  // BindRemoteViews replays it as a detach of everything. If view V is set afterwards, the list is
  // {null, V}: the replay first clears the stream, then binds V.
  if (!config.displayView) {
    list->clear();
    list->push_back(config);
    return;
  }
  // Overwritten in place, so a view has one entry and keeps its turn in the replay. A config
  // marked toBeRemoved also lands here and stays as a mark until RemoveStaleRemoteViews.
  for (RtcEngineVideoCanvas& entry : *list) {
    if (SameView(entry, config)) {
      entry = config;
      return;
    }
  }
  list->push_back(config);
}

void RemoveStaleRemoteViews(EngineRemoteUser& user, int track) {
  std::vector<RtcEngineVideoCanvas>* list = RemoteViewList(user, track);
  if (!list)
    return;
  // These entries are one-time orders to detach. Left in the list after a replay, they would
  // detach again on the next subscription.
  std::erase_if(*list, [](const RtcEngineVideoCanvas& entry) { return !entry.displayView || entry.toBeRemoved; });
}

EngineRemoteVideo::EngineRemoteVideo(std::shared_ptr<EngineRemoteVideoHost> host) : host_(std::move(host)) {}

EngineRemoteVideo::~EngineRemoteVideo() = default;

// ---- Views -----------------------------------------------------------------------------

int EngineRemoteVideo::SetRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid, int track) {
  VELA_LOG(INFO) << "[API] SetRemoteViewConfig, uid:" << (uid ? uid : "<null>") << ", track:" << track
                 << ", displayView:" << config.displayView << ", mirror:" << config.mirrorMode
                 << ", renderMode:" << config.renderMode << ", rotation:" << config.rotation
                 << ", toBeRemoved:" << config.toBeRemoved << ", bgColor:" << config.backgroundColor;
  char params[2048];
  snprintf(params, sizeof(params), "view=0x%llx,enableGL=%s,remove=%s,track=%d",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(config.displayView)),
           BoolText(config.enableGL), BoolText(config.toBeRemoved), track);
  // Reported before the checks, so refused calls are counted too.
  host_->ReportApiEvent("SetRemoteViewConfig", uid, params);
  // A null uid names nobody: refused, where an empty one is posted and ends
  // in "no valid stream found!".
  if (!uid) {
    VELA_LOG(ERROR) << "SetRemoteViewConfig, null uid";
    return kRemoteVideoRefused;
  }
  auto remote = host_->RemoteManager();
  if (!remote) {
    VELA_LOG(ERROR) << "SetRemoteViewConfig, no remote user registry";
    return kRemoteVideoRefused;
  }
  // The task may run after this object is gone, so it holds a weak pointer and then does nothing.
  // The uid is copied into a string because the caller's buffer need not live that long.
  std::weak_ptr<EngineRemoteVideo> weak = weak_from_this();
  remote->Post(RTC_FROM_HERE_WITH_FUNCTION("SetRemoteViewConfig"),
               [weak, config, user = std::string(uid), track] {
                 if (auto self = weak.lock())
                   self->ApplyRemoteViewConfig(config, user, track);
               });
  // Means the change was queued. Whether a stream was found is decided in the task and shows in
  // the log alone.
  return kRemoteVideoOk;
}

void EngineRemoteVideo::ApplyRemoteViewConfig(const RtcEngineVideoCanvas& config, const std::string& uid,
                                              int track) {
  auto remote = host_->RemoteManager();
  if (!remote)
    return;
  EngineRemoteUser user = remote->GetRemoteUser(uid);
  // Stored before the subscription check, so a view set too early is not lost: BindRemoteViews
  // finds it in the record later.
  StoreRemoteViewConfig(user, track, config);
  remote->UpdateRemoteUser(uid, user);
  // A null view skips the check, so detaching everything goes ahead on an unsubscribed track too.
  // An unknown track keeps subscribed at true and is then refused in SetRemoteViewConfigInternal,
  // where no stream matches it.
  if (config.displayView) {
    bool subscribed = true;
    if (track == kRemoteVideoTrackCamera)
      subscribed = user.camera.IsAnySubscribed();
    else if (track == kRemoteVideoTrackScreen)
      subscribed = user.screen.subscribed;
    // The subscription path binds the stored view once the stream is
    // subscribed.
    if (!subscribed)
      return;
  }
  SetRemoteViewConfigInternal(config, uid, track);
}

std::shared_ptr<zuv::base::RemoteStream> EngineRemoteVideo::FindUserStream(const std::string& uid, int track,
                                                                          std::string* stream_id) {
  // Callers tell two failures apart by the id. It stays empty when the user has no stream of this
  // track; it is filled, with a null result, when the record names a stream that the host cannot
  // supply.
  stream_id->clear();
  auto remote = host_->RemoteManager();
  if (!remote || (track != kRemoteVideoTrackCamera && track != kRemoteVideoTrackScreen))
    return nullptr;
  const EngineRemoteUser user = remote->GetRemoteUser(uid);
  // The first stream of the wanted type wins; the search does not go on to another one when the
  // host has no object for it.
  for (const auto& [id, info] : user.streams) {
    if (info.video_type == track) {
      *stream_id = id;
      return host_->GetRemoteStream(id);
    }
  }
  return nullptr;
}

int EngineRemoteVideo::SetRemoteViewConfigInternal(const RtcEngineVideoCanvas& config, const std::string& uid,
                                                   int track) {
  VELA_LOG(INFO) << "SetRemoteViewConfigInternal, uid:" << uid << ", track:" << track
                 << ", displayView:" << config.displayView << ", mirror:" << config.mirrorMode
                 << ", renderMode:" << config.renderMode << ", toBeRemoved:" << config.toBeRemoved;
  std::string stream_id;
  std::shared_ptr<zuv::base::RemoteStream> stream = FindUserStream(uid, track, &stream_id);
  if (stream_id.empty()) {
    VELA_LOG(WARNING) << "no valid stream found!";
    return kRemoteVideoRefused;
  }
  if (!stream) {
    VELA_LOG(WARNING) << "no conference info!";
    return kRemoteVideoRefused;
  }
  // False covers two kinds of removal: a null view detaches all renderers of the stream, and a
  // view marked toBeRemoved detaches that one window. The registry update at the end makes the
  // same distinction.
  const bool binding = config.displayView && !config.toBeRemoved;
  if (binding) {
    std::lock_guard<std::mutex> lock(views_mutex_);
    for (const auto& [id, list] : views_) {
      for (const RtcEngineVideoCanvas& entry : list) {
        if (SameView(entry, config)) {
          // Allowed: the view then renders both streams.
          VELA_LOG(WARNING) << "displayview already be used by stream " << id;
          break;
        }
      }
    }
  }
  // The stream's render calls wait for the SDK thread: they run outside the
  // registry mutex. Only "sub-task-thread" binds, so the registry change
  // below still follows its stream change in order.
  if (config.displayView)
    stream->DetachVideoRenderer(WindowOf(config));
  else
    stream->DetachAllVideoRenderer();
  // The window has just been detached in the binding case too, so setting the same view again
  // starts with a fresh attach.
  if (binding) {
    const std::array<uint8_t, 3> color = ColorBytes(config.backgroundColor);
    const int mode = MapRenderMode(config.renderMode);
    // Frames may be arriving already: the window's first one is drawn in the
    // view's mode and colour. The calls after it keep the stream's view
    // settings as before.
    const zuv::base::WindowRenderSettings settings{
        .mirror = Mirrored(config), .render_mode = mode, .background_color = color};
    stream->AttachVideoRenderer(WindowOf(config), settings);
    stream->SetRenderMode(WindowOf(config), mode);
    stream->SetRenderRotation(config.displayView, config.rotation);
    stream->SetBackgroundColor(config.displayView, color.data());
  }
  {
    std::lock_guard<std::mutex> lock(views_mutex_);
    if (binding) {
      views_[stream_id].push_back(config);
    } else {
      // find() rather than operator[], so that a removal creates no entry for a stream that never
      // had a view. The emptied list stays under its id until EraseRemoteView, and HasViewEntry
      // still answers true for it.
      auto it = views_.find(stream_id);
      if (it != views_.end()) {
        if (config.displayView)
          it->second.remove_if([&](const RtcEngineVideoCanvas& entry) { return SameView(entry, config); });
        else
          it->second.clear();
      }
    }
  }
  VELA_LOG(INFO) << "SetRemoteViewConfigInternal success, uid:" << uid << ", track:" << track
                 << ", displayView:" << config.displayView << ", toBeRemoved:" << config.toBeRemoved;
  return kRemoteVideoOk;
}

void EngineRemoteVideo::BindRemoteViews(const EngineRemoteUser& user, int kind) {
  auto remote = host_->RemoteManager();
  if (!remote)
    return;
  // Record writes belong to "sub-task-thread".
  if (!remote->IsCurrent()) {
    // Called from another thread, the method posts itself with its own copy of the user. On the
    // second run IsCurrent() holds and the work goes on below.
    std::weak_ptr<EngineRemoteVideo> weak = weak_from_this();
    remote->Post(RTC_FROM_HERE_WITH_FUNCTION("BindRemoteViews"), [weak, user, kind] {
      if (auto self = weak.lock())
        self->BindRemoteViews(user, kind);
    });
    return;
  }
  // RemoteViewList needs a user it may modify, and the parameter is const.
  EngineRemoteUser copy = user;
  const std::vector<RtcEngineVideoCanvas>* views = RemoteViewList(copy, kind);
  if (!views)
    return;
  // Replayed in stored order. Results are ignored, so one refused view does not keep the others
  // from being bound.
  for (const RtcEngineVideoCanvas& view : *views)
    SetRemoteViewConfigInternal(view, user.uid, kind);
  // A fresh copy: the binding above may have run while the record changed.
  EngineRemoteUser fresh = remote->GetRemoteUser(user.uid);
  // Ordinary views stay in the record, so the next subscription binds them again.
  RemoveStaleRemoteViews(fresh, kind);
  remote->UpdateRemoteUser(user.uid, fresh);
  // Covers a stream subscribed after the frame observer was set. Streams subscribed earlier are
  // picked up by the task in SetFrameObserver.
  if (taps_.HasObserver()) {
    std::string stream_id;
    auto stream = FindUserStream(user.uid, kind, &stream_id);
    taps_.Attach(stream_id, stream, user.uid, kind);
  }
}

void EngineRemoteVideo::SetFrameObserver(RemoteVideoFrameObserver* observer) {
  // The observer changes at once, on the caller's thread and even without a registry; the taps
  // follow later in the task.
  taps_.SetObserver(observer);
  auto remote = host_->RemoteManager();
  if (!remote)
    return;
  // Taps are added and removed on "sub-task-thread", never on a delivering
  // thread (a stream's sink calls wait for the stream's own thread).
  std::weak_ptr<EngineRemoteVideo> weak = weak_from_this();
  remote->Post(RTC_FROM_HERE_WITH_FUNCTION("SetFrameObserver"), [weak, attach = observer != nullptr] {
    auto self = weak.lock();
    auto registry = self ? self->host_->RemoteManager() : nullptr;
    if (!registry)
      return;
    // attach is the state at the time of posting, HasObserver() the state now. When an observer is
    // set and removed in quick succession, the first task already finds none and clears instead of
    // adding taps for nobody.
    if (!attach || !self->taps_.HasObserver()) {
      self->taps_.Clear();
      return;
    }
    for (const std::string& uid : registry->GetOnlineRemoteUsers()) {
      const EngineRemoteUser user = registry->GetRemoteUser(uid);
      // Indexed below with track - 1, so the order must match the track constants: camera 1, then
      // screen 2. Another track in the loop needs another element here.
      const bool subscribed[] = {user.camera.IsAnySubscribed(), user.screen.subscribed};
      for (int track : {kRemoteVideoTrackCamera, kRemoteVideoTrackScreen}) {
        if (!subscribed[track - 1])
          continue;
        std::string stream_id;
        auto stream = self->FindUserStream(uid, track, &stream_id);
        self->taps_.Attach(stream_id, stream, uid, track);
      }
    }
    self->taps_.AttachLocalStreams();
  });
}

int EngineRemoteVideo::UpdateRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid, int track) {
  // Unlike SetRemoteViewConfig, a null view has no meaning here: the call changes the settings of
  // one view that is already bound.
  if (!config.displayView) {
    VELA_LOG(ERROR) << "Invalid displayView!";
    return kRemoteVideoRefused;
  }
  if (!uid) {
    VELA_LOG(ERROR) << "UpdateViewConfig, null uid";
    return kRemoteVideoRefused;
  }
  auto remote = host_->RemoteManager();
  if (!remote) {
    VELA_LOG(ERROR) << "UpdateViewConfig, no remote user registry";
    return kRemoteVideoRefused;
  }
  std::weak_ptr<EngineRemoteVideo> weak = weak_from_this();
  remote->Post(RTC_FROM_HERE_WITH_FUNCTION("UpdateViewConfig"), [weak, config, user = std::string(uid), track] {
    if (auto self = weak.lock())
      self->ApplyUpdatedRemoteView(config, user, track);
  });
  return kRemoteVideoOk;
}

void EngineRemoteVideo::ApplyUpdatedRemoteView(const RtcEngineVideoCanvas& config, const std::string& uid,
                                               int track) {
  {
    std::lock_guard<std::mutex> lock(views_mutex_);
    // Points into a list of views_, so it may be used only while the lock is held. The search goes
    // by view through the lists of all streams and does not look at uid.
    RtcEngineVideoCanvas* match = nullptr;
    for (auto& [id, list] : views_) {
      for (RtcEngineVideoCanvas& entry : list) {
        if (SameView(entry, config)) {
          match = &entry;
          break;
        }
      }
      if (match)
        break;
    }
    // Nothing else is touched in this case: the user's stored entry keeps its old settings as
    // well.
    if (!match) {
      VELA_LOG(WARNING) << "no matched displayView found!";
      return;
    }
    *match = config;
  }
  // The user's stored entry of that view takes the new settings too, so the
  // next subscription re-applies them; its view and removal mark stay.
  if (auto remote = host_->RemoteManager()) {
    // A copy of the record, which is why the changed entry is written back with UpdateRemoteUser.
    EngineRemoteUser user = remote->GetRemoteUser(uid);
    if (std::vector<RtcEngineVideoCanvas>* list = RemoteViewList(user, track)) {
      for (RtcEngineVideoCanvas& entry : *list) {
        if (!SameView(entry, config))
          continue;
        // Taking the mark from config could cancel a removal that still waits for the next replay,
        // or order one that nobody set through SetRemoteViewConfig.
        const bool to_be_removed = entry.toBeRemoved;
        entry = config;
        entry.toBeRemoved = to_be_removed;
        remote->UpdateRemoteUser(uid, user);
        break;
      }
    }
  }
  std::string stream_id;
  std::shared_ptr<zuv::base::RemoteStream> stream = FindUserStream(uid, track, &stream_id);
  if (stream_id.empty()) {
    VELA_LOG(WARNING) << "no valid stream found!";
    return;
  }
  if (!stream) {
    VELA_LOG(WARNING) << "no conference info!";
    return;
  }
  const std::array<uint8_t, 3> color = ColorBytes(config.backgroundColor);
  // The renderer stays attached and just takes the new settings. The mirror has its own call here,
  // whereas binding passes it along with the attach.
  stream->SetRenderMirror(config.displayView, Mirrored(config));
  stream->SetRenderMode(config.displayView, MapRenderMode(config.renderMode));
  stream->SetRenderRotation(config.displayView, config.rotation);
  stream->SetBackgroundColor(config.displayView, color.data());
}

void EngineRemoteVideo::EraseRemoteView(const std::string& stream_id) {
  {
    // The lock ends before the tap is detached, so the registry mutex is not held during that
    // call. Renderers of the stream are not detached here; this only forgets the record of them.
    std::lock_guard<std::mutex> lock(views_mutex_);
    views_.erase(stream_id);
  }
  taps_.Detach(stream_id);
}

std::list<RtcEngineVideoCanvas> EngineRemoteVideo::BoundViews(const std::string& stream_id) const {
  // A copy, so the caller can walk it while "sub-task-thread" changes the registry. An unknown
  // stream gives an empty list.
  std::lock_guard<std::mutex> lock(views_mutex_);
  auto it = views_.find(stream_id);
  return it == views_.end() ? std::list<RtcEngineVideoCanvas>() : it->second;
}

bool EngineRemoteVideo::HasViewEntry(const std::string& stream_id) const {
  std::lock_guard<std::mutex> lock(views_mutex_);
  // Tells whether the stream has a record, not whether a view is bound: after its last view is
  // removed this is still true while BoundViews is empty.
  return views_.count(stream_id) != 0;
}

// ---- Transforms and sinks ---------------------------------------------------------------

int EngineRemoteVideo::SetRemoteViewTransform(const RtcEngineVideoCanvas& config, const char* uid) {
  VELA_LOG(INFO) << "SetViewTransform, uid:" << (uid ? uid : "<null>") << ", displayView:" << config.displayView;
  if (!config.displayView) {
    VELA_LOG(ERROR) << "SetViewTransform failed, nullptr view";
    return kRemoteVideoRefused;
  }
  // A null uid names nobody: refused.
  if (!uid) {
    VELA_LOG(ERROR) << "SetViewTransform no valid user found!";
    return kRemoteVideoRefused;
  }
  std::string stream_id;
  // Looks at the screen track only; a user with just a camera stream ends in "no valid user
  // found!". The work is done on the calling thread and not posted, so the return value is the
  // real outcome.
  std::shared_ptr<zuv::base::RemoteStream> stream = FindUserStream(uid, kRemoteVideoTrackScreen, &stream_id);
  if (stream_id.empty()) {
    VELA_LOG(ERROR) << "SetViewTransform no valid user found!";
    return kRemoteVideoRefused;
  }
  if (!stream) {
    VELA_LOG(ERROR) << "SetViewTransform no stream found!";
    return kRemoteVideoRefused;
  }
  // A canvas has no scale or offsets: scale 1, no offset, centred.
  stream->SetTransform(config.displayView, 1.0f, 0.0f, 0.0f, 0.5f, 0.5f);
  return kRemoteVideoOk;
}

int EngineRemoteVideo::AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, int track) {
  return ChangeRemoteVideoSink(sink, uid, track, true);
}

int EngineRemoteVideo::RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, int track) {
  return ChangeRemoteVideoSink(sink, uid, track, false);
}

// A missing user or stream refuses an add; a removal then has nothing to
// remove and succeeds after a warning.
int EngineRemoteVideo::ChangeRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, int track, bool add) {
  const char* name = add ? "AddRemoteVideoSink" : "RemoveRemoteVideoSink";
  VELA_LOG(INFO) << name << ", uid:" << (uid ? uid : "<null>") << ", track:" << track
                 << ", sink:" << static_cast<const void*>(sink);
  if (!sink || (track != kRemoteVideoTrackCamera && track != kRemoteVideoTrackScreen))
    return kRemoteVideoRefused;
  // A null uid names nobody: refused.
  if (!uid)
    return kRemoteVideoRefused;
  // The stream is handed this adapter and not the application's sink. A sink without one is
  // refused for a removal as well as for an add.
  zuv::base::FrameCallbackSink* impl = sink->GetSinkImpl();
  if (!impl) {
    VELA_LOG(ERROR) << name << ", sink without adapter";
    return kRemoteVideoRefused;
  }
  std::string stream_id;
  std::shared_ptr<zuv::base::RemoteStream> stream = FindUserStream(uid, track, &stream_id);
  // The id is tested first because a missing id comes with a null stream too, and the log would
  // otherwise name the wrong cause. Null means that both were found.
  const char* missing = stream_id.empty() ? "no valid user found!" : !stream ? "no conference info!" : nullptr;
  if (missing) {
    // For a user who has already left, adding returns kRemoteVideoRefused, while removing logs the
    // same text as a warning and returns kRemoteVideoOk. Cleanup code may thus remove its sink
    // late without handling an error.
    if (add) {
      VELA_LOG(ERROR) << missing;
      return kRemoteVideoRefused;
    }
    VELA_LOG(WARNING) << missing;
    return kRemoteVideoOk;
  }
  if (add)
    stream->AddVideoSink(impl);
  else
    stream->RemoveVideoSink(impl);
  VELA_LOG(INFO) << name << " success!";
  return kRemoteVideoOk;
}

}  // namespace vela::rtc
