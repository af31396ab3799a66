#include "sdk/p2p/signaling/p2p_signaling_client_impl.h"

#include <mutex>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/callback_wrappers.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/signaling/dialog_manager.h"

namespace zuv::p2p {
namespace {

using zuv::base::SdkThread;

std::mutex& MakerMutex() {
  static std::mutex mutex;
  return mutex;
}

DialogManagerMaker& Maker() {
  static DialogManagerMaker maker;
  return maker;
}

std::string CallbackName(const char* operation, const char* which) {
  return std::string("P2pSignalingClientImpl::") + operation + "->" + which;
}

// Callbacks the dialog manager calls on the SDK thread (always callable);
// the caller's callback, when there is one, runs on the application
// observer queue with copied arguments.
SuccessCallback WrapSuccess(const char* operation, SuccessCallback callback) {
  return zuv::base::WrapLoggedCallback(CallbackName(operation, "OnSuccess"), std::move(callback));
}

MessageIdCallback WrapSuccess(const char* operation, MessageIdCallback callback) {
  return zuv::base::WrapLoggedCallback(CallbackName(operation, "OnSuccess"), std::move(callback));
}

FailureCallback WrapFailure(const char* operation, FailureCallback callback) {
  return zuv::base::WrapLoggedCallback(CallbackName(operation, "OnFailure"), std::move(callback));
}

}  // namespace

void SetDialogManagerMaker(DialogManagerMaker maker) {
  std::lock_guard<std::mutex> lock(MakerMutex());
  Maker() = std::move(maker);
}

DialogManagerMaker GetDialogManagerMaker() {
  std::lock_guard<std::mutex> lock(MakerMutex());
  return Maker();
}

std::shared_ptr<P2pSignalingClient> P2pSignalingClientImpl::Create(
    const Party& identity,
    std::shared_ptr<SignalingTransport> transport,
    std::shared_ptr<P2pSignalingObserver> observer,
    std::shared_ptr<vela::media::MvxConfig> config) {
  // The installed maker (tests), else the call dialogs of this module.
  const DialogManagerMaker maker = GetDialogManagerMaker();
  std::shared_ptr<P2pSignalingClient> client;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    std::shared_ptr<DialogManagerInterface> dialog_manager =
        maker ? maker(identity, transport, std::weak_ptr<DialogManagerObserver>(observer),
                      std::weak_ptr<P2pStatistics>(), config)
              : DialogManager::Create(identity, transport,
                                      std::weak_ptr<DialogManagerObserver>(observer),
                                      std::weak_ptr<P2pStatistics>(), config);
    if (!dialog_manager) {
      VELA_LOG(ERROR) << "P2pSignalingClientImpl::Create: no dialog manager";
      return;
    }
    client.reset(new P2pSignalingClientImpl(std::move(dialog_manager), observer));
  });
  return client;
}

P2pSignalingClientImpl::P2pSignalingClientImpl(
    std::shared_ptr<DialogManagerInterface> dialog_manager,
    std::shared_ptr<P2pSignalingObserver> observer)
    : dialog_manager_(std::move(dialog_manager)), observer_(std::move(observer)) {}

P2pSignalingClientImpl::~P2pSignalingClientImpl() {
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("~P2pSignalingClientImpl"), [this] {
    dialog_manager_.reset();
    observer_.reset();
  });
  // Not run when the SDK thread is gone: the members go here instead.
}

void P2pSignalingClientImpl::MakeCall(const std::string& call_id,
                                      const Party& peer,
                                      const std::string& call_type,
                                      const std::string& biz_type,
                                      const std::string& sdp,
                                      bool audio_mute,
                                      bool video_mute,
                                      const std::string& attachment,
                                      SuccessCallback on_success,
                                      FailureCallback on_failure) {
  auto success = WrapSuccess("MakeCall", std::move(on_success));
  auto failure = WrapFailure("MakeCall", std::move(on_failure));
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    audio_mute_ = audio_mute;
    video_mute_ = video_mute;
    dialog_manager_->MakeCall(call_id, peer, call_type, biz_type, sdp, attachment,
                              MuteFlags{audio_mute_, video_mute_}, std::move(success),
                              std::move(failure));
  });
}

void P2pSignalingClientImpl::AcceptCall(const std::string& call_id,
                                        const std::string& sdp,
                                        bool audio_mute,
                                        bool video_mute,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure) {
  auto success = WrapSuccess("AcceptCall", std::move(on_success));
  auto failure = WrapFailure("AcceptCall", std::move(on_failure));
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    audio_mute_ = audio_mute;
    video_mute_ = video_mute;
    dialog_manager_->AcceptCall(call_id, sdp, MuteFlags{audio_mute_, video_mute_},
                                std::move(success), std::move(failure));
  });
}

void P2pSignalingClientImpl::ConfirmCall(const std::string& call_id,
                                         SuccessCallback on_success,
                                         FailureCallback on_failure) {
  auto success = WrapSuccess("ConfirmCall", std::move(on_success));
  auto failure = WrapFailure("ConfirmCall", std::move(on_failure));
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    dialog_manager_->ConfirmCall(call_id, std::move(success), std::move(failure));
  });
}

void P2pSignalingClientImpl::UpdateSession(const std::string& call_id,
                                           uint8_t action,
                                           const std::string& payload,
                                           SuccessCallback on_success,
                                           FailureCallback on_failure) {
  auto success = WrapSuccess("UpdateSession", std::move(on_success));
  auto failure = WrapFailure("UpdateSession", std::move(on_failure));
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    dialog_manager_->UpdateSession(call_id, action, payload, std::move(success),
                                   std::move(failure));
  });
}

void P2pSignalingClientImpl::SendCustomMessage(const std::string& call_id,
                                               const std::string& content_type,
                                               const std::string& content,
                                               MessageIdCallback on_success,
                                               FailureCallback on_failure) {
  auto success = WrapSuccess("SendCustomMessage", std::move(on_success));
  auto failure = WrapFailure("SendCustomMessage", std::move(on_failure));
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    dialog_manager_->SendCustomMessage(call_id, content_type, content, std::move(success),
                                       std::move(failure));
  });
}

void P2pSignalingClientImpl::RespondCustomMessage(const std::string& message_id,
                                                  const std::string& content_type,
                                                  const std::string& content,
                                                  SuccessCallback on_success,
                                                  FailureCallback on_failure) {
  auto success = WrapSuccess("RespondCustomMessage", std::move(on_success));
  auto failure = WrapFailure("RespondCustomMessage", std::move(on_failure));
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    dialog_manager_->RespondCustomMessage(message_id, content_type, content, std::move(success),
                                          std::move(failure));
  });
}

void P2pSignalingClientImpl::Hangup(const std::string& call_id,
                                    int32_t reason,
                                    const std::string& extra,
                                    bool release_only,
                                    SuccessCallback on_success,
                                    FailureCallback on_failure) {
  auto success = WrapSuccess("Hangup", std::move(on_success));
  auto failure = WrapFailure("Hangup", std::move(on_failure));
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    dialog_manager_->Hangup(call_id, reason, extra, release_only, std::move(success),
                            std::move(failure));
  });
}

void P2pSignalingClientImpl::KeepCallAlive(const std::string& call_id) {
  SdkThread::Invoke(RTC_FROM_HERE, [&] { dialog_manager_->KeepCallAlive(call_id); });
}

void P2pSignalingClientImpl::SetRingAttachment(const std::string& attachment) {
  SdkThread::Invoke(RTC_FROM_HERE, [&] { dialog_manager_->SetRingAttachment(attachment); });
}

void P2pSignalingClientImpl::UpdateSessionStatus(const std::string& call_id,
                                                 bool audio_mute,
                                                 bool video_mute,
                                                 SuccessCallback on_success,
                                                 FailureCallback on_failure) {
  auto success = WrapSuccess("UpdateSessionStatus", std::move(on_success));
  auto failure = WrapFailure("UpdateSessionStatus", std::move(on_failure));
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    audio_mute_ = audio_mute;
    video_mute_ = video_mute;
    dialog_manager_->UpdateSessionStatus(call_id, MuteFlags{audio_mute_, video_mute_},
                                         std::move(success), std::move(failure));
  });
}

void P2pSignalingClientImpl::EnableVideoCall(bool enabled) {
  SdkThread::Invoke(RTC_FROM_HERE, [&] { dialog_manager_->EnableVideoCall(enabled); });
}

MuteFlags P2pSignalingClientImpl::mute_flags() const {
  MuteFlags flags;
  SdkThread::Invoke(RTC_FROM_HERE, [&] { flags = MuteFlags{audio_mute_, video_mute_}; });
  return flags;
}

}  // namespace zuv::p2p
