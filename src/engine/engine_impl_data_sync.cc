// RtcEngineImpl: the joined session's data-sync client. The engine listens to
// it from the start of the conference join, so that a readiness reported
// while the join is still being answered is not lost, and hands it to the
// messaging client and the subtitles after the join: what arrived before
// then (the readiness, sessions created and closed) reaches them right after
// the hand-over, in order. Events arrive on the data-sync client's threads
// and go straight to the users; once ReleaseDsClient has returned (on another
// thread than a delivering one) none arrives any more.
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/protector/data_sync_adapter.h"
#include "src/engine/engine_impl.h"

namespace vela::rtc {

namespace {

// Session events kept for the hand-over; more are dropped, oldest first.
constexpr size_t kMaxHeldSessionEvents = 1024;

}  // namespace

class RtcEngineImpl::DsClientEvents final : public zuv::conference::DsClientListener {
 public:
  // The engine withdraws this listener before it is destroyed.
  explicit DsClientEvents(RtcEngineImpl* engine) : engine_(engine) {}

  // Listening, holding events until HandOver.
  void Open() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    open_ = true;
    handed_over_ = false;
    ready_ = false;
    held_.clear();
  }
  // The users hold the client: what was held reaches them now.
  void HandOver() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!open_ || handed_over_)
      return;
    handed_over_ = true;
    if (ready_)
      engine_->OnDsClientReady();
    std::deque<Held> held;
    held.swap(held_);
    for (Held& h : held) {
      if (!open_)
        break;  // a user left inside one of them
      if (h.create)
        engine_->OnDataSyncSessionCreate(h.type, h.id, h.text);
      else
        engine_->OnDataSyncSessionClose(h.type, h.id, h.text);
    }
  }
  // Also stops the rest of a delivery running on this thread.
  void Close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    open_ = false;
    held_.clear();
  }

  void OnReady() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!open_)
      return;
    if (!handed_over_) {
      ready_ = true;
      return;
    }
    engine_->OnDsClientReady();
  }
  void OnError(int32_t code) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!open_)
      return;
    if (!handed_over_) {
      // A broken link is not ready until it says so again.
      if (code == -1001)
        ready_ = false;
      return;
    }
    engine_->OnDsClientError(code);
  }
  void OnSessionCreate(const zuv::conference::DsSessionKey& key, const std::string& user_data) override {
    Session(true, key, user_data);
  }
  void OnSessionClose(const zuv::conference::DsSessionKey& key, int32_t reason) override {
    Session(false, key, std::to_string(reason));
  }

 private:
  struct Held {
    bool create;
    int type;
    std::string id;
    std::string text;
  };
  void Session(bool create, const zuv::conference::DsSessionKey& key, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!open_)
      return;
    if (!handed_over_) {
      if (held_.size() >= kMaxHeldSessionEvents) {
        VELA_LOG(ERROR) << "data-sync session events before the join: more than " << kMaxHeldSessionEvents
                        << ", the oldest dropped";
        held_.pop_front();
      }
      held_.push_back(Held{create, key.type, key.id, text});
      return;
    }
    if (create)
      engine_->OnDataSyncSessionCreate(key.type, key.id, text);
    else
      engine_->OnDataSyncSessionClose(key.type, key.id, text);
  }

  RtcEngineImpl* const engine_;
  // Held while a user is called: a release on another thread waits for it.
  std::recursive_mutex mutex_;
  bool open_ = false;
  bool handed_over_ = false;
  bool ready_ = false;
  std::deque<Held> held_;
};

void RtcEngineImpl::ListenDsClient(const std::shared_ptr<EngineConferenceClient>& client) {
  if (!client)
    return;
  {
    std::lock_guard<std::mutex> lock(ds_client_mutex_);
    if (ds_owner_ == client.get() && ds_client_)
      return;
  }
  std::shared_ptr<zuv::conference::DsClient> ds = client->GetDsClient();
  if (!ds)
    return;
  ReleaseDsClient();
  std::shared_ptr<DsClientEvents> events;
  {
    std::lock_guard<std::mutex> lock(ds_client_mutex_);
    if (!ds_events_)
      ds_events_ = std::make_shared<DsClientEvents>(this);
    ds_client_ = ds;
    ds_owner_ = client.get();
    events = ds_events_;
  }
  events->Open();
  ds->SetListener(events.get());
}

void RtcEngineImpl::TakeDsClient(const std::shared_ptr<EngineConferenceClient>& client) {
  std::shared_ptr<zuv::conference::DsClient> ds;
  {
    std::lock_guard<std::mutex> lock(ds_client_mutex_);
    if (ds_owner_ == client.get())
      ds = ds_client_;
  }
  // Not offered when the join started (its link client came later).
  if (!ds) {
    ListenDsClient(client);
    std::lock_guard<std::mutex> lock(ds_client_mutex_);
    if (ds_owner_ == client.get())
      ds = ds_client_;
  }
  if (!ds) {
    VELA_LOG(INFO) << "no data-sync client for this session";
    return;
  }
  std::shared_ptr<DsClientEvents> events;
  {
    std::lock_guard<std::mutex> lock(ds_client_mutex_);
    events = ds_events_;
  }
  if (auto rtm = Load(rtm_client_))
    rtm->SetDsClient(ds);
  if (auto subtitles = Load(subtitle_manager_))
    subtitles->SetDsClient(ds);
  if (events)
    events->HandOver();
  VELA_LOG(INFO) << "data-sync client handed over";
}

void RtcEngineImpl::ReleaseDsClient(const EngineConferenceClient* owner) {
  std::shared_ptr<zuv::conference::DsClient> ds;
  std::shared_ptr<DsClientEvents> events;
  {
    std::lock_guard<std::mutex> lock(ds_client_mutex_);
    if (owner != nullptr && owner != ds_owner_)
      return;
    ds.swap(ds_client_);
    ds_owner_ = nullptr;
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
