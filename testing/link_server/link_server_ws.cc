// The link server over WebSocket (ws or wss). Built as C++17: websocketpp
// 0.8.2 does not compile as C++20.
#include <future>
#include <map>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "testing/link_server/link_server_core.h"
#include "testing/ws_server/ws_server_endpoint.h"

namespace vela::testing {

namespace {

namespace asio = websocketpp::lib::asio;

template <typename Config>
class WsLinkServer final : public LinkServerCore {
 public:
  using Endpoint = websocketpp::server<Config>;
  using Hdl = websocketpp::connection_hdl;

  ~WsLinkServer() override {
    asio::post(io_, [this] {
      websocketpp::lib::error_code ec;
      endpoint_.stop_listening(ec);
      for (auto& p : hdls_) {
        if (auto con = endpoint_.get_con_from_hdl(p.second, ec)) con->terminate(websocketpp::lib::error_code());
      }
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  bool Init(const Options& options) {
    ws_endpoint::Prepare(endpoint_, io_);
    ws_endpoint::SetTls(endpoint_, options.cert_file, options.key_file);
    endpoint_.set_open_handler([this](Hdl hdl) {
      const uint64_t id = next_id_++;
      ids_.emplace(hdl, id);
      hdls_.emplace(id, hdl);
      OnOpen(id);
    });
    endpoint_.set_close_handler([this](Hdl hdl) { Gone(hdl); });
    endpoint_.set_fail_handler([](Hdl) {});
    endpoint_.set_message_handler([this](Hdl hdl, typename Endpoint::message_ptr msg) {
      auto it = ids_.find(hdl);
      if (it == ids_.end()) return;
      const std::string& bytes = msg->get_payload();
      OnBytes(it->second, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    });
    port_ = ws_endpoint::ListenOnLoopback(endpoint_, options.ipv6, "link test server");
    if (port_ == 0) return false;
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  uint16_t port() const override { return port_; }

 protected:
  void Send(uint64_t peer, const std::string& bytes) override {
    auto it = hdls_.find(peer);
    if (it == hdls_.end()) return;
    websocketpp::lib::error_code ec;
    endpoint_.send(it->second, bytes, websocketpp::frame::opcode::binary, ec);
  }

  void Close(uint64_t peer) override {
    auto it = hdls_.find(peer);
    if (it == hdls_.end()) return;
    websocketpp::lib::error_code ec;
    endpoint_.close(it->second, websocketpp::close::status::normal, "", ec);
  }

  void Drop(uint64_t peer) override {
    auto it = hdls_.find(peer);
    if (it == hdls_.end()) return;
    websocketpp::lib::error_code ec;
    if (auto con = endpoint_.get_con_from_hdl(it->second, ec)) con->terminate(websocketpp::lib::error_code());
  }

  void RunOnThread(const std::function<void()>& fn) const override {
    std::promise<void> done;
    asio::post(const_cast<asio::io_context&>(io_), [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void Gone(Hdl hdl) {
    auto it = ids_.find(hdl);
    if (it == ids_.end()) return;
    const uint64_t id = it->second;
    ids_.erase(it);
    hdls_.erase(id);
    OnGone(id);
  }

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor())};
  Endpoint endpoint_;
  // Server thread.
  std::map<Hdl, uint64_t, std::owner_less<Hdl>> ids_;
  std::map<uint64_t, Hdl> hdls_;
  uint64_t next_id_ = 1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<LinkTestServer> StartWebSocketLinkServer(const LinkTestServer::Options& options) {
  return ws_endpoint::Start<LinkTestServer, WsLinkServer>(options);
}

}  // namespace vela::testing
