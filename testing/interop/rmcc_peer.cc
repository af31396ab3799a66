// rmcc_peer: hosts one remote-control call channel for a call with a browser.
// It starts a coturn server (inside the caller's network namespace) that both
// sides use, and speaks one JSON object per line: requests on stdin, replies
// and events on stdout, diagnostics on stderr.
//   in:  {"type":"start","role":"caller"|"callee","messages":[text...],"binaryBytes":n}
//        {"type":"description","sdpType":"offer"|"answer","sdp":...}   (AcceptCall / ConfirmCall)
//        {"type":"candidates","message":<candidate message text>}     (UpdateRemoteCandidates)
//        {"type":"figures"}  {"type":"quit"}
//   out: {"type":"ready","turn":{"urls":[...],"username":...,"credential":...}}
//        {"type":"description","sdpType":...,"sdp":...}   (OnSendLocalDescription)
//        {"type":"candidates","message":...}              (OnLocalCandidatesUpdate)
//        {"type":"figures",...}
// Once its data channel is open the peer sends the start messages as text and
// one binary message of "binaryBytes" bytes (byte i = i * 7 + 3 mod 256).
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_rmcc_test_util.h"

namespace {

using zuv::base::SdkThread;
using zuv::conference::ConferenceRmccPeerConnectionChannel;
using zuv::conference::rmcc_test::CountCandidates;
using zuv::conference::rmcc_test::OnSdk;

std::mutex g_out_mutex;

void Emit(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, value);
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The expected binary payload of either side.
bool BinaryMatches(const uint8_t* data, size_t length, size_t expected) {
  if (length != expected) return false;
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != static_cast<uint8_t>(i * 7 + 3)) return false;
  }
  return true;
}

class Observer : public zuv::conference::ConferenceRmccPeerConnectionChannelObserver {
 public:
  void OnError(int32_t code, const std::string& description) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(std::to_string(code) + " " + description);
  }
  void OnSendLocalDescription(const std::string&, const std::string& type, const std::string& sdp) override {
    relay_in_description_ = CountCandidates(sdp, "relay");
    Json::Value out;
    out["type"] = "description";
    out["sdpType"] = type;
    out["sdp"] = sdp;
    Emit(out);
  }
  void OnLocalCandidatesUpdate(const std::string& candidates) override {
    Json::Value out;
    out["type"] = "candidates";
    out["message"] = candidates;
    Emit(out);
  }
  void OnRemoteDataMessage(const std::string& remote_user_id,
                           const uint8_t* data,
                           size_t length,
                           bool binary) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (binary) {
      messages_in_.push_back("<binary " + std::to_string(length) +
                             (BinaryMatches(data, length, expected_binary_) ? " intact>" : " damaged>"));
    } else {
      messages_in_.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    peers_.push_back(remote_user_id);
  }

  Json::Value Figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::objectValue);
    out["messagesIn"] = Json::Value(Json::arrayValue);
    for (const auto& m : messages_in_) out["messagesIn"].append(m);
    out["errors"] = Json::Value(Json::arrayValue);
    for (const auto& e : errors_) out["errors"].append(e);
    out["peers"] = Json::Value(Json::arrayValue);
    for (const auto& p : peers_) out["peers"].append(p);
    out["relayInDescription"] = relay_in_description_.load();
    return out;
  }

  std::atomic<size_t> expected_binary_{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_in_;
  std::vector<std::string> errors_;
  std::vector<std::string> peers_;
  std::atomic<int> relay_in_description_{-1};
};

}  // namespace

int main() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  std::string why;
  auto turn = vela::testing::TurnServer::Start({}, &why);
  if (!turn) {
    std::fprintf(stderr, "coturn did not start: %s\n", why.c_str());
    return 1;
  }
  zuv::base::pc_test::SdkThreadRunning sdk;
  auto factory = zuv::base::pc_test::MakeFactory();
  auto observer = std::make_shared<Observer>();
  std::shared_ptr<ConferenceRmccPeerConnectionChannel> channel;
  std::vector<std::string> outgoing;
  size_t binary_bytes = 0;
  std::atomic<bool> sent{false};
  std::atomic<bool> quit{false};

  {
    Json::Value ready;
    ready["type"] = "ready";
    ready["turn"]["urls"].append(turn->url("udp"));
    ready["turn"]["username"] = turn->username();
    ready["turn"]["credential"] = turn->password();
    Emit(ready);
  }

  // Sends the start messages once the data channel is open (SDK thread).
  std::thread sender([&] {
    while (!quit.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (sent.load()) continue;
      OnSdk([&] {
        if (!channel || !channel->data_channel() ||
            channel->data_channel()->state() != webrtc::DataChannelInterface::kOpen) {
          return;
        }
        for (const auto& text : outgoing) channel->SendDataChannelMessage(webrtc::DataBuffer(text));
        if (binary_bytes) {
          rtc::CopyOnWriteBuffer bytes(binary_bytes);
          for (size_t i = 0; i < binary_bytes; ++i) bytes.MutableData()[i] = static_cast<uint8_t>(i * 7 + 3);
          channel->SendDataChannelMessage(webrtc::DataBuffer(bytes, true));
        }
        sent = true;
      });
    }
  });

  std::string line;
  while (!quit.load() && std::getline(std::cin, line)) {
    Json::Value in;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &in, &errors) || !in.isObject()) {
      std::fprintf(stderr, "bad request: %s\n", line.c_str());
      continue;
    }
    const std::string type = in["type"].asString();
    if (type == "start") {
      const std::string role = in["role"].asString();
      for (const auto& m : in["messages"]) outgoing.push_back(m.asString());
      binary_bytes = in["binaryBytes"].asUInt();
      observer->expected_binary_ = binary_bytes;
      zuv::base::PeerConnectionChannelConfiguration configuration(
          webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive);
      configuration.servers = zuv::conference::rmcc_test::TurnServers(*turn);
      auto made = zuv::conference::rmcc_test::MakeChannel(factory, configuration);
      if (!made) {
        std::fprintf(stderr, "no channel\n");
        return 1;
      }
      OnSdk([&] {
        channel = made;
        channel->SetObserver(observer);
        channel->SetCustomerInfo("info", role == "caller" ? "conference:rmcc:invite" : "conference:rmcc:accept");
        if (role == "caller") channel->MakeCall("chromium");
      });
    } else if (type == "description") {
      const std::string sdp = in["sdp"].asString();
      if (in["sdpType"].asString() == "offer") {
        OnSdk([&] {
          if (channel) channel->AcceptCall("chromium", sdp);
        });
      } else {
        OnSdk([&] {
          if (channel) channel->ConfirmCall(sdp);
        });
      }
    } else if (type == "candidates") {
      const std::string message = in["message"].asString();
      OnSdk([&] {
        if (channel) channel->UpdateRemoteCandidates(message);
      });
    } else if (type == "figures") {
      Json::Value out = observer->Figures();
      out["type"] = "figures";
      OnSdk([&] {
        out["state"] = channel ? channel->session_state() : 0;
        auto data_channel = channel ? channel->data_channel() : nullptr;
        out["dataChannel"] = data_channel ? data_channel->label() : "";
        out["dataChannelOpen"] = data_channel && data_channel->state() == webrtc::DataChannelInterface::kOpen;
        auto pc = channel ? channel->peer_connection() : nullptr;
        out["connectionState"] = pc ? static_cast<int>(pc->peer_connection_state()) : -1;
      });
      out["sent"] = sent.load();
      Emit(out);
    } else if (type == "quit") {
      break;
    }
  }
  quit = true;
  sender.join();
  OnSdk([&] {
    if (channel) channel->CancelCall();
    channel.reset();
  });
  return 0;
}
