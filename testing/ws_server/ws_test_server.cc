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

#include "testing/ws_server/ws_server_endpoint.h"

namespace vela::testing {
namespace {

namespace asio = websocketpp::lib::asio;

using ws_endpoint::PlainConfig;
using ws_endpoint::TlsConfig;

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
    ws_endpoint::Prepare(endpoint_, io_);
    ws_endpoint::SetTls(endpoint_, options.cert_file, options.key_file);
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
    port_ = ws_endpoint::ListenOnLoopback(endpoint_, options.ipv6, "ws test server");
    if (port_ == 0) return false;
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

}  // namespace

std::unique_ptr<WsTestServer> WsTestServer::Start(const Options& options) {
  return ws_endpoint::Start<WsTestServer, Server>(options);
}

}  // namespace vela::testing
