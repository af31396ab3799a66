/*
 * Carries each operation on one subscribed stream to the SDK thread and, with the session id, on
 * to a client held weakly. The async_operations_ flag, fixed at construction, decides whether
 * ApplyOptions, the super resolution setting, Stop and destruction block the caller or post their
 * work; the other operations block in both modes. ended_ is the shared gate: once it is set, mute,
 * option and stop requests fail with "Session ended." and server events are dropped.
 * NotifyObservers turns state changes into tasks on the application queue, one for each observer.
 */
#include "sdk/conference/protector/subscription.h"

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::conference {

namespace {

using zuv::base::SdkThread;

// The function name is passed as text, so a location built inside a lambda still carries the name
// of the operation it belongs to.
#define SUBSCRIPTION_FROM_HERE(function) \
  ::rtc::Location(function, "talk/zuv/sdk/conference/conference_subscription_impl")

// Builds a new exception each time because the failure callback takes ownership. It answers both
// for an ended subscription and for a client that is gone, so the caller cannot tell the two
// apart.
std::unique_ptr<Exception> SessionEnded() {
  return MakeException(kSessionEndedType, "Session ended.");
}

}  // namespace

// Returns null when the client is already gone. Must run on the SDK thread, which the constructor
// checks fatally.
std::shared_ptr<ConferenceSubscriptionImpl> ConferenceSubscriptionImpl::Create(
    std::weak_ptr<ConferenceObjectClient> client,
    const std::string& session_id,
    const std::string& stream_id,
    bool async_operations) {
  // Locked before the weak pointer is moved into the constructor, and held to the end so the
  // client cannot disappear between construction and registration.
  std::shared_ptr<ConferenceObjectClient> strong_client = client.lock();
  if (!strong_client) return nullptr;
  std::shared_ptr<ConferenceSubscriptionImpl> subscription(
      new ConferenceSubscriptionImpl(std::move(client), session_id, stream_id, async_operations));
  // Must precede the registration: from then on the client can deliver events, and a removal event
  // runs Stop, which locks self_. The reference is weak, so the object does not keep itself alive.
  subscription->self_ = subscription;
  strong_client->AddStreamObserver(std::static_pointer_cast<ConferenceStreamObserver>(subscription));
  return subscription;
}

ConferenceSubscriptionImpl::ConferenceSubscriptionImpl(std::weak_ptr<ConferenceObjectClient> client,
                                                       const std::string& session_id,
                                                       const std::string& stream_id,
                                                       bool async_operations)
    : client_(std::move(client)),
      session_id_(session_id),
      stream_id_(stream_id),
      async_operations_(async_operations) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceSubscriptionImpl::ctor, session id:" + session_id_, this);
}

// Unsubscribes unless Stop has already done so, then drops the registration with the client. No
// callbacks are passed, as nobody is left to receive an answer.
ConferenceSubscriptionImpl::~ConferenceSubscriptionImpl() {
  VELA_CONF_TRACE("ConferenceSubscriptionImpl::dtor, session id:" + session_id_, this);
  // Expired already: the client drops it with the other expired entries.
  std::weak_ptr<ConferenceStreamObserver> expired(self_);
  if (!async_operations_) {
    // Blocking is what makes the reference captures valid here: the members stay in place until
    // the task has run.
    SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("~ConferenceSubscriptionImpl"), [&] {
      std::shared_ptr<ConferenceObjectClient> client = client_.lock();
      if (!client) return;
      if (!ended_) client->UnSubscribe(session_id_, nullptr, nullptr);
      client->RemoveStreamObserver(expired);
    });
    return;
  }
  if (std::shared_ptr<ConferenceObjectClient> client = client_.lock()) {
    // In asynchronous mode the unsubscribe leaves from whichever thread drops the last reference.
    // The exchange both tests and sets the flag, so a session that Stop has unsubscribed is not
    // unsubscribed again.
    if (!ended_.exchange(true)) client->UnSubscribe(session_id_, nullptr, nullptr);
  }
  // This task runs after the object is gone, so it captures copies of the two weak pointers and
  // nothing that refers to the object itself.
  SdkThread::Post(SUBSCRIPTION_FROM_HERE("~ConferenceSubscriptionImpl"),
                  [client = client_, expired]() {
                    if (std::shared_ptr<ConferenceObjectClient> c = client.lock())
                      c->RemoveStreamObserver(expired);
                  });
}

void ConferenceSubscriptionImpl::Mute(TrackKind kind,
                                      SuccessCallback on_success,
                                      FailureCallback on_failure) {
  Mute(kind, on_success, on_failure, SignalingRequestOptions());
}

void ConferenceSubscriptionImpl::Unmute(TrackKind kind,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure) {
  Unmute(kind, on_success, on_failure, SignalingRequestOptions());
}

void ConferenceSubscriptionImpl::Mute(TrackKind kind,
                                      SuccessCallback on_success,
                                      FailureCallback on_failure,
                                      const SignalingRequestOptions& options) {
  MuteOrUnmute(true, kind, std::move(on_success), std::move(on_failure), options);
}

void ConferenceSubscriptionImpl::Unmute(TrackKind kind,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure,
                                        const SignalingRequestOptions& options) {
  MuteOrUnmute(false, kind, std::move(on_success), std::move(on_failure), options);
}

// Shared body of Mute and Unmute. The caller blocks in both modes until the request has been
// handed to the client, but not until the client answers; the answer comes later through the
// callbacks.
void ConferenceSubscriptionImpl::MuteOrUnmute(bool mute,
                                              TrackKind kind,
                                              SuccessCallback on_success,
                                              FailureCallback on_failure,
                                              const SignalingRequestOptions& options) {
  const std::string operation =
      mute ? "ConferenceSubscriptionImpl::Mute" : "ConferenceSubscriptionImpl::Unmute";
  VELA_CONF_TRACE(operation + ", session id:" + session_id_, this);
  SuccessCallback success =
      WrapLoggedCallback(operation + "->OnSuccess, session id:" + session_id_, std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback(operation + "->OnFailure, session id:" + session_id_, std::move(on_failure));
  std::weak_ptr<ConferenceSubscriptionImpl> weak_self = self_;
  // Capturing by reference is fine for this task because Invoke waits for it. The success handler
  // created inside outlives the call, so it captures by value and holds the subscription weakly.
  SdkThread::Invoke(SUBSCRIPTION_FROM_HERE(mute ? "Mute" : "Unmute"), [&] {
    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
    if (!self) return;
    std::shared_ptr<ConferenceObjectClient> client = client_.lock();
    if (!client || ended_) {
      failure(SessionEnded());
      return;
    }
    // Observers hear of the change before the application's callback runs:
    // both go to the same first-in-first-out queue, observers first.
    SuccessCallback handler = [weak_self, mute, kind, success = std::move(success)]() {
      // The client has to answer on the SDK thread, because NotifyObservers reads the observer
      // list, which is only touched there.
      RTC_CHECK(sdk_thread::IsCurrent());
      std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
      // The subscription may have been stopped or destroyed while the request was under way.
      // Observers are then left out, but the application still gets its success.
      if (self && !self->IsEnded()) {
        self->NotifyObservers(mute ? Event::kMute : Event::kUnmute, kind,
                              SUBSCRIPTION_FROM_HERE(mute ? "Mute" : "Unmute"));
      }
      success();
    };
    if (mute) {
      client->Mute(session_id_, kind, std::move(handler), std::move(failure), options);
    } else {
      client->Unmute(session_id_, kind, std::move(handler), std::move(failure), options);
    }
  });
}

void ConferenceSubscriptionImpl::ApplyOptions(const SubscriptionUpdateOptions& options,
                                              SuccessCallback on_success,
                                              FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceSubscriptionImpl::ApplyOptions, session id:" + session_id_, this);
  SuccessCallback success = WrapLoggedCallback(
      "ConferenceSubscriptionImpl::ApplyOptions->OnSuccess, session id:" + session_id_,
      std::move(on_success));
  FailureCallback failure = WrapLoggedCallback(
      "ConferenceSubscriptionImpl::ApplyOptions->OnFailure, session id:" + session_id_,
      std::move(on_failure));
  // Takes its arguments as parameters so that the posted and the blocking path can share it, and
  // reaches members only through the locked pointer because a posted run may come after
  // destruction.
  auto task = [weak_self = self_](const SubscriptionUpdateOptions& options,
                                  SuccessCallback success, FailureCallback failure) {
    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
    if (!self) return;
    std::shared_ptr<ConferenceObjectClient> client = self->client_.lock();
    // Evaluated when the task runs, not when ApplyOptions is called. In asynchronous mode Stop
    // sets ended_ on the calling thread, so an ApplyOptions still waiting in the queue when Stop
    // is called fails with "Session ended." although it was requested first.
    if (!client || self->ended_) {
      failure(SessionEnded());
      return;
    }
    client->UpdateSubscription(self->session_id_, self->stream_id_, options, std::move(success),
                               std::move(failure));
  };
  if (async_operations_) {
    // The closure owns a copy of the options, since the caller's reference may be gone by the time
    // it runs. It is mutable so that the callbacks can be moved out.
    SdkThread::Post(SUBSCRIPTION_FROM_HERE("ApplyOptions"),
                    [task, options, success = std::move(success),
                     failure = std::move(failure)]() mutable {
                      task(options, std::move(success), std::move(failure));
                    });
  } else {
    SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("ApplyOptions"),
                      [&] { task(options, std::move(success), std::move(failure)); });
  }
}

// There is no callback, so the request is dropped silently when the client is gone. The ended
// state is not checked.
void ConferenceSubscriptionImpl::SetVideoSuperResolutionConfig(
    const VideoSuperResolutionConfig& config) {
  auto task = [weak_self = self_](const VideoSuperResolutionConfig& config) {
    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
    if (!self) return;
    std::shared_ptr<ConferenceObjectClient> client = self->client_.lock();
    if (!client) return;
    // Stored only when there is a client to receive it, so the member reflects the last
    // configuration that was handed over.
    self->super_resolution_config_ = config;
    client->SetVideoSuperResolutionConfig(self->session_id_, self->super_resolution_config_);
  };
  if (async_operations_) {
    SdkThread::Post(SUBSCRIPTION_FROM_HERE("SetVideoSuperResolutionConfig"),
                    [task, config]() { task(config); });
  } else {
    SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("SetVideoSuperResolutionConfig"),
                      [&] { task(config); });
  }
}

// Returns the client's result, or -1 when the client is gone. Blocks even in asynchronous mode
// because the value is needed at once. A stopped subscription still forwards the call.
int32_t ConferenceSubscriptionImpl::SetStreamVolumeGain(float gain) {
  int32_t result = -1;
  std::weak_ptr<ConferenceSubscriptionImpl> weak_self = self_;
  SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("SetStreamVolumeGain"), [&] {
    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
    std::shared_ptr<ConferenceObjectClient> client = client_.lock();
    if (self && client) result = client->SetStreamVolumeGain(session_id_, gain);
  });
  return result;
}

// Follows the same rules as SetStreamVolumeGain: blocking in both modes, -1 without a client, and
// no check of ended_.
int32_t ConferenceSubscriptionImpl::EnableStreamVadChangedNotifier(bool enable) {
  int32_t result = -1;
  std::weak_ptr<ConferenceSubscriptionImpl> weak_self = self_;
  SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("EnableStreamVadChangedNotifier"), [&] {
    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
    std::shared_ptr<ConferenceObjectClient> client = client_.lock();
    if (self && client) result = client->EnableStreamVadChangedNotifier(session_id_, enable);
  });
  return result;
}

// Ignores ended_, so the switch is still forwarded after Stop; without a client the call has no
// effect and reports nothing.
void ConferenceSubscriptionImpl::SetSwitchNetworkSmartlyEnable(bool enable) {
  std::weak_ptr<ConferenceSubscriptionImpl> weak_self = self_;
  SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("SetSwitchNetworkSmartlyEnable"), [&] {
    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
    std::shared_ptr<ConferenceObjectClient> client = client_.lock();
    if (self && client) client->SetSwitchNetworkSmartlyEnable(session_id_, enable);
  });
}

void ConferenceSubscriptionImpl::SetNetowrkDualChannelEnable(bool enable) {
  std::weak_ptr<ConferenceSubscriptionImpl> weak_self = self_;
  SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("SetNetowrkDualChannelEnable"), [&] {
    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
    std::shared_ptr<ConferenceObjectClient> client = client_.lock();
    if (self && client) client->SetNetowrkDualChannelEnable(session_id_, enable);
  });
}

// Only the first successful Stop unsubscribes and sends OnEnded; a later one gets "Session ended."
// Observers are told as soon as the request has been issued, without waiting for the client's
// answer, so OnEnded does not mean that the unsubscribe succeeded.
void ConferenceSubscriptionImpl::Stop(SuccessCallback on_success, FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceSubscriptionImpl::Stop, session id:" + session_id_, this);
  SuccessCallback success = WrapLoggedCallback(
      "ConferenceSubscriptionImpl::Stop->OnSuccess, session id:" + session_id_,
      std::move(on_success));
  FailureCallback failure = WrapLoggedCallback(
      "ConferenceSubscriptionImpl::Stop->OnFailure, session id:" + session_id_,
      std::move(on_failure));
  if (!async_operations_) {
    std::weak_ptr<ConferenceSubscriptionImpl> weak_self = self_;
    SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("Stop"), [&] {
      std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
      if (!self) return;
      std::shared_ptr<ConferenceObjectClient> client = client_.lock();
      // Nothing to unsubscribe: report that, never a success without the work.
      if (!client || ended_) {
        failure(SessionEnded());
        return;
      }
      // The callbacks move to the client here, so from this point it is the client that answers
      // the caller.
      client->UnSubscribe(session_id_, std::move(success), std::move(failure));
      ended_ = true;
      // OnEnded takes no track kind; kAudio only fills the parameter.
      NotifyObservers(Event::kEnded, TrackKind::kAudio, SUBSCRIPTION_FROM_HERE("Stop"));
    });
    return;
  }
  // Asynchronous mode: the unsubscribe leaves from the calling thread.
  bool issued = false;
  if (std::shared_ptr<ConferenceObjectClient> client = client_.lock()) {
    // If two threads call Stop together, exactly one sees false and sends the unsubscribe, and the
    // other is answered with a failure. When the client is gone the exchange is not reached, so
    // ended_ keeps its value.
    if (!ended_.exchange(true)) {
      client->UnSubscribe(session_id_, std::move(success), std::move(failure));
      issued = true;
    }
  }
  // Observers are notified from the SDK thread, where their list lives. When the request was
  // issued, the failure callback already belongs to the client and an empty one is captured in its
  // place; that branch does not call it.
  SdkThread::Post(SUBSCRIPTION_FROM_HERE("Stop"),
                  [weak_self = self_, issued,
                   failure = issued ? FailureCallback() : std::move(failure)]() mutable {
                    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
                    if (!self) return;
                    if (issued) {
                      self->ended_ = true;
                      self->NotifyObservers(Event::kEnded, TrackKind::kAudio,
                                            SUBSCRIPTION_FROM_HERE("Stop"));
                    } else {
                      failure(SessionEnded());
                    }
                  });
}

// Adding the same live observer twice keeps one entry, so it gets each event once. Entries are
// weak: registering does not keep the observer alive.
void ConferenceSubscriptionImpl::AddObserver(
    std::weak_ptr<ConferenceSubscriptionObserver> observer) {
  VELA_CONF_TRACE("ConferenceSubscriptionImpl::AddObserver, session id:" + session_id_, this);
  std::weak_ptr<ConferenceSubscriptionImpl> weak_self = self_;
  SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("AddObserver"), [&] {
    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
    if (!self) return;
    bool present = std::any_of(observers_.begin(), observers_.end(),
                               [&](const auto& entry) { return SameLiveObject(entry, observer); });
    if (!present) observers_.push_back(observer);
  });
}

// Affects later notifications only. Tasks already queued carry their own weak entry and still
// reach the observer if it is alive, so an event can arrive after this returns.
void ConferenceSubscriptionImpl::RemoveObserver(
    std::weak_ptr<ConferenceSubscriptionObserver> observer) {
  VELA_CONF_TRACE("ConferenceSubscriptionImpl::RemoveObserver, session id:" + session_id_, this);
  std::weak_ptr<ConferenceSubscriptionImpl> weak_self = self_;
  SdkThread::Invoke(SUBSCRIPTION_FROM_HERE("RemoveObserver"), [&] {
    std::shared_ptr<ConferenceSubscriptionImpl> self = weak_self.lock();
    if (!self) return;
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [&](const auto& entry) { return SameLiveObject(entry, observer); }),
                     observers_.end());
  });
}

void ConferenceSubscriptionImpl::OnStreamMuteOrUnmute(const std::string& stream_id,
                                                      TrackKind kind,
                                                      bool muted) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Matched on the stream id, whereas calls to the client use the session id. Events for another
  // stream, or after the end, are dropped.
  if (ended_ || stream_id != stream_id_) return;
  NotifyObservers(muted ? Event::kStreamMute : Event::kStreamUnmute, kind,
                  SUBSCRIPTION_FROM_HERE("OnStreamMuteOrUnmute"));
}

// Removal by the server goes through the same path as a Stop by the application: the client is
// asked to unsubscribe, and observers get OnEnded.
void ConferenceSubscriptionImpl::OnStreamRemoved(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (ended_ || stream_id != stream_id_) return;
  ConferenceSubscription& self = *this;
  self.Stop(nullptr, nullptr);
}

void ConferenceSubscriptionImpl::NotifyObservers(Event event,
                                                 TrackKind kind,
                                                 const rtc::Location& location) {
  // Iterates over a copy, so the set of receivers is fixed when the event happens, and changes to
  // observers_ cannot disturb the loop.
  const std::vector<std::weak_ptr<ConferenceSubscriptionObserver>> observers = observers_;
  const void* context = this;
  for (const auto& entry : observers) {
    // The task may run after the subscription is destroyed, so it carries a copy of the session
    // id. The raw address in context only labels the trace and is not dereferenced here.
    SdkThread::Post2App(location.ToString(), [entry, event, kind, id = session_id_, context]() {
      // Server-side mute changes trace only a delivered event.
      const bool stream_event = event == Event::kStreamMute || event == Event::kStreamUnmute;
      std::shared_ptr<ConferenceSubscriptionObserver> observer;
      if (stream_event) {
        observer = entry.lock();
        if (!observer) return;
      }
      // Requested and server-side changes share the same observer methods. For example,
      // kStreamUnmute is neither kEnded nor a mute, so it falls through to OnUnmute with its kind.
      const bool mute = event == Event::kMute || event == Event::kStreamMute;
      std::string name = event == Event::kEnded ? "Call App::Subscription::OnEnded, session id:"
                         : mute                 ? "Call App::Subscription::OnMute, session id:"
                                                : "Call App::Subscription::OnUnmute, session id:";
      // Lives until the lambda ends, so the trace encloses the call into the application.
      TraceScope trace(__FILE__, __LINE__, name + id, context);
      if (!stream_event) {
        // For kEnded, kMute and kUnmute the trace is already written at this point, so the log
        // shows the event even if its observer is gone. The locked pointer keeps the observer
        // alive during the call below.
        observer = entry.lock();
        if (!observer) return;
      }
      if (event == Event::kEnded) {
        observer->OnEnded();
      } else if (mute) {
        observer->OnMute(kind);
      } else {
        observer->OnUnmute(kind);
      }
    });
  }
}

}  // namespace zuv::conference
