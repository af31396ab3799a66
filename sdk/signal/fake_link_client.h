// In-process test double of the link client: signal channels whose
// connection, responses and server requests the test drives. Every listener
// call and handler runs on the double's own "link client" thread, as with the
// real link client. Test-only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link_client/link_client.h"
#include "media_engine/rtc_base/message_thread.h"

namespace zuv::signal::test {

class FakeLinkClient;

class FakeEvent : public mvx::IEvent {
 public:
  FakeEvent(std::string method, std::string payload, bool need_response)
      : method_(std::move(method)), payload_(std::move(payload)), need_response_(need_response) {}
  std::string GetMethod() const override { return method_; }
  std::string GetPayload() const override { return payload_; }
  bool NeedResponse() const override { return need_response_; }
  void SetResponse(const std::string& payload) override {
    response_ = payload;
    has_response_ = true;
  }
  const std::string& response() const { return response_; }
  bool has_response() const { return has_response_; }

 private:
  std::string method_, payload_;
  bool need_response_;
  std::string response_;
  bool has_response_ = false;
};

class FakeSignalChannel : public mvx::SignalChannel {
 public:
  struct Request {
    std::string method;
    std::string payload;
  };

  FakeSignalChannel(FakeLinkClient* owner, const mvx::SignalChannelOptions& options)
      : owner_(owner), options_(options) {}

  // mvx::SignalChannel
  void SetListener(mvx::SignalChannelListener* listener) override;
  int32_t Init() override;
  int32_t Emit(const std::string& method, const std::string& payload, ResponseHandler handler) override;
  int32_t RegisterEvent(const std::string& method, EventHandler handler) override;
  void UnregisterAllEvents() override;
  void Disconnect() override;
  bool CarriesDataSync() const override { return carries_data_sync.load(); }

  // ---- Test control (any thread; the effects run on the link thread) ------
  // The connection comes up / goes down with `reason`.
  void SimulateConnected();
  void SimulateDisconnect(int32_t reason);
  // The server answers a keepalive ping of the connection.
  void SimulateKeepaliveAnswer();
  // Answers the oldest unanswered request (false when none).
  bool Respond(const std::string& payload);
  // A server request; returns the answer that the channel would send (empty
  // when none was set).
  std::shared_ptr<FakeEvent> PushRequest(const std::string& method, const std::string& payload,
                                         bool need_response);

  const mvx::SignalChannelOptions& options() const { return options_; }
  std::vector<Request> requests();
  size_t unanswered();
  bool has_listener();
  std::vector<std::string> registered_events();
  bool closed();

  // Set before use.
  int32_t init_result = 0;
  int32_t emit_result = 0;
  // Whether the connection carries the bound data-sync channel; any time.
  std::atomic<bool> carries_data_sync{false};
  // Answer every request at once with this function's payload (when set).
  std::function<std::string(const Request&)> auto_responder;

 private:
  FakeLinkClient* owner_;
  const mvx::SignalChannelOptions options_;
  std::mutex mutex_;
  mvx::SignalChannelListener* listener_ = nullptr;
  std::vector<Request> requests_;
  std::vector<std::pair<Request, ResponseHandler>> pending_;
  std::map<std::string, EventHandler> events_;
  bool connected_ = false;
  bool closed_ = false;
};

class FakeLinkClient : public mvx::LinkClient {
 public:
  FakeLinkClient();
  ~FakeLinkClient() override;

  void SetConfig(const mvx::LinkClientOptions& options) override { options_ = options; }
  void InitDS(const std::string& participant_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    init_ds_calls_.push_back(participant_id);
  }
  std::shared_ptr<mvx::SignalChannel> CreateSignalChannel(const mvx::SignalChannelOptions& options) override;
  void SetListener(mvx::LinkClientListener*) override {}
  std::shared_ptr<mvx::DsChannel> CreateDsChannel(int32_t, const std::string&, const std::string&) override {
    return nullptr;
  }
  int32_t DestroyDsChannel(int32_t, const std::string&) override { return -1; }
  void Destroy() override {}

  // Runs `f` on the link thread and waits.
  void RunOnLinkThread(const std::function<void()>& f);
  rtc::MessageThread* link_thread() const { return thread_.get(); }
  std::vector<std::shared_ptr<FakeSignalChannel>> channels();
  std::shared_ptr<FakeSignalChannel> last_channel();
  // The participant ids InitDS was called with, in order.
  std::vector<std::string> init_ds_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return init_ds_calls_;
  }

  // Channels connect by themselves after Init() when set.
  bool auto_connect = false;
  // Applied to each new channel.
  std::function<void(FakeSignalChannel*)> on_channel_created;

 private:
  std::unique_ptr<rtc::MessageThread> thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSignalChannel>> channels_;
  mvx::LinkClientOptions options_;
  std::vector<std::string> init_ds_calls_;
};

}  // namespace zuv::signal::test
