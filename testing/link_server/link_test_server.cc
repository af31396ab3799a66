// Built as C++17: websocketpp 0.8.2 does not compile as C++20.
#include "testing/link_server/link_test_server.h"

#include <atomic>
#include <future>
#include <iostream>
#include <map>
#include <mutex>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "testing/ws_server/ws_server_endpoint.h"

#include "link_client/link_frame.h"

namespace vela::testing {

namespace {

void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void PutBytes(std::string* out, uint32_t field, const std::string& bytes) {
  PutVarint(out, (uint64_t{field} << 3) | 2);
  PutVarint(out, bytes.size());
  out->append(bytes);
}

}  // namespace

std::string AttachUserConfirmEnvelope(const std::string& pid) {
  std::string confirm;
  PutBytes(&confirm, 1, pid);  // result 0 is not encoded
  std::string ds;
  ds += "\x08\x01\x10\x04";  // field 1: 1; type: TYPE_ATTACH_USER_CONFIRM
  PutBytes(&ds, 6, confirm);
  std::string data;
  PutBytes(&data, 10, ds);
  std::string envelope = "\x08\x40";  // type kData
  PutBytes(&envelope, 64, data);
  return envelope;
}

namespace {

namespace asio = websocketpp::lib::asio;
using vela::link::Frame;

using ws_endpoint::PlainConfig;
using ws_endpoint::TlsConfig;

struct Peer {
  mvx::link::FrameDecoder decoder;
  bool hello = false;
  bool signal = false;
  bool ds = false;
};

template <typename Config>
class Server final : public LinkTestServer {
 public:
  using Endpoint = websocketpp::server<Config>;
  using Hdl = websocketpp::connection_hdl;

  ~Server() override {
    asio::post(io_, [this] {
      websocketpp::lib::error_code ec;
      endpoint_.stop_listening(ec);
      auto peers = peers_;
      for (auto& p : peers) {
        if (auto con = endpoint_.get_con_from_hdl(p.first, ec)) con->terminate(websocketpp::lib::error_code());
      }
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  bool Init(const Options& options) {
    ws_endpoint::Prepare(endpoint_, io_);
    ws_endpoint::SetTls(endpoint_, options.cert_file, options.key_file);
    endpoint_.set_open_handler([this](Hdl hdl) {
      peers_.emplace(hdl, Peer());
      ++accepted_;
      ++open_;
    });
    endpoint_.set_close_handler([this](Hdl hdl) { Gone(hdl); });
    endpoint_.set_fail_handler([](Hdl) {});
    endpoint_.set_message_handler([this](Hdl hdl, typename Endpoint::message_ptr msg) {
      OnMessage(hdl, msg->get_payload());
    });
    port_ = ws_endpoint::ListenOnLoopback(endpoint_, options.ipv6, "link test server");
    if (port_ == 0) return false;
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  uint16_t port() const override { return port_; }

  void SetScript(const Script& script) override {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
  }

  void CloseAll(uint32_t code, const std::string& reason) override {
    Run([this, code, reason] {
      Frame frame;
      frame.mutable_close()->set_code(code);
      frame.mutable_close()->set_reason(reason);
      const std::string bytes = mvx::link::EncodeFrame(frame);
      auto peers = peers_;
      for (auto& p : peers) {
        websocketpp::lib::error_code ec;
        endpoint_.send(p.first, bytes, websocketpp::frame::opcode::binary, ec);
        endpoint_.close(p.first, websocketpp::close::status::normal, "", ec);
      }
    });
  }

  void KillAll() override {
    Run([this] {
      auto peers = peers_;
      websocketpp::lib::error_code ec;
      for (auto& p : peers) {
        if (auto con = endpoint_.get_con_from_hdl(p.first, ec)) con->terminate(websocketpp::lib::error_code());
      }
    });
  }

  void SendRawAll(const std::string& bytes) override {
    Run([this, bytes] {
      for (auto& p : peers_) Send(p.first, bytes);
    });
  }

  void RequestAll(uint64_t id, const std::string& method, const std::string& payload,
                  bool need_response) override {
    Run([this, id, method, payload, need_response] {
      Frame frame;
      auto* r = frame.mutable_rpc()->mutable_request();
      r->set_id(id);
      r->set_method(method);
      r->set_payload(payload);
      r->set_need_response(need_response);
      const std::string bytes = mvx::link::EncodeFrame(frame);
      for (auto& p : peers_)
        if (p.second.signal) Send(p.first, bytes);
    });
  }

  int open() const override { return open_.load(); }
  int accepted() const override { return accepted_.load(); }
  int signal_bound() const override {
    return Query<int>([this] {
      int n = 0;
      for (auto& p : peers_) n += p.second.signal ? 1 : 0;
      return n;
    });
  }
  int ds_bound() const override {
    return Query<int>([this] {
      int n = 0;
      for (auto& p : peers_) n += p.second.ds ? 1 : 0;
      return n;
    });
  }
  uint64_t pings() const override { return pings_.load(); }
  std::vector<Hello> hellos() const override { return Locked(hellos_); }
  std::vector<Rpc> requests() const override { return Locked(requests_); }
  std::vector<Rpc> answers() const override { return Locked(answers_); }
  std::vector<uint32_t> client_closes() const override { return Locked(closes_); }
  std::vector<std::string> relayed() const override { return Locked(relayed_); }

 private:
  template <typename T>
  T Locked(const T& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }

  template <typename F>
  void Run(F fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  template <typename T, typename F>
  T Query(F fn) const {
    std::promise<T> done;
    asio::post(const_cast<asio::io_context&>(io_), [&] { done.set_value(fn()); });
    return done.get_future().get();
  }

  void Gone(Hdl hdl) {
    if (peers_.erase(hdl)) --open_;
  }

  void Send(Hdl hdl, const std::string& bytes) {
    websocketpp::lib::error_code ec;
    endpoint_.send(hdl, bytes, websocketpp::frame::opcode::binary, ec);
  }

  void SendFrame(Hdl hdl, const Frame& frame) { Send(hdl, mvx::link::EncodeFrame(frame)); }

  void Drop(Hdl hdl) {
    websocketpp::lib::error_code ec;
    if (auto con = endpoint_.get_con_from_hdl(hdl, ec)) con->terminate(websocketpp::lib::error_code());
  }

  void OnMessage(Hdl hdl, const std::string& bytes) {
    auto it = peers_.find(hdl);
    if (it == peers_.end()) return;
    it->second.decoder.Feed(bytes.data(), bytes.size());
    Frame frame;
    for (;;) {
      it = peers_.find(hdl);
      if (it == peers_.end()) return;
      const auto r = it->second.decoder.Next(&frame);
      if (r == mvx::link::FrameDecoder::Result::kNeedMore) return;
      if (r == mvx::link::FrameDecoder::Result::kError) {
        Drop(hdl);
        return;
      }
      OnFrame(hdl, it->second, frame);
    }
  }

  void OnFrame(Hdl hdl, Peer& peer, const Frame& frame) {
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      script = script_;
    }
    switch (frame.body_case()) {
      case Frame::kHello: {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          hellos_.push_back({frame.hello().token(), frame.hello().migrating()});
        }
        if (!script.answer_hello) return;
        Frame ack;
        ack.mutable_hello_ack()->set_code(script.hello_code);
        ack.mutable_hello_ack()->set_session_id("s" + std::to_string(accepted_.load()));
        SendFrame(hdl, ack);
        if (script.hello_code != 0) {
          websocketpp::lib::error_code ec;
          endpoint_.close(hdl, websocketpp::close::status::normal, "", ec);
          return;
        }
        peer.hello = true;
        return;
      }
      case Frame::kBind: {
        const uint32_t channel = frame.bind().channel();
        const uint32_t code = channel == mvx::link::kChannelSignal ? script.bind_signal_code : script.bind_ds_code;
        Frame ack;
        ack.mutable_bind_ack()->set_channel(channel);
        ack.mutable_bind_ack()->set_code(code);
        SendFrame(hdl, ack);
        if (code != 0) return;
        if (channel == mvx::link::kChannelSignal) peer.signal = true;
        if (channel == mvx::link::kChannelDataSync) {
          peer.ds = true;
          std::string pid = "pid";
          {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!script.attach_pids.empty()) {
              const size_t at = std::min(attach_count_, script.attach_pids.size() - 1);
              pid = script.attach_pids[at];
            }
            ++attach_count_;
          }
          Frame data;
          data.mutable_data()->set_payload(AttachUserConfirmEnvelope(pid));
          SendFrame(hdl, data);
        }
        return;
      }
      case Frame::kPing: {
        ++pings_;
        if (!script.answer_pings) return;
        Frame pong;
        pong.mutable_pong()->set_seq(frame.ping().seq());
        SendFrame(hdl, pong);
        return;
      }
      case Frame::kClose: {
        std::lock_guard<std::mutex> lock(mutex_);
        closes_.push_back(frame.close().code());
        return;
      }
      case Frame::kRpc: {
        if (frame.rpc().has_response()) {
          const auto& r = frame.rpc().response();
          std::lock_guard<std::mutex> lock(mutex_);
          answers_.push_back({r.id(), r.method(), r.payload()});
          return;
        }
        const auto& r = frame.rpc().request();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back({r.id(), r.method(), r.payload()});
        }
        if (!script.answer_requests) return;
        Frame answer;
        auto* response = answer.mutable_rpc()->mutable_response();
        response->set_id(r.id());
        response->set_method(r.method());
        response->set_payload(script.responder ? script.responder(r.method(), r.payload()) : r.payload());
        SendFrame(hdl, answer);
        if (script.duplicate_responses) SendFrame(hdl, answer);
        return;
      }
      case Frame::kData: {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          relayed_.push_back(frame.data().payload());
        }
        for (auto& p : peers_) {
          const bool sender = !hdl.owner_before(p.first) && !p.first.owner_before(hdl);
          if (p.second.ds && !sender) SendFrame(p.first, frame);
        }
        return;
      }
      default:
        return;
    }
  }

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor())};
  Endpoint endpoint_;
  std::map<Hdl, Peer, std::owner_less<Hdl>> peers_;  // server thread
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<uint64_t> pings_{0};
  mutable std::mutex mutex_;
  Script script_;
  size_t attach_count_ = 0;
  std::vector<Hello> hellos_;
  std::vector<Rpc> requests_;
  std::vector<Rpc> answers_;
  std::vector<uint32_t> closes_;
  std::vector<std::string> relayed_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<LinkTestServer> LinkTestServer::Start(const Options& options) {
  return ws_endpoint::Start<LinkTestServer, Server>(options);
}

}  // namespace vela::testing
