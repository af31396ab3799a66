/*
 * Runs a WebSocket endpoint on an io_context served by one private thread, echoing messages or,
 * for a sink path, counting bytes and replying once. Start hands the server out only after Init
 * has both an endpoint and a running thread. The connection set and the sink table have no lock,
 * because they are touched only by endpoint handlers and by work posted to the io_context. The
 * counters are atomic so that a test can read them from its own thread.
 */
#include "testing/ws_server/ws_test_server.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "testing/ws_server/ws_server_endpoint.h"

namespace vela::testing {
namespace {

namespace asio = boost::asio;
using Hdl = WsServerEndpoint::Hdl;

// websocketpp::close::status::going_away
constexpr uint16_t kGoingAway = 1001;

class Server final : public WsTestServer {
 public:
  ~Server() override {
    // Posted because the set belongs to the server thread. The stop is needed as well: work_ would
    // otherwise keep run() from returning, and the join below would hang.
    asio::post(io_, [this] {
      endpoint_->StopListening();
      // Terminating runs the close handler, which edits the set.
      auto connections = connections_;
      for (auto& hdl : connections) endpoint_->Terminate(hdl);
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  bool Init(const Options& options) {
    WsServerEndpoint::Handlers handlers;
    handlers.open = [this](Hdl hdl) {
      connections_.insert(hdl);
      ++accepted_;
      ++open_;
    };
    handlers.close = [this](Hdl hdl) { Gone(hdl); };
    handlers.message = [this](Hdl hdl, const std::string& payload, bool binary) { OnMessage(hdl, payload, binary); };
    endpoint_ = WsServerEndpoint::Listen(io_, {options.tls, options.cert_file, options.key_file, options.ipv6},
                                         std::move(handlers), "ws test server");
    if (!endpoint_) return false;
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  uint16_t port() const override { return endpoint_->port(); }
  int accepted() const override { return accepted_.load(); }
  int open() const override { return open_.load(); }
  uint64_t bytes_received() const override { return received_.load(); }

  // Blocks until the close calls have been made, not until the peers have answered, so open() may
  // still be above zero afterwards. A call from the server thread would deadlock.
  void CloseAll() override {
    std::promise<void> done;
    asio::post(io_, [this, &done] {
      auto connections = connections_;
      for (auto& hdl : connections) endpoint_->Close(hdl, kGoingAway, "bye");
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void Gone(const Hdl& hdl) {
    // Counts down only if the handle was still in the set, so a repeated close cannot count twice.
    if (connections_.erase(hdl)) --open_;
    sinks_.erase(hdl);
  }

  void OnMessage(const Hdl& hdl, const std::string& payload, bool binary) {
    received_ += payload.size();
    const std::string resource = endpoint_->Resource(hdl);
    if (resource.empty()) return;  // the connection is gone
    if (resource.rfind("/sink", 0) == 0) {
      // The first message creates the entry and sets its target: "/sink?n=10" gives 10, a path
      // without "n=" gives 1. With target 10 and messages of 4 bytes the count runs 4, 8, 12, and
      // the third message triggers the single "done".
      auto& sink = sinks_[hdl];
      if (sink.target == 0) {
        auto at = resource.find("n=");
        sink.target = at == std::string::npos ? 1 : std::strtoull(resource.c_str() + at + 2, nullptr, 10);
      }
      sink.count += payload.size();
      if (!sink.done && sink.count >= sink.target) {
        sink.done = true;
        endpoint_->Send(hdl, "done", false);
      }
      return;
    }
    endpoint_->Send(hdl, payload, binary);
  }

  struct Sink {
    uint64_t target = 0;
    uint64_t count = 0;
    bool done = false;
  };

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor())};
  std::unique_ptr<WsServerEndpoint> endpoint_;
  std::set<Hdl, std::owner_less<Hdl>> connections_;
  std::map<Hdl, Sink, std::owner_less<Hdl>> sinks_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<WsTestServer> WsTestServer::Start(const Options& options) {
  auto server = std::make_unique<Server>();
  if (!server->Init(options)) return nullptr;
  return server;
}

}  // namespace vela::testing
