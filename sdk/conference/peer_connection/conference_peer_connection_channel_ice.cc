// ConferencePeerConnectionChannel: the engine's ICE, DTLS and signalling
// notifications, and stream errors. Notifications that change state post
// their work to the SDK thread; the others only log where they arrive.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/stats_vocabulary.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"

namespace zuv::conference {

namespace {

// The exception type of a stream error.
constexpr int32_t kStreamErrorType = 3001;

}  // namespace

// ---- Signalling-thread notifications ----------------------------------------------

void ConferencePeerConnectionChannel::OnIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState new_state) {
  // The task captures a weak handle and the bare address. The address is only printed, never
  // dereferenced, so the log line appears even when the channel has gone before the task runs.
  zuv::base::SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnIceConnectionChange"),
                             [weak = weak_this_, channel = static_cast<const void*>(this), new_state] {
                               VELA_LOG(INFO) << vela::base::AddressText(channel) << ": "
                                              << "ConferencePeerConnectionChannel::OnIceConnectionChange:"
                                              << static_cast<int>(new_state);
                               // The locked pointer keeps the channel alive until the handler
                               // returns; if the lock fails, the state change is dropped.
                               if (auto self = weak.lock()) self->HandleIceConnectionChange(new_state);
                             });
}

void ConferencePeerConnectionChannel::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) {
  // Posted like the ICE state, so signaling_state_ is written from an SDK-thread task and not from
  // the thread that delivers the notification.
  zuv::base::SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnSignalingChange"),
                             [weak = weak_this_, channel = static_cast<const void*>(this), new_state] {
                               VELA_LOG(INFO) << vela::base::AddressText(channel) << ": "
                                              << "ConferencePeerConnectionChannel::OnSignalingChange:"
                                              << static_cast<int>(new_state);
                               if (auto self = weak.lock()) self->HandleSignalingChange(new_state);
                             });
}

void ConferencePeerConnectionChannel::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState new_state) {
  VELA_LOG_T(INFO) << "Ice gathering state changed: " << static_cast<int>(new_state);
}

void ConferencePeerConnectionChannel::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (!candidate) return;
  std::string line;
  // A candidate that cannot be turned into text is skipped without a log line.
  if (!candidate->ToString(&line)) return;
  // ToString gives "candidate:...", so the prefix makes it a full SDP attribute line,
  // "a=candidate:...", before it goes through the masking and into the log.
  VELA_LOG_T(INFO) << "On ice candidate add:" << vela::base::MaskSdpSecrets("a=" + line);
}

void ConferencePeerConnectionChannel::OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) {
  VELA_LOG_T(INFO) << "On ice candidate removed";
}

// The three DTLS notifications leave connected_ alone; only the ICE state moves it.
void ConferencePeerConnectionChannel::OnIceConnectionDtlsHandShakeSuccess() {
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel::OnIceConnectionDtlsHandShakeSuccess";
}

void ConferencePeerConnectionChannel::OnIceConnectionDtlsHandShakeError() {
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel::OnIceConnectionDtlsHandShakeError";
}

void ConferencePeerConnectionChannel::OnIceConnectionDtlsHandShakeStarted() {
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel::OnIceConnectionDtlsHandShakeStarted";
}

// ---- Their handling on the SDK thread ----------------------------------------------

void ConferencePeerConnectionChannel::HandleIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState new_state) {
  // States not named here, such as disconnected, leave connected_ as it was. Connected,
  // disconnected, failed therefore still counts as the loss of a working connection.
  switch (new_state) {
    case webrtc::PeerConnectionInterface::kIceConnectionConnected:
    case webrtc::PeerConnectionInterface::kIceConnectionCompleted:
      // Connected followed by completed comes through here twice, and each pass adds a success
      // event.
      connected_ = true;
      AddStatsEvent(std::string(kEventMediaConnectionSuccess));
      break;
    case webrtc::PeerConnectionInterface::kIceConnectionFailed:
      if (connected_) {
        VELA_LOG_T(INFO) << "Stream connection closed unexpectedly. "
                         << "session=" << session_id_;
      }
      // Must run before the reset below, because the event records whether media had been
      // connected. Connected then failed reports true; a second failure with no connection in
      // between reports false.
      AddStatsEvent(std::string(kEventMediaConnectionFailed), connected_);
      connected_ = false;
      break;
    default:
      break;
  }
}

void ConferencePeerConnectionChannel::HandleSignalingChange(
    webrtc::PeerConnectionInterface::SignalingState new_state) {
  signaling_state_ = static_cast<int32_t>(new_state);
}

void ConferencePeerConnectionChannel::AddStatsEvent(const std::string& event_name, std::optional<bool> connected) {
  // Without a statistics object the event is dropped, while the caller's state changes still take
  // place.
  if (!statistics_) return;
  vela::media::StatsEvent event(vela::media::StatsNowMs(), stats_module_, event_name, 2);
  // Tests whether a value was given, not what it is: an explicit false is still written as an
  // attribute.
  if (connected) event.SetAttribute("connected", *connected);
  statistics_->AddChannelEvent(stream_id_, event);
}

// ---- Stream errors and restarts ----------------------------------------------------

void ConferencePeerConnectionChannel::OnStreamError(const std::string& text) {
  // A call from any other thread aborts the process, in release builds too.
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(WARNING) << "OnStreamError, " << text;
  // The observers hear of it from a task of its own, never inside the call
  // that reported the error.
  zuv::base::SdkThread::Post(
      RTC_FROM_HERE_WITH_FUNCTION("OnStreamError"),
      [weak = weak_this_, channel = static_cast<const void*>(this), text] {
        VELA_LOG(WARNING) << vela::base::AddressText(channel) << ": "
                          << "ConfPeerConnectionChannel::OnStreamError:" << text;
        // Held to the end of the task, so an observer that releases its own reference to the
        // channel cannot destroy it in the middle of the loop.
        std::shared_ptr<ConferencePeerConnectionChannel> self = weak.lock();
        if (!self) return;
        // session_id_ is read when the task runs, not when the error was reported. The null
        // callbacks mean that observers learn of the error itself, not of how this teardown ends.
        if (self->published_stream_) self->Unpublish(self->session_id_, nullptr, nullptr);
        if (self->subscribed_stream_) self->Unsubscribe(self->session_id_, nullptr, nullptr);
        std::shared_ptr<zuv::base::Stream> stream = self->CarriedStream();
        // With no stream to name, the observers are not told, though any teardown above has
        // already been requested.
        if (!stream) return;
        auto error = std::make_shared<zuv::base::Exception>(zuv::base::ExceptionType{kStreamErrorType}, text);
        // A copy: an observer may add observers while it is told.
        const std::vector<std::weak_ptr<ConferencePeerConnectionChannelObserver>> observers = self->observers_;
        // Observers are held weakly, so expired ones are skipped. One added during the loop is not
        // in the copy and does not hear of this error. All that are told share the same exception
        // object.
        for (const auto& entry : observers) {
          if (auto observer = entry.lock()) observer->OnStreamError(stream, error);
        }
      },
      /*log=*/true);
}

void ConferencePeerConnectionChannel::Reoffer() {
  // Same thread rule as OnStreamError: the restart has to begin on the SDK thread.
  RTC_CHECK(sdk_thread::IsCurrent());
  IceRestart();
}

}  // namespace zuv::conference
