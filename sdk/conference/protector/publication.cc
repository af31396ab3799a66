/*
 * Gives the application control of one published stream by forwarding requests to a conference
 * client that it holds weakly. Public methods move to the SDK thread with a blocking invoke, where
 * the client, the ended flag and the observer list are used. Requests with callbacks share one
 * path that reports failure once the client is gone or the publication has stopped; the tuning
 * setters have no callbacks and do nothing without a client. In the other direction, mute events
 * are filtered by session id and posted to each observer on the application queue.
 */
#include "sdk/conference/protector/publication.h"

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::conference {

namespace {

using zuv::base::SdkThread;

// Macros ignore namespaces, so this one stays usable to the end of the file. The location holds
// the function name and a fixed path text, with no line number.
#define PUBLICATION_FROM_HERE(function) \
  ::rtc::Location(function, "talk/zuv/sdk/conference/conference_publication_impl")

}  // namespace

// For a stream with one session for both kinds. The flags become per-kind session ids, with an
// empty string for a missing kind: session "s1" with audio only gives audio id "s1" and video id
// "". As the constructor checks its thread, both factories must be called on the SDK thread.
std::shared_ptr<ConferencePublicationImpl> ConferencePublicationImpl::Create(
    std::weak_ptr<ConferenceObjectClient> client,
    const std::string& session_id,
    const std::string& stream_id,
    const ConfigSlot& config_slot,
    bool has_audio,
    bool has_video) {
  std::shared_ptr<ConferencePublicationImpl> publication(new ConferencePublicationImpl(
      std::move(client), session_id, stream_id, has_audio ? session_id : std::string(),
      has_video ? session_id : std::string(), config_slot));
  publication->self_ = publication;
  return publication;
}

std::shared_ptr<ConferencePublicationImpl> ConferencePublicationImpl::Create(
    std::weak_ptr<ConferenceObjectClient> client,
    const std::string& audio_session_id,
    const std::string& video_session_id,
    const std::string& stream_id,
    const ConfigSlot& config_slot) {
  // With separate audio and video sessions the stream id doubles as the session id, so client
  // requests, log lines and the mute filter all use the stream id.
  std::shared_ptr<ConferencePublicationImpl> publication(new ConferencePublicationImpl(
      std::move(client), stream_id, stream_id, audio_session_id, video_session_id, config_slot));
  publication->self_ = publication;
  return publication;
}

// Reads the slot's present value into mvx_config_ and keeps the slot as well, so assigning a new
// value to the slot later does not alter mvx_config_. A null slot gives a null config.
ConferencePublicationImpl::ConferencePublicationImpl(std::weak_ptr<ConferenceObjectClient> client,
                                                     const std::string& session_id,
                                                     const std::string& stream_id,
                                                     const std::string& audio_session_id,
                                                     const std::string& video_session_id,
                                                     const ConfigSlot& config_slot)
    : client_(std::move(client)),
      session_id_(session_id),
      stream_id_(stream_id),
      audio_session_id_(audio_session_id),
      video_session_id_(video_session_id),
      mvx_config_(config_slot ? *config_slot : nullptr),
      mvx_config_slot_(config_slot) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "ConferencePublicationImpl::ctor";
}

ConferencePublicationImpl::~ConferencePublicationImpl() {
  VELA_LOG_T(INFO) << "ConferencePublicationImpl::~ConferencePublicationImpl, session id:"
                   << session_id_;
  // No strong reference can be taken any more, so the lambda uses the raw this pointer. That
  // depends on Invoke finishing the task before the destructor goes on to destroy the members.
  SdkThread::Invoke(
      PUBLICATION_FROM_HERE("~ConferencePublicationImpl"),
      [this] {
        if (std::shared_ptr<ConferenceObjectClient> client = client_.lock()) {
          // Already expired: the client drops it with the other expired entries.
          client->RemoveStreamObserver(std::weak_ptr<ConferenceStreamObserver>(self_));
        }
        observers_.clear();
      },
      true);
}

// Common path for requests that report back. It wraps both callbacks with a log label, moves to
// the SDK thread and ends in one of three ways. If the publication is gone, neither callback is
// used; if the client is gone or Stop has run, the failure callback gets "Session ended.";
// otherwise call receives the live client and both wrapped callbacks, and answering is left to it.
void ConferencePublicationImpl::CallClient(const char* operation,
                                           SuccessCallback on_success,
                                           FailureCallback on_failure,
                                           const ClientCall& call) {
  const std::string name = std::string("ConferencePublication::") + operation;
  SuccessCallback success =
      WrapLoggedCallback(name + "->OnSuccess, session id:" + session_id_, std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback(name + "->OnFailure, session id:" + session_id_, std::move(on_failure));
  std::weak_ptr<ConferencePublicationImpl> weak_self = self_;
  SdkThread::Invoke(PUBLICATION_FROM_HERE(operation), [&] {
    std::shared_ptr<ConferencePublicationImpl> self = weak_self.lock();
    if (!self) return;
    std::shared_ptr<ConferenceObjectClient> client = client_.lock();
    if (!client || ended_) {
      failure(MakeException(kSessionEndedType, "Session ended."));
      return;
    }
    call(*client, std::move(success), std::move(failure));
  });
}

void ConferencePublicationImpl::SetAudioStreamRole(int32_t role,
                                                   SuccessCallback on_success,
                                                   FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferencePublication:SetAudioStreamRole, session id:" + session_id_, this);
  CallClient("SetAudioStreamRole", std::move(on_success), std::move(on_failure),
             [&](ConferenceObjectClient& client, SuccessCallback success,
                 FailureCallback failure) {
               client.SetAudioStreamRole(session_id_, role, std::move(success), std::move(failure));
             });
}

void ConferencePublicationImpl::Mute(TrackKind kind,
                                     SuccessCallback on_success,
                                     FailureCallback on_failure) {
  // Uses default request options; tracing and the session check happen in the four-argument
  // overload, so nothing is traced twice.
  Mute(kind, on_success, on_failure, SignalingRequestOptions());
}

void ConferencePublicationImpl::Unmute(TrackKind kind,
                                       SuccessCallback on_success,
                                       FailureCallback on_failure) {
  Unmute(kind, on_success, on_failure, SignalingRequestOptions());
}

void ConferencePublicationImpl::Mute(TrackKind kind,
                                     SuccessCallback on_success,
                                     FailureCallback on_failure,
                                     const SignalingRequestOptions& options) {
  VELA_CONF_TRACE("ConferencePublication::Mute, session id:" + session_id_, this);
  CallClient("Mute", std::move(on_success), std::move(on_failure),
             [&](ConferenceObjectClient& client, SuccessCallback success,
                 FailureCallback failure) {
               client.Mute(session_id_, kind, std::move(success), std::move(failure), options);
             });
}

void ConferencePublicationImpl::Unmute(TrackKind kind,
                                       SuccessCallback on_success,
                                       FailureCallback on_failure,
                                       const SignalingRequestOptions& options) {
  VELA_CONF_TRACE("ConferencePublication::Unmute, session id:" + session_id_, this);
  CallClient("Unmute", std::move(on_success), std::move(on_failure),
             [&](ConferenceObjectClient& client, SuccessCallback success,
                 FailureCallback failure) {
               client.Unmute(session_id_, kind, std::move(success), std::move(failure), options);
             });
}

void ConferencePublicationImpl::Republish(TrackKind kind,
                                          SuccessCallback on_success,
                                          FailureCallback on_failure,
                                          const SignalingRequestOptions& options) {
  VELA_CONF_TRACE("ConferencePublication::Republish, session id:" + session_id_, this);
  CallClient("Republish", std::move(on_success), std::move(on_failure),
             [&](ConferenceObjectClient& client, SuccessCallback success,
                 FailureCallback failure) {
               // The kind is checked after CallClient's own test, so a stopped publication answers
               // "Session ended." even for audio. On a live one, a kind other than video fails
               // here and the client is not asked.
               if (kind != TrackKind::kVideo) {
                 failure(MakeException(kSessionEndedType,
                                       "Only support republish video currently"));
                 return;
               }
               client.RePublish(session_id_, kind, std::move(success), std::move(failure), options);
             });
}

void ConferencePublicationImpl::Stop() {
  VELA_CONF_TRACE("ConferencePublication::Stop, session id:" + session_id_, this);
  std::weak_ptr<ConferencePublicationImpl> weak_self = self_;
  SdkThread::Invoke(PUBLICATION_FROM_HERE("Stop"), [&] {
    std::shared_ptr<ConferencePublicationImpl> self = weak_self.lock();
    if (!self) return;
    std::shared_ptr<ConferenceObjectClient> client = client_.lock();
    // Makes a second Stop do nothing, so the end is announced once. With no client left the method
    // also returns here, without setting the flag or telling observers.
    if (!client || ended_) return;
    // No callbacks are passed, so the outcome of the request is not reported, and the end is
    // announced without waiting for it.
    client->UnPublish(session_id_, nullptr, nullptr);
    // From here on requests with callbacks fail, mute events and bitrate changes are dropped, and
    // AddObserver no longer registers with the client.
    ended_ = true;
    // The track kind is only a filler, since the ended branch does not read it.
    NotifyObservers(Event::kEnded, TrackKind::kAudio, PUBLICATION_FROM_HERE("Stop"));
  });
}

void ConferencePublicationImpl::AddObserver(std::weak_ptr<ConferencePublicationObserver> observer) {
  VELA_CONF_TRACE("ConferencePublication::AddObserver, session id:" + session_id_, this);
  std::weak_ptr<ConferencePublicationImpl> weak_self = self_;
  SdkThread::Invoke(PUBLICATION_FROM_HERE("AddObserver"), [&] {
    std::shared_ptr<ConferencePublicationImpl> self = weak_self.lock();
    if (!self) return;
    bool present = std::any_of(observers_.begin(), observers_.end(),
                               [&](const auto& entry) { return SameLiveObject(entry, observer); });
    if (!present) observers_.push_back(observer);
    std::shared_ptr<ConferenceObjectClient> client = client_.lock();
    if (client && !ended_) {
      // Registers the publication itself, not the application's observer, so that the client can
      // report mute changes through OnStreamMuteOrUnmute. The observer above is stored even when
      // this step is skipped.
      client->AddStreamObserver(std::static_pointer_cast<ConferenceStreamObserver>(self));
    }
  });
}

void ConferencePublicationImpl::RemoveObserver(
    std::weak_ptr<ConferencePublicationObserver> observer) {
  VELA_CONF_TRACE("ConferencePublication::RemoveObserver, session id:" + session_id_, this);
  std::weak_ptr<ConferencePublicationImpl> weak_self = self_;
  SdkThread::Invoke(PUBLICATION_FROM_HERE("RemoveObserver"), [&] {
    std::shared_ptr<ConferencePublicationImpl> self = weak_self.lock();
    if (!self) return;
    // Only the application's entry goes. The publication does not withdraw from the client until
    // its destructor runs, and with an empty list a mute event posts nothing.
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [&](const auto& entry) { return SameLiveObject(entry, observer); }),
                     observers_.end());
  });
}

void ConferencePublicationImpl::SetSwitchNetworkSmartlyEnable(bool enable) {
  std::weak_ptr<ConferencePublicationImpl> weak_self = self_;
  SdkThread::Invoke(
      PUBLICATION_FROM_HERE("SetSwitchNetworkSmartlyEnable"),
      [&] {
        std::shared_ptr<ConferencePublicationImpl> self = weak_self.lock();
        std::shared_ptr<ConferenceObjectClient> client = client_.lock();
        if (self && client) client->SetSwitchNetworkSmartlyEnable(session_id_, enable);
      },
      true);
}

void ConferencePublicationImpl::SetNetowrkDualChannelEnable(bool enable) {
  std::weak_ptr<ConferencePublicationImpl> weak_self = self_;
  SdkThread::Invoke(
      PUBLICATION_FROM_HERE("SetNetowrkDualChannelEnable"),
      [&] {
        std::shared_ptr<ConferencePublicationImpl> self = weak_self.lock();
        std::shared_ptr<ConferenceObjectClient> client = client_.lock();
        if (self && client) client->SetNetowrkDualChannelEnable(session_id_, enable);
      },
      true);
}

void ConferencePublicationImpl::SetVideoRuntimeMaxBitrate(const int32_t* bitrates, int32_t count) {
  // A null array or a negative count carries no values.
  if (bitrates == nullptr || count < 0) count = 0;
  // The values 300 and 600 are logged as "[300,600,]", and no values as "[]".
  std::string text = "[";
  for (int32_t i = 0; i < count; ++i) text += std::to_string(bitrates[i]) + ",";
  text += "]";
  VELA_LOG_T(INFO) << "ConferencePublicationImpl::SetVideoRuntimeMaxBitrate, session id:"
                   << session_id_ << " bitrate:" << text;
  std::weak_ptr<ConferencePublicationImpl> weak_self = self_;
  SdkThread::Invoke(
      PUBLICATION_FROM_HERE("SetVideoRuntimeMaxBitrate"),
      [&] {
        std::shared_ptr<ConferencePublicationImpl> self = weak_self.lock();
        std::shared_ptr<ConferenceObjectClient> client = client_.lock();
        // The array is passed on without a copy, so it has to last until Invoke returns. With no
        // values the client is still called, with a count of 0.
        if (self && client && !ended_) client->SetVideoRuntimeMaxBitrate(session_id_, bitrates, count);
      },
      true);
}

void ConferencePublicationImpl::OnStreamMuteOrUnmute(const std::string& stream_id,
                                                     TrackKind kind,
                                                     bool muted) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The argument is compared with session_id_, not stream_id_. For a publication with session "s1"
  // and stream "t1", an event for "s1" passes and one for "t1" is ignored.
  if (ended_ || stream_id != session_id_) return;
  NotifyObservers(muted ? Event::kMute : Event::kUnmute, kind,
                  PUBLICATION_FROM_HERE("OnStreamMuteOrUnmute"));
}

void ConferencePublicationImpl::NotifyObservers(Event event,
                                                TrackKind kind,
                                                const rtc::Location& location) {
  // Both callers are on the SDK thread, which owns the list. Working from a copy keeps the loop
  // valid if the list changes while tasks are being posted.
  const std::vector<std::weak_ptr<ConferencePublicationObserver>> observers = observers_;
  const void* context = this;
  for (const auto& entry : observers) {
    // Each task carries its own copy of the session id and the weak entry, since the publication
    // may be gone when it runs; the raw address is only handed to the trace.
    SdkThread::Post2App(location.ToString(), [entry, event, kind, id = session_id_, context]() {
      if (event == Event::kEnded) {
        // The trace comes before the lock, so an end is traced even for an observer that has gone.
        // The mute and unmute branches lock first and leave no trace in that case.
        TraceScope trace(__FILE__, __LINE__, "Call App::Publication::OnEnded, session id:" + id,
                         context);
        if (auto observer = entry.lock()) observer->OnEnded();
        return;
      }
      auto observer = entry.lock();
      if (!observer) return;
      if (event == Event::kMute) {
        TraceScope trace(__FILE__, __LINE__, "Call App::Publication::OnMute, session id:" + id,
                         context);
        observer->OnMute(kind);
      } else {
        TraceScope trace(__FILE__, __LINE__, "Call App::Publication::OnUnmute, session id:" + id,
                         context);
        observer->OnUnmute(kind);
      }
    });
  }
}

}  // namespace zuv::conference
