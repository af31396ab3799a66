// P2pClient: one-to-one calls with media for one local party. The client
// places, answers, updates and ends calls through the call dialogs over the
// transport its creator gives; each call carries its media and an optional
// data channel on a peer connection of its own. Results and events reach the
// application only on "zuv-sdk-app-observer-queue", one at a time in posting
// order, never inside the operation that caused them.
//
// Completion callbacks: success without argument (SendCustomMessage and
// StartCloudRecord: one text), failure with a code and a text. Codes 0-3
// come from the client, 0-6 from the call's channel, 7-10 from the dialogs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/p2p/signaling/signaling_message.h"

namespace zuv::base {
class EncodedFrameObserver;
class LocalStream;
class RemoteStream;
}  // namespace zuv::base

namespace zuv::p2p {

using StatsItem = ::vela::media::StatsItem;
using MvxEventObserver = ::vela::media::StatsEventObserver;

// Client failure codes (the channel's and the dialogs' pass through).
inline constexpr int32_t kP2pErrorRecordDisabled = 0;
inline constexpr int32_t kP2pErrorNullPointer = 1;
inline constexpr int32_t kP2pErrorCallId = 2;
inline constexpr int32_t kP2pErrorTerminated = 3;

// Track kinds of SetMuteStatus and OnRemoteStatusChanged.
inline constexpr int32_t kP2pTrackAudio = 1;
inline constexpr int32_t kP2pTrackVideo = 2;
inline constexpr int32_t kP2pTrackAudioVideo = 3;

// The codec entries a new call adds to its channel's configuration, each
// list in the given order; an empty list adds nothing.
struct P2pCallOptions {
  std::vector<zuv::base::AudioCodecPreference> audio;
  std::vector<zuv::base::VideoCodecPreference> video;
};

// What the factory may hand to a new client. Carried, never read.
struct P2pClientConfiguration {
  std::string first;
  std::string second;
  int32_t number = 0;
  std::string third;
  std::string fourth;
};

// A statistics record for the application (OnSdkStats): entries are (level,
// JSON text) pairs.
struct SdkStatsItem {
  std::string category;
  std::string source;
  std::map<std::string, std::string> headers;
  std::vector<std::pair<int32_t, std::string>> entries;
  std::string format;
  std::string text;
};

// The application's observer. Every operation runs on
// "zuv-sdk-app-observer-queue" and has an empty default body.
class P2pClientObserver {
 public:
  virtual ~P2pClientObserver() = default;
  virtual void OnCalleeTry(const std::string& call_id, const Party& callee, const std::string& attachment) {}
  virtual void OnCalleeRing(const std::string& call_id, const Party& callee, const std::string& attachment) {}
  virtual void OnCalleeAccept(const std::string& call_id, const Party& callee) {}
  virtual void OnIncomingCall(const std::string& call_id,
                              const Party& caller,
                              const std::string& call_type,
                              const std::string& biz_type,
                              const std::string& attachment) {}
  virtual void OnCallerConfirmed(const std::string& call_id) {}
  virtual void OnRemoteStreamPrepared(const std::string& call_id,
                                      std::shared_ptr<zuv::base::RemoteStream> stream) {}
  virtual void OnMediaReady(const std::string& call_id) {}
  virtual void OnLocalStreamReady(const std::string& call_id) {}
  virtual void OnReceiveCustomMessage(const std::string& call_id,
                                      const std::string& message_id,
                                      const std::string& content_type,
                                      const std::string& content) {}
  virtual void OnReceiveCustomMessageResponse(const std::string& message_id,
                                              const std::string& content_type,
                                              const std::string& content) {}
  virtual void OnHangup(const std::string& call_id,
                        const Party& peer,
                        int32_t reason,
                        const std::string& extra) {}
  virtual void OnTerminated() {}
  virtual void OnErrorOccurs(const std::string& call_id,
                             bool flag,
                             int32_t error_code,
                             const std::string& error_message) {}
  virtual void OnMvxEvent(const StatsItem& event) {}
  virtual void OnSdkStats(const std::vector<SdkStatsItem>& items) {}
  virtual void OnWorkflowEvent(const std::string& call_id,
                               const std::string& event_name,
                               const std::map<std::string, std::string>& attributes) {}
  // Kind 1 audio, 2 video.
  virtual void OnRemoteStatusChanged(const std::string& call_id, int32_t kind, bool muted) {}
  virtual void OnDataChannelReady(const std::string& call_id) {}
  // Null and 0 for an empty buffer; the bytes live for the call.
  virtual void OnDataChannelRecvData(const std::string& call_id, const uint8_t* data, size_t length) {}
};

// The application's link to a server about calls. The client neither owns
// nor deletes it; the application keeps it alive while it is set.
class P2pServerMessageChannel {
 public:
  using Receiver = std::function<void(const std::string& call_id, const std::string& message)>;
  // Installs the callback that takes the server's messages; empty removes it.
  virtual void SetReceiver(Receiver receiver) = 0;
  virtual void Send(const std::string& call_id, const std::string& message) = 0;

 protected:
  ~P2pServerMessageChannel() = default;
};

class P2pClient {
 public:
  using SuccessCallback = std::function<void()>;
  using TextCallback = std::function<void(const std::string&)>;
  using FailureCallback = std::function<void(int32_t code, const std::string& message)>;

  virtual ~P2pClient() = default;

  // Places a call with `stream`; the channel sends the invite once its offer
  // is ready.
  virtual void MakeCall(const std::string& call_id,
                        const Party& callee,
                        const std::string& biz_type,
                        std::shared_ptr<zuv::base::LocalStream> stream,
                        const P2pCallOptions& options,
                        const std::string& attachment,
                        SuccessCallback on_success,
                        FailureCallback on_failure) = 0;
  // Options: "mvx-config" (configuration JSON text). False when the SDK
  // thread does not run or the client terminated. May be repeated.
  virtual bool Init(const std::map<std::string, std::string>& options) = 0;
  // Prepares the answer of an incoming call with `stream` without sending it.
  virtual void ApplyLocalStream(const std::string& call_id,
                                std::shared_ptr<zuv::base::LocalStream> stream,
                                const P2pCallOptions& options,
                                SuccessCallback on_success,
                                FailureCallback on_failure) = 0;
  // Answers an incoming call (reusing what ApplyLocalStream prepared).
  virtual void AcceptCall(const std::string& call_id,
                          std::shared_ptr<zuv::base::LocalStream> stream,
                          const P2pCallOptions& options,
                          SuccessCallback on_success,
                          FailureCallback on_failure) = 0;
  // Success carries the message id the response will name.
  virtual void SendCustomMessage(const std::string& call_id,
                                 const std::string& content_type,
                                 const std::string& content,
                                 TextCallback on_success,
                                 FailureCallback on_failure) = 0;
  virtual void RespondCustomMessage(const std::string& message_id,
                                    const std::string& content_type,
                                    const std::string& content,
                                    SuccessCallback on_success,
                                    FailureCallback on_failure) = 0;
  virtual void Hangup(const std::string& call_id,
                      int32_t reason,
                      bool release_only,
                      SuccessCallback on_success,
                      FailureCallback on_failure) = 0;
  virtual void SetRingAttachment(const std::string& attachment) = 0;
  virtual void SetSwitchNetworkSmartlyEnable(bool enable) = 0;
  // 1000..120000 ms; any other value is refused with a warning.
  virtual void UpdateStatsPeriod(int32_t interval_ms) = 0;
  virtual void SetEncodedFrameObserver(std::shared_ptr<zuv::base::LocalStream> stream,
                                       zuv::base::EncodedFrameObserver* observer) = 0;
  virtual void RequestKeyFrame(std::shared_ptr<zuv::base::LocalStream> stream) = 0;
  // Kind 1 audio, 2 video, 3 both; remembered for calls made later.
  virtual void SetMuteStatus(const std::string& call_id,
                             int32_t kind,
                             bool mute,
                             SuccessCallback on_success,
                             FailureCallback on_failure) = 0;
  // Both apply to calls created afterwards (the data channel: calls placed).
  virtual void EnableVideoCall(bool enable) = 0;
  virtual void EnableDataChannel(bool enable) = 0;
  // Copies the bytes and returns at once; dropped silently without a call.
  virtual void DataChannelSendData(const std::string& call_id, const uint8_t* data, size_t length) = 0;
  // Success carries the recording parameters of the call.
  virtual void StartCloudRecord(const std::string& call_id,
                                TextCallback on_success,
                                FailureCallback on_failure) = 0;
  virtual void StopCloudRecord(const std::string& call_id,
                               SuccessCallback on_success,
                               FailureCallback on_failure) = 0;
  // Null clears it. Setting the channel already set changes nothing.
  virtual void SetServerMessageChannel(P2pServerMessageChannel* channel) = 0;
};

}  // namespace zuv::p2p
