// The link server over WebSocket (ws or wss), on the shared websocketpp test
// server endpoint (testing/ws_server).
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "testing/link_server/link_server_core.h"
#include "testing/ws_server/ws_server_endpoint.h"

namespace vela::testing {

namespace {

namespace asio = boost::asio;

// websocketpp::close::status::normal
constexpr uint16_t kNormalClose = 1000;

// The endpoint's handlers, timers and posted work run on the one thread that runs io_, so the id
// maps need no lock; code on another thread that needs them must come in through Post or
// RunOnThread.
class WsLinkServer final : public LinkServerCore {
 public:
  using Hdl = WsServerEndpoint::Hdl;

  // The maps belong to the io thread, so the connections are ended there, and io_.stop() then
  // makes run() return although work_ still holds it. After a failed Init no thread runs io_: the
  // posted lambda is destroyed uncalled, and the null endpoint_ is not touched.
  ~WsLinkServer() override {
    if (thread_.joinable()) StopConference();
    asio::post(io_, [this] {
      endpoint_->StopListening();
      for (auto& p : hdls_) endpoint_->Terminate(p.second);
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  bool Init(const Options& options) {
    WsServerEndpoint::Handlers handlers;
    // Both maps are filled before OnOpen, so an answer sent from within it already finds the
    // connection. Ids count up from 1 and are not reused.
    handlers.open = [this](Hdl hdl) {
      const uint64_t id = next_id_++;
      ids_.emplace(hdl, id);
      hdls_.emplace(id, hdl);
      OnOpen(id);
    };
    handlers.close = [this](Hdl hdl) { Gone(hdl); };
    handlers.message = [this](Hdl hdl, const std::string& bytes, bool) {
      auto it = ids_.find(hdl);
      if (it == ids_.end()) return;
      OnBytes(it->second, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    endpoint_ = WsServerEndpoint::Listen(io_, {options.tls, options.cert_file, options.key_file, options.ipv6},
                                         std::move(handlers), "link test server");
    if (!endpoint_) return false;
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  uint16_t port() const override { return endpoint_->port(); }

 protected:
  void Send(uint64_t peer, const std::string& bytes) override {
    auto it = hdls_.find(peer);
    if (it == hdls_.end()) return;
    endpoint_->Send(it->second, bytes, true);
  }

  void Close(uint64_t peer) override {
    auto it = hdls_.find(peer);
    if (it == hdls_.end()) return;
    endpoint_->Close(it->second, kNormalClose, "");
  }

  void Drop(uint64_t peer) override {
    auto it = hdls_.find(peer);
    if (it == hdls_.end()) return;
    endpoint_->Terminate(it->second);
  }

  // Waits until fn has run, which is why the lambda may capture by reference. Called on the io
  // thread itself it would block for good, as the posted lambda could not start.
  void RunOnThread(const std::function<void()>& fn) const override {
    std::promise<void> done;
    asio::post(const_cast<asio::io_context&>(io_), [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void Post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }

  void PostDelayed(int delay_ms, std::function<void()> fn) override {
    // The handler holds a copy of the pointer: without it the timer would be destroyed on return,
    // which cancels the wait, and fn would be skipped.
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delay_ms));
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& error) {
      if (!error) fn();
    });
  }

 private:
  void Gone(const Hdl& hdl) {
    auto it = ids_.find(hdl);
    if (it == ids_.end()) return;
    // The id is copied before erase invalidates the iterator, and both entries go before OnGone,
    // so a Send to this peer from there does nothing.
    const uint64_t id = it->second;
    ids_.erase(it);
    hdls_.erase(id);
    OnGone(id);
  }

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor())};
  std::unique_ptr<WsServerEndpoint> endpoint_;
  // Server thread.
  std::map<Hdl, uint64_t, std::owner_less<Hdl>> ids_;
  std::map<uint64_t, Hdl> hdls_;
  uint64_t next_id_ = 1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<LinkTestServer> StartWebSocketLinkServer(const LinkTestServer::Options& options) {
  auto server = std::make_unique<WsLinkServer>();
  if (!server->Init(options)) return nullptr;
  return server;
}

}  // namespace vela::testing
