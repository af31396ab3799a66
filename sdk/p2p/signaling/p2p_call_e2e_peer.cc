/*
 * Runs a peer process that is driven by text commands and hosts several named call devices at
 * once. RunP2pCallPeer starts the SDK thread and serves commands through one Peer, which finds the
 * named device and calls its signaling client. A reply of "ok" means only that the command was
 * taken; how an operation ended arrives separately as a "result" event, and calls from the far
 * side arrive as observer events. A "device" command must succeed before other commands can use
 * that name, and all devices must be gone before the SDK thread is shut down.
 */
#include "sdk/p2p/signaling/p2p_call_e2e_peer.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/signaling/p2p_signaling_client_impl.h"
#include "testing/p2p_signaling/sio_transport.h"
#include "testing/peer_process/peer_process.h"

namespace zuv::p2p::e2e {
namespace {

using vela::testing::EmitPeerLine;
using zuv::base::SdkThread;
using zuv::p2p::testing::SioP2pSignalingTransport;

// Limit handed to WaitRegistered; a device that has not registered by then is discarded and its
// name stays free.
constexpr int kRegisterMs = 15000;

// Puts the device name ahead of the text so that events of several devices can share one output:
// device "bob" with text "OnTerminated" gives "ev bob OnTerminated".
void Emit(const std::string& device, const std::string& text) {
  EmitPeerLine("ev " + device + " " + text);
}

// Every observer call as one event line.
class PeerObserver : public P2pSignalingObserver {
 public:
  explicit PeerObserver(std::string device) : device_(std::move(device)) {}

  void OnCalleeTry(const std::string& call_id, const Party& callee, const std::string& attachment) override {
    Emit(device_, "OnCalleeTry " + call_id + " " + callee.did + " " + Word(attachment));
  }
  void OnCalleeRing(const std::string& call_id, const Party& callee, const std::string& attachment) override {
    Emit(device_, "OnCalleeRing " + call_id + " " + callee.did + " " + Word(attachment));
  }
  void OnCalleeAccept(const std::string& call_id, const Party& callee, const std::string& sdp) override {
    Emit(device_, "OnCalleeAccept " + call_id + " " + callee.did + " " + Word(sdp));
  }
  void OnIncomingCall(const std::string& call_id,
                      const Party& caller,
                      const std::string& call_type,
                      const std::string& biz_type,
                      const std::string& sdp,
                      const std::string& attachment) override {
    // The call id and did are written as they come, while the other fields go through Word. A
    // space inside a raw field would shift every later field for a reader that splits on spaces.
    Emit(device_, "OnIncomingCall " + call_id + " " + caller.did + " " + Word(call_type) + " " + Word(biz_type) +
                      " " + Word(sdp) + " " + Word(attachment));
  }
  void OnCallerConfirmed(const std::string& call_id, const Party& caller) override {
    Emit(device_, "OnCallerConfirmed " + call_id + " " + caller.did);
  }
  void OnSessionUpdate(const std::string& call_id, const Party& peer, uint8_t action,
                       const std::string& payload) override {
    // to_string promotes the uint8_t to int, so action 7 prints as the digit 7; streaming it
    // directly would print a raw character.
    Emit(device_, "OnSessionUpdate " + call_id + " " + peer.did + " " + std::to_string(action) + " " + Word(payload));
  }
  void OnRemoteStatusChanged(const std::string& call_id, bool audio_muted, bool video_muted) override {
    // Audio comes first, then video: "1 0" means only audio is muted.
    Emit(device_, "OnRemoteStatusChanged " + call_id + " " + (audio_muted ? "1" : "0") + " " +
                      (video_muted ? "1" : "0"));
  }
  void OnReceiveCustomMessage(const std::string& call_id,
                              const std::string& message_id,
                              const std::string& content_type,
                              const std::string& content) override {
    Emit(device_, "OnReceiveCustomMessage " + call_id + " " + Word(message_id) + " " + Word(content_type) + " " +
                      Word(content));
  }
  void OnReceiveCustomMessageResponse(const std::string& message_id,
                                      const std::string& content_type,
                                      const std::string& content) override {
    Emit(device_, "OnReceiveCustomMessageResponse " + Word(message_id) + " " + Word(content_type) + " " +
                      Word(content));
  }
  void OnHangup(const std::string& call_id, const Party& peer, int32_t reason, const std::string& extra) override {
    Emit(device_, "OnHangup " + call_id + " " + peer.did + " " + std::to_string(reason) + " " + Word(extra));
  }
  void OnTerminated() override { Emit(device_, "OnTerminated"); }

 private:
  const std::string device_;
};

// One simulated endpoint. Entries are stored only once all three parts exist, so Handle can
// dereference client without a check.
struct Device {
  std::shared_ptr<SioP2pSignalingTransport> transport;
  std::shared_ptr<PeerObserver> observer;
  std::shared_ptr<P2pSignalingClient> client;
};

// Builds the success callback for operations that return no value. The [=] capture copies the
// strings behind the reference parameters, so the callback stays valid after Handle has returned
// and its locals are gone.
SuccessCallback Done(const std::string& device, const std::string& operation, const std::string& call_id) {
  return [=] { Emit(device, "result " + operation + " " + call_id + " ok"); };
}

// Counterpart of Done with the same leading fields, so one match on operation and id finds either
// ending: "result Hangup c1 ok" or "result Hangup c1 fail 5 ...".
FailureCallback Failed(const std::string& device, const std::string& operation, const std::string& call_id) {
  return [=](int32_t code, const std::string& message) {
    Emit(device, "result " + operation + " " + call_id + " fail " + std::to_string(code) + " " + Word(message));
  };
}

class Peer {
 public:
  // Covers devices never dropped by command. Plain member destruction would release the observer
  // before the transport; Drop keeps the order the same in both cases.
  ~Peer() {
    for (auto& [name, device] : devices_) Drop(device);
  }

  // Reads the remaining fields in a fixed order and returns the reply line. Numbers start at zero,
  // so missing trailing fields count as 0 or false: "status bob c1 1" passes true for audio and
  // false for video.
  std::string Handle(std::istringstream& in, const std::string& command) {
    // Must come before the lookup below, since this command names a device that does not exist
    // yet.
    if (command == "device") return MakeDevice(in);
    std::string name;
    in >> name;
    auto it = devices_.find(name);
    // Tells a bad name from a bad command: with no device bob, "hangup bob" gives "fail no device
    // bob", but "foo bob" gives "unknown".
    if (it == devices_.end()) return command == "drop" || IsOperation(command) ? "fail no device " + name : "unknown";
    Device& d = it->second;
    if (command == "drop") {
      Drop(d);
      // Ends the life of the reference d, so nothing may use it afterwards. The name can then be
      // given to a new device.
      devices_.erase(it);
      return "ok";
    }
    P2pSignalingClient& client = *d.client;
    if (command == "make") {
      std::string call_id, uid, domain, did, sdp, attachment;
      int audio = 0, video = 0;
      in >> call_id >> uid >> domain >> did >> sdp >> attachment >> audio >> video;
      Party peer;
      peer.uid = uid;
      peer.domain = domain;
      peer.did = Unword(did);
      client.MakeCall(call_id, peer, "", "", Unword(sdp), audio != 0, video != 0, Unword(attachment),
                      Done(name, "MakeCall", call_id), Failed(name, "MakeCall", call_id));
    } else if (command == "accept") {
      std::string call_id, sdp;
      int audio = 0, video = 0;
      in >> call_id >> sdp >> audio >> video;
      client.AcceptCall(call_id, Unword(sdp), audio != 0, video != 0, Done(name, "AcceptCall", call_id),
                        Failed(name, "AcceptCall", call_id));
    } else if (command == "confirm") {
      std::string call_id;
      in >> call_id;
      client.ConfirmCall(call_id, Done(name, "ConfirmCall", call_id), Failed(name, "ConfirmCall", call_id));
    } else if (command == "update") {
      std::string call_id, payload;
      int action = 0;
      in >> call_id >> action >> payload;
      // The cast keeps the low eight bits, so 256 becomes 0 and 300 becomes 44.
      client.UpdateSession(call_id, static_cast<uint8_t>(action), Unword(payload), Done(name, "UpdateSession", call_id),
                           Failed(name, "UpdateSession", call_id));
    } else if (command == "status") {
      std::string call_id;
      int audio = 0, video = 0;
      in >> call_id >> audio >> video;
      client.UpdateSessionStatus(call_id, audio != 0, video != 0, Done(name, "UpdateSessionStatus", call_id),
                                 Failed(name, "UpdateSessionStatus", call_id));
    } else if (command == "message") {
      std::string call_id, type, content;
      in >> call_id >> type >> content;
      // Done does not fit here because success delivers a message id, which is appended after
      // "ok".
      client.SendCustomMessage(
          call_id, Unword(type), Unword(content),
          [name, call_id](const std::string& id) { Emit(name, "result SendCustomMessage " + call_id + " ok " + Word(id)); },
          Failed(name, "SendCustomMessage", call_id));
    } else if (command == "respond") {
      std::string id, type, content;
      in >> id >> type >> content;
      // The client gets the decoded id, while the result line repeats the token exactly as the
      // command gave it, so the two can be matched.
      client.RespondCustomMessage(Unword(id), Unword(type), Unword(content), Done(name, "RespondCustomMessage", id),
                                  Failed(name, "RespondCustomMessage", id));
    } else if (command == "hangup") {
      std::string call_id;
      int32_t reason = 0;
      int release_only = 0;
      in >> call_id >> reason >> release_only;
      client.Hangup(call_id, reason, "", release_only != 0, Done(name, "Hangup", call_id), Failed(name, "Hangup", call_id));
    } else if (command == "keepalive") {
      std::string call_id;
      in >> call_id;
      // Takes no callbacks, so no result event follows and "ok" is the only answer; the same holds
      // for "ring".
      client.KeepCallAlive(call_id);
    } else if (command == "ring") {
      std::string attachment;
      in >> attachment;
      client.SetRingAttachment(Unword(attachment));
    } else {
      return "unknown";
    }
    return "ok";
  }

 private:
  // Must list the same commands as the chain in Handle. One missing here would still work on an
  // existing device, but would be answered "unknown" instead of "fail no device" on an absent one.
  static bool IsOperation(const std::string& command) {
    for (const char* c : {"make", "accept", "confirm", "update", "status", "message", "respond", "hangup",
                          "keepalive", "ring"}) {
      if (command == c) return true;
    }
    return false;
  }

  std::string MakeDevice(std::istringstream& in) {
    std::string name, uri, config_text;
    Party identity;
    in >> name >> identity.uid >> identity.domain >> identity.did >> uri >> config_text;
    // Checked before a transport is created, so a repeated name leaves the existing device
    // untouched.
    if (devices_.count(name)) return "fail device exists";
    identity.nick = name;
    identity.ua = "vela-p2p-e2e-peer";
    Device d;
    d.transport = std::make_shared<SioP2pSignalingTransport>(uri, identity);
    // Early returns from here on release the local Device, so a failed attempt leaves no entry and
    // the same name can be tried again.
    if (!d.transport->WaitRegistered(kRegisterMs)) return "fail not registered with the relay";
    auto config = std::make_shared<vela::media::MvxConfig>();
    const std::string text = Unword(config_text);
    // With empty text the configuration keeps its defaults.
    if (!text.empty()) config->UpdateConfig(text);
    d.observer = std::make_shared<PeerObserver>(name);
    d.client = P2pSignalingClientImpl::Create(identity, d.transport, d.observer, config);
    if (!d.client) return "fail no client";
    devices_[name] = std::move(d);
    return "ok";
  }

  // The client goes first because it was created with the transport and observer. Each reset gives
  // up only this reference; an object still shared elsewhere lives on.
  static void Drop(Device& d) {
    d.client.reset();  // releases the dialog manager on the SDK thread
    d.transport.reset();
    d.observer.reset();
  }

  std::map<std::string, Device> devices_;
};

}  // namespace

int RunP2pCallPeer() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  SdkThread::Init();
  int status = 0;
  {
    // The inner scope destroys the peer, and with it every remaining client, before Uninit,
    // because releasing a client needs the SDK thread.
    Peer peer;
    // Sent once the SDK thread and peer exist, so a driver can wait for this line before sending
    // commands.
    EmitPeerLine("ev ready");
    const int unknown = vela::testing::ServePeerCommands(
        [&peer](std::istringstream& in, const std::string& command) { return peer.Handle(in, command); });
    // Only a positive count from the serving loop makes the exit status 1; "fail" replies and
    // failed results do not change it here.
    if (unknown > 0) status = 1;
  }
  SdkThread::Uninit();
  return status;
}

}  // namespace zuv::p2p::e2e
