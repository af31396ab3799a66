// SDK status synchronisation: the local status text sent to the other
// participants, and their texts turned into callbacks.
#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

namespace {
// A digit character gives its value and anything else gives 3, so '4' is reported as quality 4 and
// 'x' as quality 3.
int DigitValue(char c) { return (c >= '0' && c <= '9') ? c - '0' : 3; }
}  // namespace

// Clear comes before the post because SendLocalSdkStatusSyncInfo queues itself again after a
// round: a round left over from an earlier start would otherwise keep a second loop running beside
// the new one.
void RtcEngineImpl::StartStatusSyncLoop(std::weak_ptr<EngineConferenceClient> client) {
  std::lock_guard<std::mutex> lock(components_mutex_);
  if (!sync_state_thread_)
    return;
  sync_state_thread_->Clear();
  std::weak_ptr<RtcEngineImpl> weak = self_;
  sync_state_thread_->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("SendLocalSdkStatusSyncInfo"), [weak, client] {
    if (auto engine = weak.lock())
      engine->SendLocalSdkStatusSyncInfo(client);
  });
}

// One round of the loop: refresh the text, send it if it differs from the last confirmed one,
// queue the next round. A vanished client returns before the re-post and so ends the loop, while
// being outside a call merely skips the send.
void RtcEngineImpl::SendLocalSdkStatusSyncInfo(std::weak_ptr<EngineConferenceClient> weak_client) {
  auto client = weak_client.lock();
  if (!client)
    return;
  if (IsInCall()) {
    // A reference, so digits are rewritten in place, and only at positions the text already has.
    // With "000000", camera active, not in background, downlink 2 and uplink 1, the text becomes
    // "001021".
    std::string& text = local_status_text_;
    if (text.size() > 3) {
      std::shared_ptr<DeviceMonitor> monitor = Load(device_monitor_);
      text[3] = (monitor && monitor->IsBackground()) ? '1' : '0';
    }
    // One character holds the quality, so '0' plus the value is a digit only for 0 to 9. Without a
    // tracker the position is set to '0'.
    if (text.size() > 5)
      text[5] = static_cast<char>('0' + (engine_network_ ? engine_network_->UplinkQuality() : 0));
    if (text.size() > 4)
      text[4] = static_cast<char>('0' + (engine_network_ ? engine_network_->DownlinkQuality() : 0));
    if (text.size() > 2) {
      auto video = Load(video_);
      text[2] = (video && video->IsCameraTrackActive()) ? '1' : '0';
    }
    // The comparison is with the text stored by the success callback below. After a failure, or
    // while the answer is still due, the next round finds a difference and sends again.
    if (text != last_sent_status_text()) {
      // The callbacks may run after a later round has rewritten the member, so they carry their
      // own copy of what was sent.
      const std::string copy = text;
      VELA_LOG(INFO) << "SendLocalSdkStatusSyncInfo " << copy;
      std::weak_ptr<RtcEngineImpl> weak = weak_self();
      client->SendParticipantProperties(
          BuildStatusPropertyMessage(copy),
          [weak, copy] {
            auto engine = weak.lock();
            if (!engine)
              return;
            {
              std::lock_guard<std::mutex> lock(engine->last_sent_status_mutex_);
              engine->last_sent_status_text_ = copy;
            }
            VELA_LOG(INFO) << "SendLocalSdkStatusSyncInfo succ : " << copy;
          },
          [weak, copy](int code, const std::string& message) {
            if (!weak.lock())
              return;
            VELA_LOG(INFO) << "SendLocalSdkStatusSyncInfo fail : " << copy << ", " << code << ", " << message;
          });
    }
  }
  std::lock_guard<std::mutex> lock(components_mutex_);
  if (sync_state_thread_) {
    std::weak_ptr<RtcEngineImpl> weak = self_;
    sync_state_thread_->PostClosure(
        RTC_FROM_HERE_WITH_FUNCTION("SendLocalSdkStatusSyncInfo"),
        [weak, weak_client] {
          if (auto engine = weak.lock())
            engine->SendLocalSdkStatusSyncInfo(weak_client);
        },
        status_sync_interval_ms_.load());
  }
}

// "SdkType" is handled before "arcrtc_state_sync" because UpdateRemoteSdkStatusSyncInfo looks the
// type up: when both arrive in one map, the text must already be read by the rules of the new
// type. The lock on the type map ends with its block, as that method takes the same mutex.
void RtcEngineImpl::OnParticipantPropertiesUpdated(const std::string& user_id,
                                                   const std::map<std::string, std::string>& properties) {
  auto it = properties.find("SdkType");
  if (it != properties.end()) {
    VELA_LOG(INFO) << "OnParticipantPropertiesUpdated, " << it->first << ":" << it->second;
    std::lock_guard<std::mutex> lock(remote_status_mutex_);
    remote_sdk_types_[user_id] = it->second;
  }
  it = properties.find("arcrtc_state_sync");
  if (it != properties.end()) {
    VELA_LOG(INFO) << "OnParticipantPropertiesUpdated, " << it->first << ":" << it->second;
    UpdateRemoteSdkStatusSyncInfo(user_id, it->second);
  }
  it = properties.find("sub_audio_status");
  if (it != properties.end()) {
    VELA_LOG(INFO) << "OnParticipantPropertiesUpdated, " << it->first << ":" << it->second;
    const std::string& v = it->second;
    auto dispatcher = Load(event_dispatcher_);
    // Only the four exact one-character values pass, so v[0] exists and "2" becomes state 2; an
    // empty value or "10" raises no callback.
    if (dispatcher && (v == "0" || v == "1" || v == "2" || v == "3"))
      dispatcher->OnRemoteUserAudioSubscribeStateChanged(RTC_FROM_HERE, user_id, v[0] - '0');
  }
}

void RtcEngineImpl::OnParticipantPropertiesRemoved(const std::string&) {}

// Compares a user's new text with the stored one and raises callbacks for the positions that
// differ. remote_status_mutex_ is held from the type lookup to the last dispatcher call, so two
// texts cannot interleave between comparing, storing and reporting.
void RtcEngineImpl::UpdateRemoteSdkStatusSyncInfo(const std::string& user, const std::string& input) {
  VELA_LOG(INFO) << "UpdateRemoteSdkStatusSyncInfo " << user << ", " << input;
  auto dispatcher = Load(event_dispatcher_);
  std::lock_guard<std::mutex> lock(remote_status_mutex_);
  std::string text = input;
  // Indexing adds an empty type for a user whose type has not arrived; it differs from "2", so
  // that text is used unconverted.
  if (remote_sdk_types_[user] == "2") {
    if (text.size() > 5) {
      char converted = ConvertWebNetworkDigit(text[5]);
      VELA_LOG(INFO) << "UpdateRemoteSdkStatusSyncInfo web uplink " << text[5] << " convert to " << converted;
      text[5] = converted;
    }
    if (text.size() >= 5) {
      char converted = ConvertWebNetworkDigit(text[4]);
      VELA_LOG(INFO) << "UpdateRemoteSdkStatusSyncInfo web downlink " << text[4] << " convert to " << converted;
      text[4] = converted;
    }
  }
  auto log_background = [&](char c) {
    VELA_LOG(INFO) << "UpdateRemoteSdkStatusSyncInfo uid:" << user << ", background:" << (c == '1' ? 1 : 0);
  };
  auto log_mic = [&](char c) {
    VELA_LOG(INFO) << "UpdateRemoteSdkStatusSyncInfo uid:" << user << ", mic interrputed:" << (c == '1' ? 1 : 0);
  };
  auto log_cam = [&](char c) {
    VELA_LOG(INFO) << "UpdateRemoteSdkStatusSyncInfo uid:" << user << ", cam_open:" << (c == '1' ? 1 : 0);
  };
  auto stored_it = remote_status_texts_.find(user);
  if (stored_it == remote_status_texts_.end()) {
    // First text of this user: positions it does not hold are not reported.
    remote_status_texts_.emplace(user, text);
    // The text is stored before this check, so even without a dispatcher the next text is compared
    // with it instead of counting as the first.
    if (!dispatcher)
      return;
    if (text.size() > 3) {
      log_background(text[3]);
      if (text[3] == '1')
        dispatcher->OnUserWillResignActive(RTC_FROM_HERE, user);
      else
        dispatcher->OnUserWillBecomeActive(RTC_FROM_HERE, user);
    }
    // A first text reports an interruption only when there is one: no begin was reported before,
    // so there is nothing to end. Background and camera state are reported for either value.
    if (text.size() > 1) {
      log_mic(text[1]);
      if (text[1] == '1')
        dispatcher->OnUserAudioInterruptedBegin(RTC_FROM_HERE, user);
    }
    if (text.size() > 2) {
      log_cam(text[2]);
      dispatcher->OnUserVideoEnabled(RTC_FROM_HERE, user, text[2] == '1');
    }
    if (text.size() > 5)
      dispatcher->OnNetworkQualityChanged(RTC_FROM_HERE, user, RtcEngineNetworkQuality(DigitValue(text[5])),
                                          RtcEngineNetworkQuality(DigitValue(text[4])));
    return;
  }
  std::string& stored = stored_it->second;
  if (stored == text)
    return;
  // Positions present in both texts are compared and copied; the stored
  // text keeps its own length.
  auto changed = [&](size_t pos) {
    // With stored "0010" and text "001121", position 3 is copied and reported, giving "0011";
    // positions 4 and 5 are missing from the stored text and count as unchanged.
    if (text.size() <= pos || stored.size() <= pos || stored[pos] == text[pos])
      return false;
    stored[pos] = text[pos];
    return true;
  };
  if (changed(3)) {
    log_background(stored[3]);
    if (dispatcher) {
      if (stored[3] == '1')
        dispatcher->OnUserWillResignActive(RTC_FROM_HERE, user);
      else
        dispatcher->OnUserWillBecomeActive(RTC_FROM_HERE, user);
    }
  }
  if (changed(1)) {
    log_mic(stored[1]);
    if (dispatcher) {
      if (stored[1] == '1')
        dispatcher->OnUserAudioInterruptedBegin(RTC_FROM_HERE, user);
      else
        dispatcher->OnUserAudioInterruptedEnded(RTC_FROM_HERE, user);
    }
  }
  if (changed(2)) {
    log_cam(stored[2]);
    if (dispatcher)
      dispatcher->OnUserVideoEnabled(RTC_FROM_HERE, user, stored[2] == '1');
  }
  // Both calls are made before the test. Written as changed(5) || changed(4), a changed uplink
  // would skip the second call and leave the old downlink digit in the stored text.
  bool up = changed(5);
  bool down = changed(4);
  if ((up || down) && dispatcher && stored.size() > 5)
    dispatcher->OnNetworkQualityChanged(RTC_FROM_HERE, user, RtcEngineNetworkQuality(DigitValue(stored[5])),
                                        RtcEngineNetworkQuality(DigitValue(stored[4])));
}

}  // namespace vela::rtc
