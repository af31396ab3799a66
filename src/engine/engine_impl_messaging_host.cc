// The engine's messaging client and subtitle manager behind the engine's
// collaborator interfaces: RtmClientImpl with the AI-agent client as its
// agent router (the two modules do not link each other; they meet here), and
// RtcEngineSubtitleManagerImpl. Both are made once per engine, at its
// construction, with the engine's event dispatcher.
#include <json/json.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_internal.h"
#include "src/rtm/rtm_client_impl.h"
#include "src/rtm_agent/rtm_agent_client_impl.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/subtitles/subtitle_manager_impl.h"

namespace vela::rtc {

class EngineMessagingHost {
 public:
  // The statistics event of a session member whose participant the
  // conference never reported.
  static void ReportUserNotFound(const std::weak_ptr<RtcEngineImpl>& weak, const std::string& action,
                                 const std::string& remote_pid) {
    auto engine = weak.lock();
    if (!engine)
      return;
    auto stats = engine->Load(engine->engine_stats_);
    if (!stats)
      return;
    Json::Value event(Json::objectValue);
    event["logCatgory"] = "rtm";
    event["module"] = "rtm";
    event["event"] = "user_not_found";
    event["action"] = action;
    event["date"] = Json::Int64(EngineNowMs());
    event["participantId"] = engine->participant_id();
    event["remoteParticipantId"] = remote_pid;
    stats->SendStatsEvent(CompactJsonText(event, false));
  }

  static std::weak_ptr<RtcEngineImpl> WeakEngine(RtcEngineImpl& engine) { return engine.weak_self(); }
};

namespace {

class EngineMessagingImpl final : public EngineMessaging {
 public:
  explicit EngineMessagingImpl(std::shared_ptr<RtmClientImpl> client) : client_(std::move(client)) {}
  // Sessions bound to a data-sync client the engine did not take back with a
  // leave (a Destroy during a join) go with the engine.
  ~EngineMessagingImpl() override { client_->Reset(); }

  RtmClient* GetRtmClient() override { return client_.get(); }
  void SetAgentUserId(const std::string& user_id) override { client_->SetAgentUserId(user_id); }
  void HandleWhenRejoinSuccess() override { client_->HandleWhenRejoinSuccess(); }
  void HandleWhenRejoin() override { client_->HandleWhenRejoin(); }
  void OnParticipantJoined(const std::string& user_id, const std::string& participant_id) override {
    client_->HandleWhenParticipantJoined(user_id, participant_id);
  }
  void OnParticipantLeft(const std::string& user_id, const std::string& participant_id) override {
    client_->HandleWhenParticipantLeft(user_id, participant_id);
  }
  void SetLimits(int max_msg_len, int qps, int event_timeout_ms) override {
    client_->SetConfig(max_msg_len, qps, event_timeout_ms);
  }
  void OnSessionCreate(int type, const std::string& session, const std::string& extra) override {
    client_->OnSessionCreate(zuv::conference::DsSessionKey{type, session}, extra);
  }
  void OnSessionClose(int type, const std::string& session, const std::string& reason) override {
    client_->OnSessionClose(zuv::conference::DsSessionKey{type, session}, reason);
  }
  void OnLeave() override { client_->Reset(); }
  void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) override {
    client_->SetDsClient(std::move(client));
  }
  void OnReady() override { client_->OnReady(); }
  void OnError(int code) override { client_->OnError(code); }

 private:
  const std::shared_ptr<RtmClientImpl> client_;
};

class EngineSubtitlesImpl final : public EngineSubtitles {
 public:
  explicit EngineSubtitlesImpl(std::unique_ptr<RtcEngineSubtitleManagerImpl> manager)
      : manager_(std::move(manager)) {}

  RtcEngineSubtitleManager* GetSubtitleManager() override { return manager_.get(); }
  void SetIds(const std::string& room_id, const std::string& user_id, const std::string& participant_id) override {
    manager_->SetIds(room_id, user_id, participant_id);
  }
  void SetOsName(const std::string& os_name) override { manager_->SetOsName(os_name); }
  void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) override {
    manager_->SetDsClient(std::move(client));
  }
  void DropDsClient() override { manager_->SetDsClient(nullptr); }
  void UpdateLanguages(const std::vector<std::string>& speak, const std::vector<std::string>& translate) override {
    manager_->UpdateLanguages(speak, translate);
  }
  void OnSessionCreate(const std::string& session, const std::string& extra) override {
    manager_->OnSessionCreate(session, extra);
  }
  void OnSessionClose(const std::string& session, const std::string& reason) override {
    manager_->OnSessionClose(session, reason);
  }
  void ResetSession() override { manager_->ResetSession(); }
  void SubscribeSubtitle(bool sub) override { manager_->SubscribeSubtitle(sub); }

 private:
  const std::unique_ptr<RtcEngineSubtitleManagerImpl> manager_;
};

}  // namespace

std::shared_ptr<EngineMessaging> MakeEngineMessaging(RtcEngineImpl& engine) {
  std::shared_ptr<EventDispatcher> dispatcher = engine.dispatcher();
  RtmClientImpl::Options options;
  options.make_agent = MakeRtmAgentRouterFactory(dispatcher);
  options.report_user_not_found = [weak = EngineMessagingHost::WeakEngine(engine)](const std::string& action,
                                                                                   const std::string& remote_pid) {
    EngineMessagingHost::ReportUserNotFound(weak, action, remote_pid);
  };
  auto client = std::make_shared<RtmClientImpl>(std::move(dispatcher), engine.remote_manager(), std::move(options));
  client->CreateAgentClient();
  return std::make_shared<EngineMessagingImpl>(std::move(client));
}

std::unique_ptr<EngineSubtitles> MakeEngineSubtitles(RtcEngineImpl& engine) {
  return std::make_unique<EngineSubtitlesImpl>(std::make_unique<RtcEngineSubtitleManagerImpl>(engine.dispatcher()));
}

}  // namespace vela::rtc
