// The engine as the host of its publish, subscribe and audio features, and
// the factory that installs them.
#include <utility>

#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/conference/client/conference_room_info.h"
#include "src/engine/engine_impl.h"
#include "src/publish/engine_publish_subscribe_impl.h"
#include "src/publish/engine_remote_manager.h"

namespace vela::rtc {

// Holds the engine weakly: tasks of the features that outlive the engine
// find nothing and do nothing.
class EnginePublishHostImpl : public EnginePublishHost {
 public:
  // Takes a reference but keeps only what weak_self() returns, so the host never extends the
  // engine's life between calls.
  explicit EnginePublishHostImpl(RtcEngineImpl& engine) : engine_(engine.weak_self()) {}

  // Like the other methods that need the engine, this one turns the weak pointer into a strong one
  // for the length of the call. The engine cannot be destroyed halfway through, but if its owner
  // lets go meanwhile, the last reference is dropped here, on the calling thread.
  bool IsInCall() override {
    auto engine = engine_.lock();
    return engine && engine->IsInCall();
  }
  std::string ChannelId() override {
    auto engine = engine_.lock();
    if (!engine)
      return std::string();
    // The return value is copied before the guard is released, so the caller gets a string that
    // later channel changes do not touch.
    std::lock_guard<std::mutex> lock(engine->session_mutex_);
    return engine->channel_id_;
  }
  std::string LocalUserId() override {
    auto engine = engine_.lock();
    return engine ? engine->user_id() : std::string();
  }
  std::shared_ptr<EventDispatcher> Dispatcher() override {
    auto engine = engine_.lock();
    return engine ? engine->dispatcher() : nullptr;
  }
  // Null has two meanings for callers of the component getters: the engine is gone, or it holds no
  // such component at the moment. Callers must check every time and not assume that an earlier
  // result still holds.
  std::shared_ptr<EngineRemoteManager> RemoteManager() override {
    auto engine = engine_.lock();
    return engine ? engine->remote_manager() : nullptr;
  }
  std::shared_ptr<EngineConferenceClient> ConferenceClient() override {
    auto engine = engine_.lock();
    return engine ? engine->conference_client() : nullptr;
  }
  std::shared_ptr<EnginePrivateInterface> PrivateInterface() override {
    auto engine = engine_.lock();
    return engine ? engine->Load(engine->private_interface_) : nullptr;
  }
  std::shared_ptr<EngineAudioGroupComponent> AudioGroup() override {
    auto engine = engine_.lock();
    return engine ? engine->Load(engine->audio_group_) : nullptr;
  }
  std::shared_ptr<EngineVideoFeatures> VideoFeatures() override {
    auto engine = engine_.lock();
    return engine ? engine->Load(engine->video_) : nullptr;
  }
  std::shared_ptr<EngineAudioDeviceManager> AudioDeviceManager() override {
    auto engine = engine_.lock();
    return engine ? engine->Load(engine->audio_device_manager_) : nullptr;
  }
  std::shared_ptr<zuv::base::ZuvFactory> ZuvFactory() override {
    auto engine = engine_.lock();
    return engine ? engine->GetZuvFactory() : nullptr;
  }
  void ReportApiEvent(const std::string& name, const char* remote_user_id, const char* params) override {
    auto engine = engine_.lock();
    // A missing engine and missing statistics end the same way: the event is dropped without an
    // error.
    auto stats = engine ? engine->Load(engine->engine_stats_) : nullptr;
    if (stats)
      stats->ReportApiEvent(name, remote_user_id, params);
  }
  void SetStreamState(int state, int kind, const EngineRemoteUser& user) override {
    auto engine = engine_.lock();
    auto stats = engine ? engine->Load(engine->engine_stats_) : nullptr;
    // Only the uid of the record goes on to the statistics; the rest of the user is not used.
    if (stats)
      stats->SetStreamState(state, kind, user.uid);
  }
  void NotifyOccurError(const ::rtc::Location& from, int code, const std::string& message) override {
    if (auto engine = engine_.lock())
      engine->NotifyOccurError(from, code, message);
  }
  void NotifyOccurErrorDetail(const ::rtc::Location& from, int code, const std::string& user_id,
                              const std::string& message) override {
    // Code, user and message are packed into one description object, whose constructor takes the
    // user first and the code last.
    if (auto engine = engine_.lock())
      engine->NotifyOccurErrorDetail(from, std::make_shared<RtcEngineErrorDescriptionImpl>(user_id, message, code));
  }
  void SubscribeSubtitle(bool sub) override {
    auto engine = engine_.lock();
    auto subtitles = engine ? engine->Load(engine->subtitle_manager_) : nullptr;
    if (subtitles)
      subtitles->SubscribeSubtitle(sub);
  }
  std::shared_ptr<zuv::conference::RemoteStream> GetRemoteStream(const std::string& stream_id) override {
    auto engine = engine_.lock();
    return engine ? engine->GetRemoteStream(stream_id) : nullptr;
  }
  // The engine refers to the mixed stream weakly, so this returns null once its owner has released
  // it, even while the engine lives on. The caller's strong pointer then keeps the stream alive.
  std::shared_ptr<zuv::conference::RemoteStream> CommonMixedStream() override {
    auto engine = engine_.lock();
    if (!engine)
      return nullptr;
    std::lock_guard<std::mutex> lock(engine->mixed_stream_mutex_);
    return engine->mixed_stream_.lock();
  }
  // Returns a snapshot of strong pointers: the streams stay alive while the caller walks the list,
  // but streams added or removed later do not show up in it.
  std::vector<std::shared_ptr<zuv::conference::RemoteStream>> RemoteStreams() override {
    std::vector<std::shared_ptr<zuv::conference::RemoteStream>> out;
    auto engine = engine_.lock();
    if (!engine)
      return out;
    // The engine's lock, then the list's own.
    std::lock_guard<std::recursive_mutex> lock(engine->conference_info_mutex_);
    // Without conference info the result is an empty list, the same as for an engine that is gone.
    if (!engine->conference_info_)
      return out;
    for (const auto& entry : engine->conference_info_->Streams()) {
      // The list holds a more general stream type; entries that are not remote streams, and null
      // ones, fail the cast and are left out.
      auto stream = std::dynamic_pointer_cast<zuv::conference::RemoteStream>(entry);
      if (stream)
        out.push_back(std::move(stream));
    }
    return out;
  }
  // The views of remote users belong to the video features; until they bind
  // views themselves there is nothing to bind here.
  void BindRemoteViews(const EngineRemoteUser& user, int kind) override {
    auto engine = engine_.lock();
    if (auto video = engine ? engine->Load(engine->video_) : nullptr)
      video->BindRemoteViews(user, kind);
  }
  // Asks the static RtcEngine method, so it does not depend on this host's engine being alive. On
  // false, *path keeps its old value.
  bool GetLogDirPath(std::string* path) override {
    char buffer[4096] = {0};
    // Success is exactly 1; an empty path counts as failure too, so a true result means a
    // non-empty path.
    if (RtcEngine::GetLogDirPath(buffer, sizeof(buffer)) != 1 || buffer[0] == '\0')
      return false;
    *path = buffer;
    return true;
  }
  void EnableVideoDump(bool enable) override {
    auto engine = engine_.lock();
    if (engine)
      engine->EnableVideoDump(enable);
  }

 private:
  // Never reassigned after construction, so several threads can call lock() on it without a mutex
  // here.
  const std::weak_ptr<RtcEngineImpl> engine_;
};

// The feature gets the host as a shared pointer and the host points back weakly, so an engine that
// owns the feature forms no ownership cycle through the host.
std::shared_ptr<EnginePublishSubscribe> MakeEnginePublishSubscribe(RtcEngineImpl& engine) {
  return EnginePublishSubscribeImpl::Create(std::make_shared<EnginePublishHostImpl>(engine));
}

}  // namespace vela::rtc
