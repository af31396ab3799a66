// RtcEngineImpl: the joined session's data-sync client. Its events arrive on
// the data-sync client's threads and go straight to the messaging client and
// the subtitles; once ReleaseDsClient has returned (on another thread than a
// delivering one) none arrives any more.
#include <atomic>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/protector/data_sync_adapter.h"
#include "src/engine/engine_impl.h"

namespace vela::rtc {

class RtcEngineImpl::DsClientEvents final : public zuv::conference::DsClientListener {
 public:
  // The engine withdraws this listener before it is destroyed.
  explicit DsClientEvents(RtcEngineImpl* engine) : engine_(engine) {}
  void Open() { open_.store(true); }
  // Also stops the rest of a delivery pass running on this thread.
  void Close() { open_.store(false); }

  void OnReady() override {
    if (open_.load())
      engine_->OnDsClientReady();
  }
  void OnError(int32_t code) override {
    if (open_.load())
      engine_->OnDsClientError(code);
  }
  void OnSessionCreate(const zuv::conference::DsSessionKey& key, const std::string& user_data) override {
    if (open_.load())
      engine_->OnDataSyncSessionCreate(key.type, key.id, user_data);
  }
  void OnSessionClose(const zuv::conference::DsSessionKey& key, int32_t reason) override {
    if (open_.load())
      engine_->OnDataSyncSessionClose(key.type, key.id, std::to_string(reason));
  }

 private:
  RtcEngineImpl* const engine_;
  std::atomic<bool> open_{false};
};

void RtcEngineImpl::TakeDsClient(const std::shared_ptr<EngineConferenceClient>& client) {
  std::shared_ptr<zuv::conference::DsClient> ds = client ? client->GetDsClient() : nullptr;
  if (!ds) {
    VELA_LOG(INFO) << "no data-sync client for this session";
    return;
  }
  ReleaseDsClient();
  std::shared_ptr<DsClientEvents> events;
  {
    std::lock_guard<std::mutex> lock(ds_client_mutex_);
    if (!ds_events_)
      ds_events_ = std::make_shared<DsClientEvents>(this);
    ds_client_ = ds;
    events = ds_events_;
  }
  // The users hold the client before its first event can reach them.
  if (auto rtm = Load(rtm_client_))
    rtm->SetDsClient(ds);
  if (auto subtitles = Load(subtitle_manager_))
    subtitles->SetDsClient(ds);
  events->Open();
  ds->SetListener(events.get());
  VELA_LOG(INFO) << "data-sync client taken";
}

void RtcEngineImpl::ReleaseDsClient() {
  std::shared_ptr<zuv::conference::DsClient> ds;
  std::shared_ptr<DsClientEvents> events;
  {
    std::lock_guard<std::mutex> lock(ds_client_mutex_);
    ds.swap(ds_client_);
    events = ds_events_;
  }
  if (!ds)
    return;
  if (events)
    events->Close();
  // Waits for an event being delivered on another thread.
  ds->SetListener(nullptr);
  VELA_LOG(INFO) << "data-sync client released";
}

void RtcEngineImpl::OnDsClientReady() {
  if (auto rtm = Load(rtm_client_))
    rtm->OnReady();
}

void RtcEngineImpl::OnDsClientError(int code) {
  VELA_LOG(WARNING) << "data-sync client error " << code;
  if (auto rtm = Load(rtm_client_))
    rtm->OnError(code);
}

}  // namespace vela::rtc
