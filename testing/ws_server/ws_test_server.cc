// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include "testing/ws_server/ws_test_server.h"

#include <atomic>
#include <future>
#include <map>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

namespace vela::testing {
namespace {

namespace asio = websocketpp::lib::asio;

// The test server gives a peer little time for the closing handshakes.
template <typename Base>
struct QuickClose : Base {
  struct transport_config : Base::transport_config {
    static const long timeout_socket_shutdown = 300;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
  static const long timeout_close_handshake = 1000;
};
using PlainConfig = QuickClose<websocketpp::config::asio>;
using TlsConfig = QuickClose<websocketpp::config::asio_tls>;

template <typename Config>
class Server final : public WsTestServer {
 public:
  using Endpoint = websocketpp::server<Config>;

  ~Server() override {
    asio::post(io_, [this] {
      websocketpp::lib::error_code ec;
      endpoint_.stop_listening(ec);
      // Terminating runs the close handler, which edits the set.
      auto connections = connections_;
      for (auto& hdl : connections) {
        if (auto con = endpoint_.get_con_from_hdl(hdl, ec)) con->terminate(websocketpp::lib::error_code());
      }
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  bool Init(const Options& options) {
    endpoint_.clear_access_channels(websocketpp::log::alevel::all);
    endpoint_.clear_error_channels(websocketpp::log::elevel::all);
    endpoint_.init_asio(&io_);
    endpoint_.set_reuse_addr(true);
    SetTls(options);
    endpoint_.set_open_handler([this](websocketpp::connection_hdl hdl) {
      connections_.insert(hdl);
      ++accepted_;
      ++open_;
    });
    endpoint_.set_close_handler([this](websocketpp::connection_hdl hdl) { Gone(hdl); });
    endpoint_.set_fail_handler([this](websocketpp::connection_hdl) {});
    endpoint_.set_message_handler([this](websocketpp::connection_hdl hdl, typename Endpoint::message_ptr msg) {
      OnMessage(hdl, msg);
    });
    websocketpp::lib::error_code ec;
    asio::ip::tcp::endpoint at(asio::ip::make_address(options.ipv6 ? "::1" : "127.0.0.1"), 0);
    endpoint_.listen(at, ec);
    if (ec) {
      std::cerr << "ws test server: listen: " << ec.message() << "\n";
      return false;
    }
    asio::error_code aec;
    auto local = endpoint_.get_local_endpoint(aec);
    if (aec) return false;
    port_ = local.port();
    endpoint_.start_accept(ec);
    if (ec) return false;
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  uint16_t port() const override { return port_; }
  int accepted() const override { return accepted_.load(); }
  int open() const override { return open_.load(); }
  uint64_t bytes_received() const override { return received_.load(); }

  void CloseAll() override {
    std::promise<void> done;
    asio::post(io_, [this, &done] {
      auto connections = connections_;
      for (auto& hdl : connections) {
        websocketpp::lib::error_code ec;
        endpoint_.close(hdl, websocketpp::close::status::going_away, "bye", ec);
      }
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void Gone(websocketpp::connection_hdl hdl) {
    if (connections_.erase(hdl)) --open_;
    sinks_.erase(hdl);
  }

  void OnMessage(websocketpp::connection_hdl hdl, typename Endpoint::message_ptr msg) {
    const std::string& payload = msg->get_payload();
    received_ += payload.size();
    websocketpp::lib::error_code ec;
    auto con = endpoint_.get_con_from_hdl(hdl, ec);
    if (!con) return;
    const std::string resource = con->get_resource();
    if (resource.rfind("/sink", 0) == 0) {
      auto& sink = sinks_[hdl];
      if (sink.target == 0) {
        auto at = resource.find("n=");
        sink.target = at == std::string::npos ? 1 : std::strtoull(resource.c_str() + at + 2, nullptr, 10);
      }
      sink.count += payload.size();
      if (!sink.done && sink.count >= sink.target) {
        sink.done = true;
        endpoint_.send(hdl, "done", websocketpp::frame::opcode::text, ec);
      }
      return;
    }
    endpoint_.send(hdl, payload, msg->get_opcode(), ec);
  }

  void SetTls(const Options& options);

  struct Sink {
    uint64_t target = 0;
    uint64_t count = 0;
    bool done = false;
  };

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor())};
  Endpoint endpoint_;
  std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> connections_;
  std::map<websocketpp::connection_hdl, Sink, std::owner_less<websocketpp::connection_hdl>> sinks_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<uint64_t> received_{0};
  uint16_t port_ = 0;
  std::thread thread_;
};

template <>
void Server<PlainConfig>::SetTls(const Options&) {}

template <>
void Server<TlsConfig>::SetTls(const Options& options) {
  endpoint_.set_tls_init_handler([options](websocketpp::connection_hdl) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3);
    ctx->use_certificate_chain_file(options.cert_file);
    ctx->use_private_key_file(options.key_file, asio::ssl::context::pem);
    return ctx;
  });
}

}  // namespace

std::unique_ptr<WsTestServer> WsTestServer::Start(const Options& options) {
  if (options.tls) {
    auto server = std::make_unique<Server<TlsConfig>>();
    if (!server->Init(options)) return nullptr;
    return server;
  }
  auto server = std::make_unique<Server<PlainConfig>>();
  if (!server->Init(options)) return nullptr;
  return server;
}

}  // namespace vela::testing
