#include "testing/p2p_signaling/sio_transport.h"

#include <chrono>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sio_client/sio_client.h"
#include "sio_client/sio_message.h"
#include "sio_client/sio_socket.h"
#include "testing/p2p_signaling/message_json.h"

namespace zuv::p2p::testing {
namespace {

constexpr size_t kMaxLogLines = 200;

// A record's JSON object (message_json.h's members and types) built as a
// socket.io value in one pass: going through Json::Value first cost a second
// tree and its conversion on every send.
sio::message::ptr Text(const std::string& text) { return sio::string_message::create(text); }

sio::message::ptr PartyToSio(const SignalingUser& user) {
  sio::message::ptr party = sio::object_message::create();
  auto& map = party->get_map();
  map["uid"] = Text(user.uid);
  map["domain"] = Text(user.domain);
  map["nick"] = Text(user.nick);
  map["did"] = Text(user.did);
  map["ua"] = Text(user.ua);
  return party;
}

sio::message::ptr RecordToSio(const SignalingMessage& message) {
  sio::message::ptr record = sio::object_message::create();
  auto& map = record->get_map();
  map["type"] = Text(message.type);
  map["method"] = Text(message.method);
  map["status_code"] = sio::int_message::create(message.status_code);
  map["status_msg"] = Text(message.status_msg);
  map["call_id"] = Text(message.call_id);
  map["cseq"] = sio::int_message::create(message.cseq);
  map["from"] = PartyToSio(message.from);
  map["to"] = PartyToSio(message.to);
  map["route"] = Text(message.route);
  map["call_type"] = Text(message.call_type);
  map["biz_type"] = Text(message.biz_type);
  map["reason_code"] = sio::int_message::create(message.reason_code);
  sio::message::ptr headers = sio::object_message::create();
  for (const auto& [key, text] : message.headers) headers->get_map()[key] = Text(text);
  map["headers"] = std::move(headers);
  return record;
}

std::string TextAt(const sio::message::list& list, size_t i) {
  return i < list.size() && list[i] && list[i]->get_flag() == sio::message::flag_string ? list[i]->get_string()
                                                                                          : std::string();
}

}  // namespace

SioP2pSignalingTransport::SioP2pSignalingTransport(const std::string& uri,
                                                   const SignalingUser& device,
                                                   unsigned reconnect_delay_ms)
    : device_(device), client_(std::make_unique<sio::client>(false, 1)) {
  // A non-zero WebSocket log level keeps the client's own lines off
  // standard output (a peer process's command channel).
  client_->set_log_listener([this](const std::string& text) { Log(text); });
  client_->set_reconnect_delay(reconnect_delay_ms);
  client_->set_reconnecting_listener([this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      registered_ = false;
    }
    // What went out on the lost connection has no answer coming.
    FailPending(kConnectionLost, "connection to the relay lost", false);
    Register();
  });
  client_->set_close_listener([this](sio::client::close_reason) {
    bool closed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      registered_ = false;
      closed = closed_;
    }
    FailPending(closed ? kClosed : kConnectionLost, "connection to the relay closed", true);
  });
  client_->set_fail_listener([this] { FailPending(kConnectionLost, "no connection to the relay", true); });
  socket_ = client_->socket();
  socket_->on("p2p", [this](const std::string&, const sio::message::ptr& message, bool, sio::message::list&) {
    OnRecord(message);
  });
  // The far end of a relayed echo answers with what it got.
  socket_->on("echo", [](const std::string&, const sio::message::ptr& message, bool need_ack,
                         sio::message::list& ack) {
    if (need_ack) ack.push_back(message);
  });
  Register();
  client_->connect(uri);
}

SioP2pSignalingTransport::~SioP2pSignalingTransport() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  client_->sync_stop();
  FailPending(kClosed, "transport closed", true);
  socket_.reset();
  client_.reset();
}

void SioP2pSignalingTransport::Register() {
  sio::message::ptr id = sio::object_message::create();
  id->get_map()["uid"] = sio::string_message::create(device_.uid);
  id->get_map()["domain"] = sio::string_message::create(device_.domain);
  id->get_map()["did"] = sio::string_message::create(device_.did);
  socket_->emit("p2p-register", {id}, [this](const sio::message::list& reply) {
    if (TextAt(reply, 0) != "ok") {
      Log("p2p-register refused: " + TextAt(reply, 1));
      return;
    }
    // Emitting below runs the frame's send in place on this thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (registered_) return;  // a repeated registration's answer
    registered_ = true;
    for (auto& [id, p] : pending_) {
      if (!p.held) continue;
      Emit(id, p.held);
      p.held.reset();
    }
    changed_.notify_all();
  });
}

void SioP2pSignalingTransport::SetReceiver(std::weak_ptr<P2pSignalingReceiver> receiver) {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_ = std::move(receiver);
}

void SioP2pSignalingTransport::Send(const SignalingMessage& message,
                                    std::function<void()> on_success,
                                    std::function<void(int32_t, const std::string&)> on_failure) {
  sio::message::ptr record = RecordToSio(message);
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) {
    lock.unlock();
    if (on_failure) on_failure(kClosed, "transport closed");
    return;
  }
  const uint64_t id = ++next_id_;
  Pending& p = pending_[id];
  p.on_success = std::move(on_success);
  p.on_failure = std::move(on_failure);
  // Emitted under the lock, so records leave in the order of their sends
  // also while the held ones are being flushed.
  if (registered_) {
    Emit(id, record);
  } else {
    p.held = std::move(record);
  }
}

void SioP2pSignalingTransport::Emit(uint64_t id, const sio::message::ptr& record) {
  socket_->emit("p2p", {record}, [this, id](const sio::message::list& reply) {
    Pending done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // already failed with its connection
      done = std::move(it->second);
      pending_.erase(it);
    }
    if (TextAt(reply, 0) == "ok") {
      if (done.on_success) done.on_success();
    } else if (done.on_failure) {
      done.on_failure(kRelayRefused, TextAt(reply, 1));
    }
  });
}

void SioP2pSignalingTransport::OnRecord(const sio::message::ptr& message) {
  std::optional<SignalingMessage> record = SignalingMessageFromJson(SioMessageToJson(message));
  std::shared_ptr<P2pSignalingReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!record) {
      ++undecodable_;
      return;
    }
    receiver = receiver_.lock();
  }
  if (!receiver) return;
  receiver->OnReceiveSignaling(*record);
  // The receiver may own this transport (the transaction manager does), and
  // its other owners may let it go during the call: dropping the last
  // reference here would destroy the transport on its own I/O thread, whose
  // stop joins that thread. The reference goes on the SDK thread.
  zuv::base::SdkThread::Post(RTC_FROM_HERE, [receiver = std::move(receiver)] {});
}

bool SioP2pSignalingTransport::WaitRegistered(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return registered_; });
}

void SioP2pSignalingTransport::Echo(const std::string& payload, std::function<void(const std::string&)> done) {
  socket_->emit("echo", {sio::string_message::create(payload)},
                [done = std::move(done)](const sio::message::list& reply) {
                  if (done) done(TextAt(reply, 0));
                });
}

void SioP2pSignalingTransport::EchoRecord(const SignalingMessage& record, std::function<void()> done) {
  socket_->emit("echo", {RecordToSio(record)},
                [done = std::move(done)](const sio::message::list&) {
                  if (done) done();
                });
}

void SioP2pSignalingTransport::RelayEchoRecord(const SignalingUser& to,
                                               const SignalingMessage& record,
                                               std::function<void()> done) {
  auto device = sio::object_message::create();
  device->get_map()["uid"] = sio::string_message::create(to.uid);
  device->get_map()["domain"] = sio::string_message::create(to.domain);
  device->get_map()["did"] = sio::string_message::create(to.did);
  socket_->emit("relay-echo", {device, RecordToSio(record)},
                [done = std::move(done)](const sio::message::list&) {
                  if (done) done();
                });
}

void SioP2pSignalingTransport::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  client_->close();
}

void SioP2pSignalingTransport::FailPending(int32_t code, const std::string& text, bool held_too) {
  std::vector<Pending> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (held_too || !it->second.held) {
        failed.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Pending& p : failed) {
    if (p.on_failure) p.on_failure(code, text);
  }
}

void SioP2pSignalingTransport::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_.push_back(line);
  if (log_.size() > kMaxLogLines) log_.pop_front();
}

size_t SioP2pSignalingTransport::undecodable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return undecodable_;
}

std::vector<std::string> SioP2pSignalingTransport::log_lines() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return std::vector<std::string>(log_.begin(), log_.end());
}

}  // namespace zuv::p2p::testing
