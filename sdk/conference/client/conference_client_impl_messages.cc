// ConferenceClientImpl: application messages, stream control, participant
// and stream properties, media-extension messages, and the incoming custom,
// broadcast and RTP header-extension messages.
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// Passes application messages to the signaling channel or the media service, and hands incoming
// messages to the observers. Outgoing calls move to the SDK thread with a weak reference and check
// there that the client still exists and is not released before they use signaling_channel_ or
// services_. Incoming custom messages arrive on the SDK thread and go through NotifyObservers.
// Broadcast and RTP header messages read the mutex-guarded observer_snapshot_ instead and are
// posted to the application queue, so they depend on PublishObserverSnapshot having been called
// after a change to observers_.
bool ArcrtcGeneralOn(const MvxConfigPtr& config) {
  return config->Snapshot(&vela::media::MvxConfig::kSdkConfig).arcrtc_general;
}

}  // namespace

void ConferenceClientImpl::Send(const std::string& message,
                                const std::string& receiver,
                                SuccessCallback on_success,
                                FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::Send", this);
  SuccessCallback success = WrapLoggedCallback("ConferenceClientImpl::Send->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl::Send->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // The closure captures the arguments and both callbacks by reference, so it relies on Invoke
  // having run it before Send returns. Replacing this with Post would require captures by value.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Send"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    // The check is given the failure callback, so nothing more is reported from here.
    if (!self->CheckSignalingChannelOnline(failure)) return;
    self->signaling_channel_->SendCustomMessage(message, receiver, success, failure);
  });
}

void ConferenceClientImpl::SendStreamControl(const std::string& stream_id,
                                             const std::string& data,
                                             const std::string& operation,
                                             SuccessCallback on_success,
                                             FailureCallback on_failure,
                                             const void* extra) {
  VELA_CONF_TRACE("ConferenceClientImpl::SendStreamControl", this);
  SuccessCallback success =
      WrapLoggedCallback("ConferenceClientImpl::SendStreamControl->OnSuccess", std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl::SendStreamControl->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // extra travels on as a bare pointer and is not copied here, so what it points to has to outlive
  // this blocking call at the least.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("SendStreamControl"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (!self->CheckSignalingChannelOnline(failure)) return;
    self->signaling_channel_->SendStreamControlMessage(stream_id, data, operation, success, failure, extra);
  });
}

void ConferenceClientImpl::SendParticipantPropertiesMessage(const std::string& participant_id,
                                                            const std::string& properties,
                                                            SuccessCallback on_success,
                                                            FailureCallback on_failure) {
  // The switch is read on the calling thread. When it is off, the raw on_failure runs right here
  // with kErrorUnsupported, before it is wrapped and without a task being posted.
  if (!ArcrtcGeneralOn(Config())) {
    if (on_failure) on_failure(MakeException(kErrorUnsupported, "Not support SendParticipantPropertiesMessage"));
    return;
  }
  SuccessCallback success = WrapLoggedCallback(
      "ConferenceClientImpl::SendParticipantPropertiesMessage->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback(
      "ConferenceClientImpl::SendParticipantPropertiesMessage->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // Post does not wait, so the strings and callbacks are captured by value; the caller's
  // references may be gone when the task runs.
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("SendParticipantPropertiesMessage"),
      [weak, participant_id, properties, success, failure] {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        // The state may have changed between posting and running, so release and the channel
        // pointer are tested at this point and not before the post.
        if (!self || self->Released() || !self->signaling_channel_) return;
        // The message carries the participant id given here (not the token's).
        self->signaling_channel_->SendParticipantPropertiesMessage(participant_id, properties, success, failure);
      },
      true);
}

void ConferenceClientImpl::SendStreamPropertiesMessage(const std::string& stream_id,
                                                       const std::string& properties,
                                                       SuccessCallback on_success,
                                                       FailureCallback on_failure) {
  // Same gate as for participant properties: a refusal is answered on the calling thread, and
  // nothing reaches the SDK thread.
  if (!ArcrtcGeneralOn(Config())) {
    if (on_failure) on_failure(MakeException(kErrorUnsupported, "Not support SendStreamPropertiesMessage"));
    return;
  }
  SuccessCallback success = WrapLoggedCallback("ConferenceClientImpl::SendStreamPropertiesMessage->OnSuccess",
                                               std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl::SendStreamPropertiesMessage->OnFailure",
                                               std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("SendStreamPropertiesMessage"),
      [weak, stream_id, properties, success, failure] {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released() || !self->signaling_channel_) return;
        self->signaling_channel_->SendStreamPropertiesMessage(stream_id, properties, success, failure);
      },
      true);
}

// The return value covers the queuing only: -1 when there is no media context, 0 once the task is
// posted. What the media service does with the message is not reported back.
int32_t ConferenceClientImpl::SendMediaExtensionMsg(const uint8_t* data, uint32_t length, int32_t repeat_count) {
  if (!zuv_context_) return -1;
  std::vector<uint8_t> buffer;
  // The bytes are copied because the caller may reuse its memory as soon as this returns. Null
  // data or a zero length leaves the buffer empty, and the task is still posted with size 0.
  if (data && length > 0) buffer.assign(data, data + length);
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("SendMediaExtensionMsg"),
      [weak, buffer = std::move(buffer), repeat_count] {
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        // The context was present when the call was made but can be gone by now, so it is tested a
        // second time before it is passed on.
        if (!self || self->Released() || !self->zuv_context_) return;
        if (self->services_.send_media_extension) {
          self->services_.send_media_extension(self->zuv_context_, buffer.data(), buffer.size(), repeat_count);
        }
      },
      true);
  return 0;
}

void ConferenceClientImpl::OnCustomMessage(const std::string& from,
                                           const std::string& message,
                                           const std::string& to) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "OnCustomMessage, from:" << from << ", message:" << message << ", to:" << to;
  // The order of the arguments changes here: the message arrives as from, message, to, but
  // observers receive message, from, to. All three are strings, so the compiler would not notice a
  // mix-up.
  NotifyObservers("OnCustomMessage", "Call ConferenceClientObserver::OnMessageReceived",
                  [from, message, to](ConferenceClientObserver& o) { o.OnMessageReceived(message, from, to); });
}

void ConferenceClientImpl::OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t length) {
  // The stop flag is atomic because this may run off the SDK thread. It is read again inside the
  // posted task, so a message already queued when the channel stops is dropped too.
  if (remote_control_channel_stopped_.load()) return;
  std::vector<uint8_t> bytes;
  if (data && length > 0) bytes.assign(data, data + length);
  std::vector<ObserverRef> observers;
  {
    // The list is copied under the lock and used after it is freed, so no observer code runs while
    // the mutex is held.
    std::lock_guard<std::mutex> lock(observer_snapshot_mutex_);
    if (observer_snapshot_) observers = *observer_snapshot_;
  }
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post2App("OnChannelBroadcastMessage", [weak, observers, key, bytes] {
    if (std::shared_ptr<ConferenceClientImpl> self = weak.lock()) {
      if (self->remote_control_channel_stopped_.load()) return;
    }
    // A client that is gone does not end the delivery; the weak reference of each observer decides
    // whether it is still called.
    for (const ObserverRef& ref : observers) {
      if (std::shared_ptr<ConferenceClientObserver> observer = ref.lock()) observer->OnChannelBroadcastMessage(key, bytes);
    }
  });
}

void ConferenceClientImpl::OnRtpExtensionHeader(const uint8_t* data, uint32_t size, uint32_t ssrc, int64_t) {
  std::shared_ptr<const std::vector<ObserverRef>> observers;
  {
    std::lock_guard<std::mutex> lock(observer_snapshot_mutex_);
    // Copies just the shared pointer. The vector behind it is const and is replaced as a whole, so
    // it can be walked without the lock.
    observers = observer_snapshot_;
  }
  // Leaves before the bytes are copied when nobody listens.
  if (!observers || observers->empty()) return;
  std::vector<uint8_t> bytes;
  if (data && size > 0) bytes.assign(data, data + size);
  for (const ObserverRef& ref : *observers) {
    // One task is posted per observer, each with its own copy of the bytes: three observers and a
    // 20-byte header make three tasks of 20 bytes.
    SdkThread::Post2App("OnRtpExtensionHeader", [ref, bytes, ssrc] {
      if (std::shared_ptr<ConferenceClientObserver> observer = ref.lock()) observer->OnRtpExtensionHeader(bytes, ssrc);
    });
  }
}

// Builds the new list before taking the lock, which then covers just the pointer swap. Readers
// that hold the old snapshot finish with it undisturbed. The mutex does not guard observers_
// itself, so call this where that list cannot change at the same time.
void ConferenceClientImpl::PublishObserverSnapshot() {
  auto snapshot = std::make_shared<const std::vector<ObserverRef>>(observers_);
  std::lock_guard<std::mutex> lock(observer_snapshot_mutex_);
  observer_snapshot_ = std::move(snapshot);
}

}  // namespace zuv::conference
