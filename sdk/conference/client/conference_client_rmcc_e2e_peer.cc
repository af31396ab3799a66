// Peer mode of the remote-control end-to-end program: Bob, a conference
// client with the controlled session, in a process of its own. It answers
// the test's commands (one line each, "<seq> <command> <arguments>") with
// "re <seq> <reply>" on its standard output and reports what the test relays
// for it as "ev <event>" lines:
//   join <token> <turn url> <turn user> <turn password> (hex each)
//                                 -> "ok <participant id>" | "fail <hex why>"
//   session <controller id>       -> "ok": a controlled session over a dual
//                                    channel (data-sync path over this pipe)
//   state                         -> the session's state
//   accept <from> <hex offer>     -> "ok <hex answer>" | "fail <hex why>"
//   cand <from> <hex>, bc <from> <key> <hex>, ds <data-sync line>
//                                 -> what the test relays from the other client
//   dc                            -> "1" once the call's data channel is open
//   send <hex>, cast <key> <hex>  -> the role's SendMessage / BroadcastMessage
//   lines                         -> "<off-thread 0|1> <hex line>..." of the role
//   requests <peer>               -> the request results, direct "|" on the SDK thread
//   quit
// Events: "ev ready", "ev cand <hex>", "ev bc <key> <hex>", "ev ds <line>".
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/rmcc/remote_channel_factory.h"
#include "sdk/base/rmcc/rmcc_manager.h"
#include "sdk/base/rmcc/rmcc_session.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_rmcc_e2e_test_util.h"
#include "testing/peer_process/peer_process.h"

namespace zuv::conference::rmcc_e2e {
namespace {

using zuv::base::SdkThread;

using vela::testing::EmitPeerLine;

std::string Unhexed(const std::string& hex) {
  std::string bytes;
  return Unhex(hex, &bytes) ? bytes : std::string();
}

class Peer {
 public:
  ~Peer() {
    bob_.relay->Set(nullptr, nullptr);
    if (ds_) ds_->Stop();
    if (bob_.client_ptr && bob_.manager()) bob_.manager()->AdoptControlled(nullptr);
    channel_.reset();
    bob_.Destroy();
  }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "join") {
      std::string token, url, user, password;
      in >> token >> url >> user >> password;
      std::vector<IceServer> servers = {{{Unhexed(url)}, Unhexed(user), Unhexed(password)}};
      std::string why;
      if (!bob_.Join(Unhexed(token), std::move(servers), &why)) return "fail " + Hex(why);
      bob_.relay->Set([](const std::string& candidates) { EmitPeerLine("ev cand " + Hex(candidates)); },
                      [](const Broadcast& b) {
                        EmitPeerLine("ev bc " + b.key + " " + Hex(std::string(b.bytes.begin(), b.bytes.end())));
                      });
      return "ok " + bob_.id;
    }
    if (command == "session") {
      std::string controller;
      in >> controller;
      if (controlled_ || !bob_.manager()) return "fail";
      ds_ = std::make_shared<PipeDataSync>([](const std::string& line) { EmitPeerLine("ev " + line); }, controller);
      // The client's own factory, with the data-sync path: a dual channel
      // under the sharer's (Bob's) id.
      zuv::base::DefaultRemoteChannelFactory factory(bob_.sender(), true, ds_, SdkThread::thread());
      channel_ = factory.MakeChannel(bob_.id, true);
      // Every position leaves: the test sends faster than the cursor rate.
      channel_->SetMaxCursorPosFps(0);
      auto session = std::make_unique<RecordingRole<zuv::base::RMCC_Controlled>>(bob_.manager(), channel_,
                                                                                 controller, engine_);
      if (session->Join(bob_.id) != 0) return "fail";
      controlled_ = session.get();
      bob_.manager()->AdoptControlled(std::move(session), channel_);
      return "ok";
    }
    if (command == "state") return controlled_ ? std::to_string(controlled_->state()) : "none";
    if (command == "accept") {
      std::string from, offer;
      in >> from >> offer;
      const Member::CallOutcome answer = bob_.Accept(from, Unhexed(offer), 20000);
      if (!answer.came) return "fail " + Hex("no answer");
      if (answer.successes != 1) return "fail " + Hex(answer.description);
      return "ok " + Hex(answer.value);
    }
    if (command == "cand") {
      std::string from, hex;
      in >> from >> hex;
      bob_.client().HandleRemoteControlCandidate(from, Unhexed(hex));
      return "ok";
    }
    if (command == "bc") {
      std::string from, key, hex;
      in >> from >> key >> hex;
      const std::string bytes = Unhexed(hex);
      bob_.client().HandleChannelBroadcastMessage(from, key, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  bytes.size());
      return "ok";
    }
    if (command == "ds") {
      std::string rest;
      std::getline(in, rest);
      return ds_ && ds_->Incoming(rest.substr(rest.find_first_not_of(' '))) ? "ok" : "bad";
    }
    if (command == "dc") return bob_.DataChannelOpen() ? "1" : "0";
    if (command == "send" || command == "cast") {
      std::string key, hex;
      if (command == "cast") in >> key;
      in >> hex;
      if (!controlled_) return "none";
      const std::string bytes = Unhexed(hex);
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      return std::to_string(command == "send" ? controlled_->SendMessage(controlled_->remote_user_id(), data,
                                                                         bytes.size())
                                              : controlled_->BroadcastMessage(key, data, bytes.size()));
    }
    if (command == "lines") {
      std::string out = engine_->off_thread_call() ? "1" : "0";
      for (const std::string& line : engine_->lines()) out += " " + Hex(line);
      return out;
    }
    if (command == "requests") {
      std::string peer;
      in >> peer;
      std::shared_ptr<RmccManager> manager = bob_.rmcc_manager();
      if (!manager) return "none";
      std::string on_sdk;
      SdkThread::Invoke(RTC_FROM_HERE, [&] { on_sdk = RequestResults(*manager, peer); });
      return RequestResults(*manager, peer) + "|" + on_sdk;
    }
    return "unknown";
  }

 private:
  Member bob_;
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
  std::shared_ptr<PipeDataSync> ds_;
  std::shared_ptr<zuv::base::RemoteChannel> channel_;
  zuv::base::RMCC_Controlled* controlled_ = nullptr;  // owned by Bob's manager
};

}  // namespace

int RunRmccPeer() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
  SdkThread::Init();
  int status = 0;
  {
    GatherOnceTap gather_once;
    Peer peer;
    EmitPeerLine("ev ready");
    const int unknown = vela::testing::ServePeerCommands(
        [&peer](std::istringstream& in, const std::string& command) { return peer.Handle(in, command); });
    if (unknown > 0) status = 1;
  }
  SdkThread::Uninit();
  return status;
}

}  // namespace zuv::conference::rmcc_e2e
