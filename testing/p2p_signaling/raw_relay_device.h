// A bare socket.io client of the loopback signalling relay for tests of the
// relay and of what crosses it: registers a device, emits JSON objects with
// acknowledgements and keeps what it receives on "p2p" as JSON.
//
// Threads: any; what it receives is kept on the client's I/O thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "sdk/base/sdp_utils/sio_json_helper.h"
#include "sio_client/sio_client.h"
#include "sio_client/sio_message.h"
#include "sio_client/sio_socket.h"
#include "testing/p2p_signaling/sio_message_json.h"

namespace zuv::p2p::testing {

inline constexpr int kRelayWaitMs = 10000;

// Text that does not parse fails the running test without ending it, and the caller still gets a
// value back.
inline Json::Value ParseJsonText(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// The texts of an acknowledgement.
inline std::vector<std::string> AckTexts(const sio::message::list& list) {
  std::vector<std::string> texts;
  for (const auto& m : list) {
    // Anything but a string is turned into JSON text, so each argument keeps its place and the
    // size of the result is the number of arguments.
    texts.push_back(m && m->get_flag() == sio::message::flag_string ? m->get_string()
                                                                   : SioMessageToJson(m).toStyledString());
  }
  return texts;
}

// A bare client of the relay: what it receives on "p2p", as JSON.
class RawDevice {
 public:
  RawDevice(const std::string& uri, std::string uid, std::string domain, std::string did)
      : uid_(std::move(uid)), domain_(std::move(domain)), did_(std::move(did)), client_(false, 1) {
    client_.set_log_listener([](const std::string&) {});
    socket_ = client_.socket();
    // Set before connect, so no early "p2p" message finds the handler missing. It runs on the
    // client's thread, hence the lock.
    socket_->on("p2p", [this](const std::string&, const sio::message::ptr& m, bool, sio::message::list&) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(SioMessageToJson(m));
      changed_.notify_all();
    });
    client_.connect(uri);
  }
  // Stops the client's thread before any member goes. mutex_, changed_ and received_ are declared
  // after client_ and would otherwise be destroyed while the handler could still use them.
  ~RawDevice() { client_.sync_stop(); }

  // The acknowledgement's texts; empty on time-out.
  std::vector<std::string> EmitAcked(const std::string& event, const sio::message::list& args) {
    // Shared with the callback, because an acknowledgement may come after the wait below gave up
    // and this function returned; the promise must still exist then.
    auto reply = std::make_shared<std::promise<std::vector<std::string>>>();
    auto future = reply->get_future();
    socket_->emit(event, args, [reply](const sio::message::list& list) { reply->set_value(AckTexts(list)); });
    if (future.wait_for(std::chrono::milliseconds(kRelayWaitMs)) != std::future_status::ready) return {};
    return future.get();
  }
  // "-" stands for the device's own did. An empty text is sent as it is, which lets a test try a
  // bad identity.
  std::vector<std::string> Register(const std::string& did_override = "-") {
    Json::Value id;
    id["uid"] = uid_;
    id["domain"] = domain_;
    id["did"] = did_override == "-" ? did_ : did_override;
    return EmitAcked("p2p-register", {zuv::base::SioJsonHelper::Convert(id)});
  }
  // Sends `record` unchanged and unchecked, so malformed ones reach the relay too.
  std::vector<std::string> Send(const Json::Value& record) {
    return EmitAcked("p2p", {zuv::base::SioJsonHelper::Convert(record)});
  }
  // Returns a copy, so callers can walk it without the lock while more messages arrive.
  std::vector<Json::Value> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Call ids received.
  std::multiset<std::string> call_ids() const {
    std::multiset<std::string> ids;
    for (const auto& m : received()) ids.insert(m["call_id"].asString());
    return ids;
  }
  // Counts everything since construction, not since the call: a device that already has two
  // messages passes WaitReceived(2) at once. More than `n` may be there on return.
  bool WaitReceived(size_t n, int timeout_ms = kRelayWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
  }
  // The uid/domain/did form that the tests' expected sets are written in.
  std::string name() const { return uid_ + "/" + domain_ + "/" + did_; }

 private:
  const std::string uid_, domain_, did_;
  sio::client client_;
  std::shared_ptr<sio::socket> socket_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> received_;
};

// Takes the did before the domain, unlike RawDevice's constructor, so that the domain can be left
// out.
inline Json::Value JsonParty(const std::string& uid, const std::string& did, const std::string& domain = "example") {
  Json::Value p;
  p["uid"] = uid;
  p["domain"] = domain;
  p["nick"] = "";
  p["did"] = did;
  p["ua"] = "";
  return p;
}

// A complete request; tests change or remove members to get responses and bad records. `route` is
// a text that holds JSON, not a nested object, which is why it can also carry something that does
// not parse.
inline Json::Value JsonRecord(const Json::Value& from, const Json::Value& to, const std::string& call_id,
                   const std::string& route) {
  Json::Value m;
  m["type"] = "req";
  m["method"] = "invite";
  m["status_code"] = 0;
  m["status_msg"] = "";
  m["call_id"] = call_id;
  m["cseq"] = 1;
  m["from"] = from;
  m["to"] = to;
  m["route"] = route;
  m["call_type"] = "";
  m["biz_type"] = "";
  m["reason_code"] = 0;
  m["headers"] = Json::Value(Json::objectValue);
  return m;
}

}  // namespace zuv::p2p::testing
