#include "sdk/conference/signaling/conference_socket_signaling_channel2.h"

#include <mutex>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_internal.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_util.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}
SignalClientFactory& InstalledFactory() {
  static SignalClientFactory factory;
  return factory;
}

}  // namespace

SignalClientFactory SetSignalClientFactory(SignalClientFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  std::swap(InstalledFactory(), factory);
  return factory;
}

SignalClientFactory GetSignalClientFactory() {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  return InstalledFactory();
}

std::shared_ptr<ConferenceSocketSignalingChannel2> ConferenceSocketSignalingChannel2::Create(
    std::shared_ptr<ConferenceStatistics> statistics,
    bool downgrade_ssl,
    std::shared_ptr<vela::media::MvxConfig> config,
    SignalClientFactory factory) {
  RTC_LOG(LS_INFO) << "ConferenceSocketSignalingChannel2::Create, downgrade_ssl:" << downgrade_ssl;
  if (!factory) factory = GetSignalClientFactory();
  std::shared_ptr<ConferenceSocketSignalingChannel2> channel;
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    std::shared_ptr<SignalClientInterface> client = factory ? factory(statistics, config) : nullptr;
    if (!client) {
      RTC_LOG(LS_ERROR) << "ConferenceSocketSignalingChannel2::Create, no signalling client available";
      return;
    }
    channel.reset(new ConferenceSocketSignalingChannel2(std::move(statistics), downgrade_ssl, std::move(config),
                                                        std::move(client)));
    channel->self_ = channel;
    channel->self2_ = channel;
  });
  return channel;
}

ConferenceSocketSignalingChannel2::ConferenceSocketSignalingChannel2(
    std::shared_ptr<ConferenceStatistics> statistics, bool downgrade_ssl,
    std::shared_ptr<vela::media::MvxConfig> config, std::shared_ptr<SignalClientInterface> signal_client)
    : ConferenceSocketSignalingChannel(statistics, downgrade_ssl, config, SocketSignalingChannelTiming{}),
      statistics2_(std::move(statistics)),
      signal_client_(std::move(signal_client)) {
  if (!config) {
    RTC_LOG(LS_ERROR) << "get mvx_config with null_shared_ptr";
  }
  end_to_end_delay_enabled2_ = Config()->GetEndToEndDelayConfig().enable;
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel2::ctor");
}

ConferenceSocketSignalingChannel2::~ConferenceSocketSignalingChannel2() {
  SignalingTrace trace("SignalingChannel2::dtor");
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("~ConferenceSocketSignalingChannel2"), [&] { statistics2_.reset(); });
  end_to_end_delay_stats2_.reset();
  signal_client_.reset();
}

void ConferenceSocketSignalingChannel2::SetEndToEndDelayStats(
    const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) {
  end_to_end_delay_stats2_ = stats;
}

void ConferenceSocketSignalingChannel2::SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) {
  signal_client_->SetLinkClient(link_client);
}

void ConferenceSocketSignalingChannel2::AddObserver(ObserverRef observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  signal_client_->AddObserver(std::move(observer));
}

void ConferenceSocketSignalingChannel2::RemoveObserver(ObserverRef observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  signal_client_->RemoveObserver(std::move(observer));
}

void ConferenceSocketSignalingChannel2::Connect(const std::string& token, AnswerCallback on_success,
                                                FailureCallback on_failure, const SignalingLoginOptions& options) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel2::Connect");
  if (end_to_end_delay_enabled2_) {
    on_success = [app = std::move(on_success), stats = end_to_end_delay_stats2_](sio::message::ptr answer) {
      if (app) app(answer);
      ForwardJoinResponse(stats, answer);
    };
  }
  signal_client_->Join(token, WrapRunOrPost(VELA_WRAPPED_SUCCESS("SignalingChannel2::Connect"), std::move(on_success)),
                       WrapPostOnce(VELA_WRAPPED_FAILURE("SignalingChannel2::Connect"), std::move(on_failure)),
                       options);
}

void ConferenceSocketSignalingChannel2::Disconnect(SuccessCallback on_success, FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel2::Disconnect");
  signal_client_->Leave(WrapPostOnce(VELA_WRAPPED_SUCCESS("SignalingChannel2::Disconnect"), std::move(on_success)),
                        WrapPostOnce(VELA_WRAPPED_FAILURE("SignalingChannel2::Disconnect"), std::move(on_failure)));
}

void ConferenceSocketSignalingChannel2::DisableEventCallback() {
  RTC_CHECK(sdk_thread::IsCurrent());
  SignalingTrace trace("SignalingChannel2::DisableEventCallback");
  signal_client_->DisableEventCallback();
}

void ConferenceSocketSignalingChannel2::AllocateStreamSession(const std::string& session_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_LOG(LS_INFO) << "ConferenceSocketSignalingChannel2::AllocateStreamSession, session_id=" << session_id;
  signal_client_->CreateStreamDialog(session_id);
}

void ConferenceSocketSignalingChannel2::DeallocateStreamSession(const std::string& session_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_LOG(LS_INFO) << "ConferenceSocketSignalingChannel2::DeallocateStreamSession, session_id=" << session_id;
  signal_client_->RemoveStreamDialog(session_id);
}

// ---- Forwarded requests ------------------------------------------------------------
// Each: thread check, trace, the two wrapped callbacks, one signal-client call.
#define VELA_FORWARD(op, success_wrap, failure_wrap, call)                                             \
  RTC_CHECK(sdk_thread::IsCurrent());                                                                  \
  SignalingTrace trace("SignalingChannel2::" #op);                                                     \
  auto ok = success_wrap(VELA_WRAPPED_SUCCESS("SignalingChannel2::" #op), std::move(on_success));      \
  auto fail = failure_wrap(VELA_WRAPPED_FAILURE("SignalingChannel2::" #op), std::move(on_failure));    \
  signal_client_->call

void ConferenceSocketSignalingChannel2::Migrate(const std::string& token, AnswerCallback on_success,
                                                FailureCallback on_failure) {
  VELA_FORWARD(Migrate, WrapRunOrPost, WrapPostOnce, Migrate(token, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::JoinGroup(const std::string& group_id, const std::string& user_data,
                                                  bool auto_join_group_audio, bool auto_leave_channel_audio,
                                                  AnswerCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(JoinGroup, WrapRunOrPost, WrapPostOnce,
               JoinGroup(group_id, user_data, auto_join_group_audio, auto_leave_channel_audio, std::move(ok),
                         std::move(fail)));
}

void ConferenceSocketSignalingChannel2::LeaveGroup(const std::string& group_id, int32_t reason_code,
                                                   bool auto_join_channel_audio, AnswerCallback on_success,
                                                   FailureCallback on_failure) {
  VELA_FORWARD(LeaveGroup, WrapRunOrPost, WrapPostOnce,
               LeaveGroup(group_id, reason_code, auto_join_channel_audio, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::DismissGroup(const std::string& group_id, int32_t reason_code,
                                                     AnswerCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(DismissGroup, WrapRunOrPost, WrapPostOnce,
               DismissGroup(group_id, reason_code, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::ObserveAllGroups(AnswerCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(ObserveAllGroups, WrapRunOrPost, WrapPostOnce, ObserveAllGroups(std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::UnobserveAllGroups(AnswerCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(UnobserveAllGroups, WrapRunOrPost, WrapPostOnce, UnObserveAllGroups(std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SetGroupProperties(const std::string& group_id,
                                                           const std::map<std::string, std::string>& properties,
                                                           AnswerCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(SetGroupProperties, WrapRunOrPost, WrapPostOnce,
               SetGroupProperties(group_id, properties, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::RemoveGroupProperties(const std::string& group_id,
                                                              const std::vector<std::string>& keys,
                                                              AnswerCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(RemoveGroupProperties, WrapRunOrPost, WrapPostOnce,
               RemoveGroupProperties(group_id, keys, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendInitializationMessage(sio::message::ptr options,
                                                                  const std::string& publish_stream_label,
                                                                  const std::string& subscribe_stream_label,
                                                                  SessionCallback on_success,
                                                                  FailureCallback on_failure) {
  std::string request_type;
  if (!publish_stream_label.empty()) {
    request_type = "publish";
  } else if (!subscribe_stream_label.empty()) {
    request_type = "subscribe";
  }
  VELA_FORWARD(SendInitializationMessage, WrapPostOnce, WrapPostOnce,
               AllocateStreamSession(request_type, std::move(options), std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendCandidate(sio::message::ptr message, SuccessCallback on_success,
                                                      FailureCallback on_failure, bool) {
  VELA_FORWARD(SendCandidate, WrapPostOnce, WrapPostOnce,
               SendCandidate("soac", std::move(message), std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendSdp(sio::message::ptr message, SuccessCallback on_success,
                                                FailureCallback on_failure, bool) {
  VELA_FORWARD(SendSdp, WrapPostOnce, WrapPostOnce, SendSdp("soac", std::move(message), std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendStreamEvent(const std::string& event, const std::string& session_id,
                                                        SuccessCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(SendStreamEvent, WrapPostOnce, WrapPostOnce,
               DeallocateStreamSession(event, session_id, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendCustomMessage(const std::string& message, const std::string& receiver,
                                                          SuccessCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(SendCustomMessage, WrapPostOnce, WrapPostOnce,
               SendCustomMessage(message, receiver, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendStreamSettingMessage(const std::string& session_id,
                                                                 const std::string& name, const std::string& value,
                                                                 SuccessCallback on_success,
                                                                 FailureCallback on_failure) {
  VELA_FORWARD(SendStreamSettingMessage, WrapPostOnce, WrapPostOnce,
               SendStreamSettingMessage(session_id, name, value, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendStreamPropertiesMessage(const std::string& id,
                                                                    const std::string& properties,
                                                                    SuccessCallback on_success,
                                                                    FailureCallback on_failure) {
  VELA_FORWARD(SendStreamPropertiesMessage, WrapPostOnce, WrapPostOnce,
               SendStreamPropertiesMessage(id, properties, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendStreamControlMessage(const std::string& session_id,
                                                                 const std::string& action,
                                                                 const std::string& operation,
                                                                 SuccessCallback on_success,
                                                                 FailureCallback on_failure, const void* extra) {
  VELA_FORWARD(SendStreamControlMessage, WrapPostOnce, WrapPostOnce,
               SendStreamControlMessage(session_id, action, operation, std::move(ok), std::move(fail), extra));
}

void ConferenceSocketSignalingChannel2::SendSubscriptionControlMessage(const std::string& session_id,
                                                                       const std::string& action,
                                                                       const std::string& operation,
                                                                       SuccessCallback on_success,
                                                                       FailureCallback on_failure) {
  VELA_FORWARD(SendSubscriptionControlMessage, WrapPostOnce, WrapPostOnce,
               SendSubscriptionControlMessage(session_id, action, operation, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendSubscriptionUpdateMessage(sio::message::ptr message,
                                                                      SuccessCallback on_success,
                                                                      FailureCallback on_failure) {
  VELA_FORWARD(SendSubscriptionUpdateMessage, WrapPostOnce, WrapPostOnce,
               SendSubscriptionUpdateMessage(std::move(message), std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendMessage(const std::string& event, sio::message::ptr message,
                                                    AnswerCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(SendMessage, WrapPostOnce, WrapPostOnce,
               SendMessage(event, std::move(message), std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendMessageEx(const std::string& event, sio::message::ptr message,
                                                      AnswerCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(SendMessageEx, WrapRunOrPost, WrapRunOrPost,
               SendMessageEx(event, std::move(message), std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::GetParticipantsAndStreams(const std::vector<std::string>& participant_ids,
                                                                  AnswerCallback on_success,
                                                                  FailureCallback on_failure) {
  VELA_FORWARD(GetParticipantsAndStreams, WrapPostOnce, WrapPostOnce,
               GetParticipantsAndStreams(participant_ids, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::QueryParticipantsNetworkState(
    const std::vector<std::string>& participant_ids, AnswerCallback on_success, FailureCallback on_failure) {
  VELA_FORWARD(QueryParticipantsNetworkState, WrapPostOnce, WrapPostOnce,
               QueryParticipantsNetworkState(participant_ids, std::move(ok), std::move(fail)));
}

void ConferenceSocketSignalingChannel2::SendParticipantPropertiesMessage(const std::string& participant_id,
                                                                         const std::string& properties,
                                                                         SuccessCallback on_success,
                                                                         FailureCallback on_failure) {
  VELA_FORWARD(SendParticipantPropertiesMessage, WrapPostOnce, WrapPostOnce,
               SendParticipantPropertiesMessage(participant_id, properties, std::move(ok), std::move(fail)));
}

#define VELA_BATCH(op, event)                                                                         \
  void ConferenceSocketSignalingChannel2::op(sio::message::ptr message, AnswerCallback on_success,    \
                                             FailureCallback on_failure) {                            \
    VELA_FORWARD(op, WrapPostOnce, WrapPostOnce, SendMessage(event, std::move(message), std::move(ok), \
                                                             std::move(fail)));                       \
  }

VELA_BATCH(SendCreatePCMessage, "create-peer-connection")
VELA_BATCH(SendClosePCMessage, "close-peer-connection")
VELA_BATCH(SendBatchSubscribeMessage, "batch-subscribe")
VELA_BATCH(SendBatchUnsubscribeMessage, "batch-unsubscribe")
VELA_BATCH(SendBatchPublishMessage, "batch-publish")
VELA_BATCH(SendBatchUnpublishMessage, "batch-unpublish")
VELA_BATCH(SendCollateMessage, "collate")

#undef VELA_BATCH
#undef VELA_FORWARD

}  // namespace zuv::conference
