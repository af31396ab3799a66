// The messaging stage of the end-to-end messaging, AI-agent and subtitle
// tests and the messaging bench: the scheduling and conference fixtures
// (testing/e2e/engine_join_e2e_support.h) and a conference-over-link server
// (testing/e2e/engine_link_stage.h: the bridge to the conference fixture and
// the data-sync service) on loopback, and alice and bob as engines in peer
// processes of their own (the including program in peer mode when
// `kPeerUserEnv` is set; its main calls `PeerOrTestsMain`, which runs the
// peer the test asked for, of its own kind when it named one: Options'
// peer_kind, e2e_program.h). Each join is
// answered over the link with a fresh "tokenId", the participant's id and its
// data-sync pid; the link settings stay the built-in ones (data sync on,
// reliable). A peer drives its engine through the C++ API (messaging, agent
// and subtitles) or the C API (VelaRtm_*), and records what its listeners
// hear. A third kind of peer is a bare data-sync client (the link client
// alone, as the data-sync tests make it), the reference of the bench.
//
//   MessagingStage stage({});
//   stage.Start(stage.alice); stage.Start(stage.bob);
//   stage.Join(stage.alice); stage.Join(stage.bob);
//   stage.alice.Call("rtm-join s1");
//   stage.bob.events.WaitFor("rtm-ujoin:s1:alice");
//   stage.server().DsKill(stage.alice.pid);   // the link server's operations
//
// Event lines of an engine peer (PeerEventLog texts; ids are written as they
// are, so the tests use ids without ':' or spaces; <hex> is lower-case hex
// without separators, empty for no bytes):
//   engine:    "join:<r>", "leave:<r>", "online:<uid>", "offline:<uid>:<reason>",
//              "error:<code>:<msg>", "conn:<status>:<reason>", "bye:<code>"
//   messaging: "rtm-state:<state>:<reason>", "rtm-join:<sid>:<r>",
//              "rtm-leave:<sid>:<r>", "rtm-close:<sid>:<r>",
//              "rtm-removed:<sid>:<reason>", "rtm-create:<sid>", "rtm-sclose:<sid>",
//              "rtm-ujoin:<sid>:<uid>", "rtm-uleave:<sid>:<uid>",
//              "rtm-propres:<sid>:<key hex>:<r>",
//              "rtm-prop:<sid>:<action>:<key hex>:<value hex>",
//              "rtm-msg:<sid>:<uid>:<broadcast 0|1>:<payload hex>",
//              "rtm-autojoin:<sid>:<r>" (JoinSession called inside the
//              OnRtmServerStateChanged(1, 0) callback, armed by "autojoin")
//   agent:     "agent-user:<sid>:<agent uid>", "agent-state:<sid>:<uid>:<state>",
//              "agent-tx:<sid>:<uid>:<text hex>:<reasoning hex>:<end>:<speaker type>:
//              <speaker id hex>:<round>:<begin time>:<custom attribute hex>"
//   subtitles: "sub-langs", "sub-status:<status>",
//              "sub-msg:<uid hex>:<text hex>:<sentence>:<end>:<translation>:<language>:
//              <begin>:<end time>"
//   any callback that runs once Destroy has returned: "after-destroy:<line>".
//
// Commands of an engine peer (Call's replies; "~" stands for an empty id):
//   "join", "leave", "destroy" -> the API's result (destroy: "0");
//   "autojoin <sid>"; "rtm-listener <0|1>"; "rtm-join|rtm-leave|rtm-close <sid>";
//   "rtm-prop <sid> <action> <key hex> <value hex>"; "rtm-send <sid> <uid> <hex>";
//   "rtm-bcast <sid> <hex>"; "rtm-send-size <sid> <uid|*> <bytes>" (a payload of
//   that many pattern bytes, "*" broadcasts);
//   "rtm-stream <sid> <uid> <count> <per second> <bytes>" -> "<accepted>
//   <refused> <first refusal>": stamped payloads (StampedPayload) at that rate,
//   replying when done; "flood-start <sid> <uid> <per second>" and
//   "flood-stop" -> "<accepted> <refused>": the same in the background;
//   "bench-rx <0|1>": stamped messages are timed on arrival instead of
//   written; "latency" -> "<n> <us>...": their latencies so far, in arrival
//   order, emptied;
//   "agent-listener <0|1>", "agent-greet|agent-interrupt <sid> <agent uid>",
//   "agent-ptt <sid> <agent uid> <action>" (C++ API only);
//   "sub-observer <0|1>", "sub-enable <0|1>", "sub-speak <lang>",
//   "sub-translate <lang>...", "sub-speak-langs", "sub-translate-langs" (the
//   lists, space separated), "sub-audio <0|1>" (SubscribeAllRemoteAudioStreams,
//   which drives the subtitle subscription) (C++ API only);
//   "cb-threads" -> the names of the threads the listeners ran on.
// A bare data-sync peer: "ds-join <sid>" -> the join answer's result;
// "ds-stream <sid> <pid> <count> <per second> <bytes>", "bench-rx",
// "latency" as above.
//
// Threads: the test's thread drives the stage and the peers; each peer's
// reader thread records its events.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "include/vela/vela_rtc_c.h"
#include "link_client/data_sync/client_switcher.h"
#include "link_client/link_client_impl.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "media_engine/rtc_base/log.h"
#include "testing/e2e/e2e_program.h"
#include "testing/e2e/engine_join_e2e_support.h"
#include "testing/e2e/engine_link_stage.h"
#include "testing/link_server/ds_test_client.h"
#include "testing/link_server/link_rows.h"
#include "testing/peer_process/peer_event_log.h"
#include "testing/peer_process/peer_process.h"

namespace vela::messaging_e2e {

using vela::rtc::RtcEngine;
using vela::rtc::String;

// Peer mode: the user the peer is; the other settings of the peer.
constexpr char kPeerUserEnv[] = "VELA_MSG_E2E_PEER";
constexpr char kSchedulingEnv[] = "VELA_MSG_E2E_SCHEDULING";
constexpr char kCaEnv[] = "VELA_MSG_E2E_CA";
constexpr char kWorkDirEnv[] = "VELA_MSG_E2E_DIR";
constexpr char kAppTokenEnv[] = "VELA_MSG_E2E_APP_TOKEN";
// The engine's creation extras.
constexpr char kExtrasEnv[] = "VELA_MSG_E2E_EXTRAS";
// "cpp", "c" (the engine through the C API) or "bare" (a bare data-sync
// client).
constexpr char kModeEnv[] = "VELA_MSG_E2E_MODE";
// A bare peer's link server: port, "quic"/"wss", "6"/"4".
constexpr char kLinkPortEnv[] = "VELA_MSG_E2E_LINK_PORT";
constexpr char kLinkQuicEnv[] = "VELA_MSG_E2E_LINK_QUIC";
constexpr char kLinkIpv6Env[] = "VELA_MSG_E2E_LINK_IPV6";

// The channel both engines join.
constexpr char kChannel[] = "msg";
constexpr int kWaitMs = 15000;
// The data-sync session type of messaging sessions.
constexpr int kRtmSessionType = 101;

inline std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// ---- Bytes as text ----------------------------------------------------------

inline std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}
inline std::string HexOf(const uint8_t* data, uint64_t size) {
  return data ? HexOf(std::string(reinterpret_cast<const char*>(data), size)) : std::string();
}
// "-" and "" read as no bytes.
inline std::string BytesOf(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// A command word for a byte string: its hex, "-" for none.
inline std::string HexWord(const std::string& bytes) { return bytes.empty() ? "-" : HexOf(bytes); }
// An id word: "~" for the empty id.
inline std::string IdWord(const std::string& id) { return id.empty() ? "~" : id; }
inline std::string IdOf(const std::string& word) { return word == "~" ? std::string() : word; }

// `size` bytes of a fixed pattern that holds zero bytes.
inline std::string PatternBytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return out;
}

// A bench payload: "VSTP", the sequence number and the sending instant (ns
// of CLOCK_MONOTONIC, the same clock in every process of the host), then
// PatternBytes; at least 20 bytes.
constexpr char kStampMagic[] = "VSTP";
inline int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline std::string StampedPayload(uint64_t seq, size_t size) {
  std::string p = PatternBytes(std::max<size_t>(size, 20));
  memcpy(&p[0], kStampMagic, 4);
  memcpy(&p[4], &seq, 8);
  const int64_t now = MonotonicNs();
  memcpy(&p[12], &now, 8);
  return p;
}
// The sequence number of a stamped payload, -1 for another one.
inline int64_t StampSeq(const std::string& bytes) {
  if (bytes.size() < 20 || bytes.compare(0, 4, kStampMagic) != 0) return -1;
  uint64_t seq = 0;
  memcpy(&seq, bytes.data() + 4, 8);
  return static_cast<int64_t>(seq);
}
// The latency of a stamped payload in microseconds; false for another one.
inline bool StampLatencyUs(const uint8_t* data, uint64_t size, int64_t* us) {
  if (!data || size < 20 || memcmp(data, kStampMagic, 4) != 0) return false;
  int64_t sent = 0;
  memcpy(&sent, data + 12, 8);
  *us = (MonotonicNs() - sent) / 1000;
  return true;
}

// ---- Peer mode ----------------------------------------------------------------

inline void Emit(const std::string& text) { vela::testing::EmitPeerLine("ev " + text); }
inline std::string Str(const char* s) { return s ? s : "(null)"; }
inline std::string Text(const String& s) { return s.c_str(); }

// What every kind of engine peer shares: the Destroy mark, the callback
// threads, the timing of stamped messages and the background sender.
class PeerCore {
 public:
  ~PeerCore() { StopFlood(); }

  // Every listener line goes through here.
  void Line(const std::string& text) {
    NoteThread();
    Emit(destroyed_.load() ? "after-destroy:" + text : text);
  }
  void MarkDestroyed() { destroyed_.store(true); }
  bool destroyed() const { return destroyed_.load(); }

  // OnMessage: timed when the bench asked for it and the payload is
  // stamped, else written.
  void Message(const std::string& session, const std::string& uid, bool broadcast, const uint8_t* data,
               uint64_t size) {
    int64_t us = 0;
    if (bench_rx_.load() && !destroyed_.load() && StampLatencyUs(data, size, &us)) {
      NoteThread();
      std::lock_guard<std::mutex> lock(mutex_);
      latencies_.push_back(us);
      return;
    }
    Line("rtm-msg:" + session + ":" + uid + ":" + (broadcast ? "1" : "0") + ":" + HexOf(data, size));
  }

  // Commands every peer has; "" when `command` is not one of them.
  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "bench-rx") {
      int on = 0;
      in >> on;
      bench_rx_.store(on != 0);
      return "0";
    }
    if (command == "latency") {
      std::vector<int64_t> out;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        out.swap(latencies_);
      }
      std::string text = std::to_string(out.size());
      for (int64_t v : out) text += " " + std::to_string(v);
      return text;
    }
    if (command == "cb-threads") {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string text;
      for (const auto& t : threads_) text += (text.empty() ? "" : " ") + t;
      return text;
    }
    if (command == "flood-stop") return StopFlood();
    return "";
  }

  // Sends `count` stamped payloads of `size` bytes at `rate` per second
  // through `send` (its result: 0 accepted); "<accepted> <refused> <first
  // refusal>".
  static std::string Stream(const std::function<int(const std::string&)>& send, int count, int rate, int size,
                            const std::atomic<bool>* stop = nullptr) {
    int accepted = 0, refused = 0, first_refusal = 0;
    const auto period = std::chrono::nanoseconds(1000000000LL / std::max(rate, 1));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; (count < 0 || i < count) && !(stop && stop->load()); ++i) {
      std::this_thread::sleep_until(start + i * period);
      const int r = send(StampedPayload(static_cast<uint64_t>(i), static_cast<size_t>(size)));
      if (r == 0) {
        ++accepted;
      } else {
        if (refused++ == 0) first_refusal = r;
      }
    }
    return std::to_string(accepted) + " " + std::to_string(refused) + " " + std::to_string(first_refusal);
  }

  // The background sender of "flood-start".
  void StartFlood(std::function<int(const std::string&)> send, int rate) {
    StopFlood();
    flood_stop_.store(false);
    flood_ = std::thread([this, send = std::move(send), rate] {
      const std::string result = Stream(send, -1, rate, 64, &flood_stop_);
      std::lock_guard<std::mutex> lock(mutex_);
      flood_result_ = result;
    });
  }
  std::string StopFlood() {
    flood_stop_.store(true);
    if (flood_.joinable()) flood_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    std::istringstream in(flood_result_);
    std::string accepted = "0", refused = "0";
    in >> accepted >> refused;
    return accepted + " " + refused;
  }

 private:
  void NoteThread() {
    // Read once per thread (a system call each time otherwise): the callback
    // thread names itself before its first callback.
    thread_local const std::string name = [] {
      char text[32] = {0};
      pthread_getname_np(pthread_self(), text, sizeof(text));
      return std::string(text);
    }();
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert(name);
  }

  std::atomic<bool> destroyed_{false};
  std::atomic<bool> bench_rx_{false};
  std::mutex mutex_;
  std::vector<int64_t> latencies_;  // guarded by mutex_
  std::set<std::string> threads_;   // guarded by mutex_
  std::string flood_result_;        // guarded by mutex_
  std::atomic<bool> flood_stop_{false};
  std::thread flood_;
};

// The engine's own events, as lines.
class PeerEngineListener : public vela::rtc::RtcEngineEventListener {
 public:
  explicit PeerEngineListener(PeerCore* core) : core_(core) {}
  void OnJoinChannelResult(int result, const char*, const char*, int) override {
    core_->Line("join:" + std::to_string(result));
  }
  void OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats) override {
    core_->Line("leave:" + std::to_string(result));
  }
  void OnRemoteUserOnLineNotify(const char* uid, int) override { core_->Line("online:" + Str(uid)); }
  void OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason reason) override {
    core_->Line("offline:" + Str(uid) + ":" + std::to_string(static_cast<int>(reason)));
  }
  void OnOccurError(int error, const char* msg) override {
    core_->Line("error:" + std::to_string(error) + ":" + Str(msg));
  }
  void OnConnectionStatusChanged(vela::rtc::RtcEngineConnectionStatus status,
                                 vela::rtc::RtcEngineConnectionStatusChangeReason reason) override {
    core_->Line("conn:" + std::to_string(static_cast<int>(status)) + ":" + std::to_string(static_cast<int>(reason)));
  }
  void OnBye(vela::rtc::RtcEngineOnByeType code) override { core_->Line("bye:" + std::to_string(static_cast<int>(code))); }

 private:
  PeerCore* const core_;
};

// The messaging lines of both APIs.
struct RtmLines {
  static std::string State(int state, int reason) {
    return "rtm-state:" + std::to_string(state) + ":" + std::to_string(reason);
  }
  static std::string Result(const char* what, const std::string& session, int result) {
    return std::string(what) + ":" + session + ":" + std::to_string(result);
  }
  static std::string PropResult(const std::string& session, const std::string& key, int result) {
    return "rtm-propres:" + session + ":" + HexOf(key) + ":" + std::to_string(result);
  }
  static std::string Prop(const std::string& session, int action, const std::string& key, const std::string& value) {
    return "rtm-prop:" + session + ":" + std::to_string(action) + ":" + HexOf(key) + ":" + HexOf(value);
  }
};

// JoinSession inside the readiness callback, once armed.
class AutoJoin {
 public:
  void Arm(const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
  }
  // On readiness: the armed id (then disarmed), or "" when none.
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    s.swap(session_);
    return s;
  }

 private:
  std::mutex mutex_;
  std::string session_;
};

class RtmRecorder : public vela::rtc::RtmEventListener {
 public:
  RtmRecorder(PeerCore* core, AutoJoin* auto_join) : core_(core), auto_join_(auto_join) {}
  void SetClient(vela::rtc::RtmClient* client) { client_ = client; }

  void OnRtmServerStateChanged(vela::rtc::RtmServerState state, int reason) override {
    core_->Line(RtmLines::State(state, reason));
    if (state != vela::rtc::RtmServerStateAvailable) return;
    const std::string session = auto_join_->Take();
    if (!session.empty() && client_)
      core_->Line(RtmLines::Result("rtm-autojoin", session, client_->JoinSession(String(session.c_str()))));
  }
  void OnJoinSessionResult(const String& s, int r) override { core_->Line(RtmLines::Result("rtm-join", Text(s), r)); }
  void OnLeaveSessionResult(const String& s, int r) override { core_->Line(RtmLines::Result("rtm-leave", Text(s), r)); }
  void OnCloseSessionResult(const String& s, int r) override { core_->Line(RtmLines::Result("rtm-close", Text(s), r)); }
  void OnRemovedFromSession(const String& s, int r) override {
    core_->Line(RtmLines::Result("rtm-removed", Text(s), r));
  }
  void OnSessionCreate(const String& s) override { core_->Line("rtm-create:" + Text(s)); }
  void OnSessionClose(const String& s) override { core_->Line("rtm-sclose:" + Text(s)); }
  void OnSessionRemoteUserJoin(const String& s, const String& uid) override {
    core_->Line("rtm-ujoin:" + Text(s) + ":" + Text(uid));
  }
  void OnSessionRemoteUserLeave(const String& s, const String& uid) override {
    core_->Line("rtm-uleave:" + Text(s) + ":" + Text(uid));
  }
  void OnSessionPropertySettingResult(const String& s, const String& key, int r) override {
    core_->Line(RtmLines::PropResult(Text(s), Text(key), r));
  }
  void OnSessionPropertyUpdate(const String& s, const vela::rtc::SessionPropertyData& p) override {
    core_->Line(RtmLines::Prop(Text(s), p.action, Text(p.key), Text(p.value)));
  }
  void OnMessage(const String& s, const String& uid, bool flag, const vela::rtc::RtmData& m) override {
    core_->Message(Text(s), Text(uid), flag, m.data, m.size);
  }

 private:
  PeerCore* const core_;
  AutoJoin* const auto_join_;
  vela::rtc::RtmClient* client_ = nullptr;
};

class AgentRecorder : public vela::rtc::RtmAgentEventListener {
 public:
  explicit AgentRecorder(PeerCore* core) : core_(core) {}
  void OnAgentUserUpdate(const String& s, const String& agent) override {
    core_->Line("agent-user:" + Text(s) + ":" + Text(agent));
  }
  void OnAgentStateChanged(const String& s, const String& agent, vela::rtc::RtmAgentState state) override {
    core_->Line("agent-state:" + Text(s) + ":" + Text(agent) + ":" + std::to_string(static_cast<int>(state)));
  }
  void OnAgentTranscription(const String& s, const String& uid, const vela::rtc::RtmAgentTranscriptionData& d) override {
    core_->Line("agent-tx:" + Text(s) + ":" + Text(uid) + ":" + HexOf(Text(d.text)) + ":" + HexOf(Text(d.reasoningText)) +
                ":" + (d.end ? "1" : "0") + ":" + std::to_string(d.speakerType) + ":" + HexOf(Text(d.speakerId)) + ":" +
                std::to_string(d.roundId) + ":" + std::to_string(d.beginTime) + ":" + HexOf(Text(d.customAttribute)));
  }

 private:
  PeerCore* const core_;
};

class SubtitleRecorder : public vela::rtc::RtcEngineSubtitleObserver {
 public:
  explicit SubtitleRecorder(PeerCore* core) : core_(core) {}
  void OnSubtitleLanguagesUpdated() override { core_->Line("sub-langs"); }
  void OnSubtitleServiceStatusChanged(int status) override { core_->Line("sub-status:" + std::to_string(status)); }
  void OnSubtitleMessage(const vela::rtc::SubtitleMessage* m) override {
    if (!m) {
      core_->Line("sub-msg:null");
      return;
    }
    core_->Line("sub-msg:" + HexOf(m->userId ? m->userId : "") + ":" + HexOf(m->text ? m->text : "") + ":" +
                std::to_string(m->sentenceIndex) + ":" + (m->sentenceEnd ? "1" : "0") + ":" +
                (m->isTranslation ? "1" : "0") + ":" + Str(m->language) + ":" + std::to_string(m->beginTime) + ":" +
                std::to_string(m->endTime));
  }

 private:
  PeerCore* const core_;
};

// The peer process's log and cache directories and the scheduling CA.
inline void PreparePeerProcess(const std::string& user) {
  const std::string dir = Env(kWorkDirEnv);
  std::filesystem::create_directories(dir + "/" + user + "-logs");
  std::filesystem::create_directories(dir + "/" + user + "-state");
  vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
  RtcEngine::SetLogDirPath((dir + "/" + user + "-logs").c_str());
  vela::e2e::JoinStage::KeepHttpDnsOnLoopback(dir + "/" + user + "-state");
  vela::e2e::JoinStage::TrustTestCa(Env(kCaEnv));
}

inline int ReadInt(std::istringstream& in, int fallback = 0) {
  int v = fallback;
  in >> v;
  return v;
}
inline std::string ReadWord(std::istringstream& in) {
  std::string w;
  in >> w;
  return w;
}

// The sending commands both peers take ("rtm-send", "rtm-bcast" (uid "*"),
// "rtm-send-size", "rtm-stream", "flood-start") over the peer's `send`;
// false when `command` is none of them.
using PeerSend = std::function<int(const std::string& session, const std::string& uid, const std::string& payload)>;
inline bool RunSendCommand(const std::string& command, std::istringstream& in, PeerCore& core, const PeerSend& send,
                           std::string* answer) {
  if (command == "rtm-send" || command == "rtm-bcast" || command == "rtm-send-size") {
    const std::string session = IdOf(ReadWord(in));
    const std::string uid = command == "rtm-bcast" ? "*" : IdOf(ReadWord(in));
    const std::string payload =
        command == "rtm-send-size" ? PatternBytes(static_cast<size_t>(ReadInt(in))) : BytesOf(ReadWord(in));
    *answer = std::to_string(send(session, uid, payload));
    return true;
  }
  if (command == "rtm-stream" || command == "flood-start") {
    const std::string session = IdOf(ReadWord(in)), uid = IdOf(ReadWord(in));
    auto to_one = [send, session, uid](const std::string& p) { return send(session, uid, p); };
    if (command == "flood-start") {
      core.StartFlood(to_one, ReadInt(in, 100));
      *answer = "0";
      return true;
    }
    const int count = ReadInt(in), rate = ReadInt(in, 60), size = ReadInt(in, 256);
    *answer = PeerCore::Stream(to_one, count, rate, size);
    return true;
  }
  return false;
}

// An engine peer on the C++ API.
class EnginePeer {
 public:
  EnginePeer() : user_(Env(kPeerUserEnv)) {
    PreparePeerProcess(user_);
    engine_ = RtcEngine::Create(Env(kExtrasEnv).c_str());
    if (!engine_) return;
    engine_->SetEngineEventListener(&engine_listener_);
    rtm_ = engine_->GetRtmClient();
    agent_ = rtm_ ? rtm_->GetAgentClient() : nullptr;
    subtitles_ = engine_->GetSubtitleManager();
    rtm_listener_.SetClient(rtm_);
    if (rtm_) rtm_->SetListener(&rtm_listener_);
    if (agent_) agent_->SetListener(&agent_listener_);
    if (subtitles_) subtitles_->RegisterSubtitleObserver(&subtitle_listener_);
  }
  ~EnginePeer() {
    core_.StopFlood();
    if (engine_ && !core_.destroyed()) Destroy();
  }

  bool ok() const { return engine_ && rtm_ && agent_ && subtitles_; }
  std::string why() const { return engine_ ? "no messaging, agent or subtitle manager" : "no engine"; }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (std::string r = core_.Handle(in, command); !r.empty()) return r;
    if (command == "join") {
      const std::string token = Env(kAppTokenEnv), url = Env(kSchedulingEnv);
      return std::to_string(
          engine_->JoinChannel(vela::e2e::AuthInfo(url, kChannel, user_, token), user_.c_str()));
    }
    if (command == "leave") return std::to_string(engine_->LeaveChannel());
    if (command == "destroy") {
      Destroy();
      return "0";
    }
    if (command == "autojoin") {
      auto_join_.Arm(ReadWord(in));
      return "0";
    }
    if (command == "rtm-listener") {
      rtm_->SetListener(ReadInt(in) ? &rtm_listener_ : nullptr);
      return "0";
    }
    if (command == "rtm-join") return std::to_string(rtm_->JoinSession(String(IdOf(ReadWord(in)).c_str())));
    if (command == "rtm-leave") return std::to_string(rtm_->LeaveSession(String(IdOf(ReadWord(in)).c_str())));
    if (command == "rtm-close") return std::to_string(rtm_->CloseSession(String(IdOf(ReadWord(in)).c_str())));
    if (command == "rtm-prop") {
      const std::string session = IdOf(ReadWord(in));
      const int action = ReadInt(in);
      const std::string key = BytesOf(ReadWord(in)), value = BytesOf(ReadWord(in));
      vela::rtc::SessionPropertyData p;
      p.action = action;
      p.key = key.c_str();
      p.value = value.c_str();
      return std::to_string(rtm_->SetSessionProperty(String(session.c_str()), p));
    }
    std::string sent;
    if (RunSendCommand(command, in, core_,
                       [this](const std::string& session, const std::string& uid, const std::string& payload) {
                         return Send(session, uid, payload);
                       },
                       &sent))
      return sent;
    if (command == "agent-listener") {
      agent_->SetListener(ReadInt(in) ? &agent_listener_ : nullptr);
      return "0";
    }
    if (command == "agent-greet" || command == "agent-interrupt" || command == "agent-ptt") {
      const std::string session = IdOf(ReadWord(in)), agent = IdOf(ReadWord(in));
      if (command == "agent-greet") return std::to_string(agent_->SendGreetingReady(String(session.c_str()), String(agent.c_str())));
      if (command == "agent-interrupt") return std::to_string(agent_->SendInterrupt(String(session.c_str()), String(agent.c_str())));
      return std::to_string(agent_->SendPushToTalk(String(session.c_str()), String(agent.c_str()),
                                                   static_cast<vela::rtc::RtmAgentPushToTalkAction>(ReadInt(in))));
    }
    if (command == "sub-observer") {
      return std::to_string(subtitles_->RegisterSubtitleObserver(ReadInt(in) ? &subtitle_listener_ : nullptr));
    }
    if (command == "sub-enable") return std::to_string(subtitles_->EnableSubtitle(ReadInt(in) != 0));
    if (command == "sub-speak") return std::to_string(subtitles_->SetCurrentSpeakLanguage(ReadWord(in).c_str()));
    if (command == "sub-translate") {
      std::vector<std::string> langs;
      for (std::string w; in >> w;) langs.push_back(w);
      std::vector<const char*> list;
      for (const auto& l : langs) list.push_back(l.c_str());
      return std::to_string(subtitles_->SetCurrentTranslateLanguages(list.data(), static_cast<int>(list.size())));
    }
    if (command == "sub-speak-langs" || command == "sub-translate-langs") {
      std::string out;
      auto collect = [](void* user_data, const char* language) {
        std::string* text = static_cast<std::string*>(user_data);
        *text += (text->empty() ? "" : " ") + std::string(language ? language : "(null)");
        return true;
      };
      if (command == "sub-speak-langs")
        subtitles_->EnumerateSpeakLanguages(collect, &out);
      else
        subtitles_->EnumerateTranslateLanguages(collect, &out);
      return out;
    }
    if (command == "sub-audio") return std::to_string(engine_->SubscribeAllRemoteAudioStreams(ReadInt(in) != 0));
    return "unknown";
  }

 private:
  int Send(const std::string& session, const std::string& uid, const std::string& payload) {
    vela::rtc::RtmData data;
    data.data = reinterpret_cast<const uint8_t*>(payload.data());
    data.size = payload.size();
    if (uid == "*") return rtm_->BroadcastData(String(session.c_str()), data);
    return rtm_->SendData(String(session.c_str()), String(uid.c_str()), data);
  }
  void Destroy() {
    core_.StopFlood();
    RtcEngine::Destroy(engine_);
    core_.MarkDestroyed();
  }

  const std::string user_;
  PeerCore core_;
  AutoJoin auto_join_;
  PeerEngineListener engine_listener_{&core_};
  RtmRecorder rtm_listener_{&core_, &auto_join_};
  AgentRecorder agent_listener_{&core_};
  SubtitleRecorder subtitle_listener_{&core_};
  RtcEngine* engine_ = nullptr;
  vela::rtc::RtmClient* rtm_ = nullptr;
  vela::rtc::RtmAgentClient* agent_ = nullptr;
  vela::rtc::RtcEngineSubtitleManager* subtitles_ = nullptr;
};

// An engine peer on the C API: the engine and messaging commands and lines
// of EnginePeer (the C API has no agent or subtitle functions).
class CApiEnginePeer {
 public:
  CApiEnginePeer() : user_(Env(kPeerUserEnv)) {
    the_ = this;
    PreparePeerProcess(user_);
    handle_ = VelaRtc_Create(Env(kExtrasEnv).c_str());
    if (!handle_) return;
    FillTables();
    VelaRtc_SetEventHandler(handle_, &engine_table_);
    VelaRtc_GetRtmClient(handle_);
    VelaRtm_SetListener(handle_, &rtm_table_);
  }
  ~CApiEnginePeer() {
    core_.StopFlood();
    if (handle_) Destroy();
    the_ = nullptr;
  }

  bool ok() const { return handle_ != nullptr; }
  std::string why() const { return "no engine"; }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (std::string r = core_.Handle(in, command); !r.empty()) return r;
    if (!handle_) return "gone";
    if (command == "join") {
      const std::string token = Env(kAppTokenEnv), url = Env(kSchedulingEnv);
      return std::to_string(
          VelaRtc_JoinChannel(handle_, VelaRtcAuthInfo{kChannel, user_.c_str(), "app-e2e", token.c_str(), url.c_str()},
                              user_.c_str()));
    }
    if (command == "leave") return std::to_string(VelaRtc_LeaveChannel(handle_));
    if (command == "destroy") {
      Destroy();
      return "0";
    }
    if (command == "autojoin") {
      auto_join_.Arm(ReadWord(in));
      return "0";
    }
    if (command == "rtm-listener") {
      VelaRtm_SetListener(handle_, ReadInt(in) ? &rtm_table_ : nullptr);
      return "0";
    }
    if (command == "rtm-join") return std::to_string(VelaRtm_JoinSession(handle_, IdOf(ReadWord(in)).c_str()));
    if (command == "rtm-leave") return std::to_string(VelaRtm_LeaveSession(handle_, IdOf(ReadWord(in)).c_str()));
    if (command == "rtm-close") return std::to_string(VelaRtm_CloseSession(handle_, IdOf(ReadWord(in)).c_str()));
    if (command == "rtm-prop") {
      const std::string session = IdOf(ReadWord(in));
      const int action = ReadInt(in);
      const std::string key = BytesOf(ReadWord(in)), value = BytesOf(ReadWord(in));
      const VelaRtmSessionPropertyData p{action, key.c_str(), value.c_str()};
      return std::to_string(VelaRtm_SetSessionProperty(handle_, session.c_str(), &p));
    }
    std::string sent;
    if (RunSendCommand(command, in, core_,
                       [this](const std::string& session, const std::string& uid, const std::string& payload) {
                         return Send(session, uid, payload);
                       },
                       &sent))
      return sent;
    return "unknown";
  }

 private:
  int Send(const std::string& session, const std::string& uid, const std::string& payload) {
    const VelaRtmData data{reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    if (uid == "*") return VelaRtm_BroadcastData(handle_, session.c_str(), &data);
    return VelaRtm_SendData(handle_, session.c_str(), uid.c_str(), &data);
  }
  void Destroy() {
    core_.StopFlood();
    VelaRtc_Destroy(handle_);
    handle_ = nullptr;
    core_.MarkDestroyed();
  }
  void FillTables() {
    engine_table_.OnJoinChannelResult = [](VelaRtcEventHandler*, int r, const char*, const char*, int) {
      the_->core_.Line("join:" + std::to_string(r));
    };
    engine_table_.OnLeaveChannelResult = [](VelaRtcEventHandler*, int r, const VelaRtcEngineStats*) {
      the_->core_.Line("leave:" + std::to_string(r));
    };
    engine_table_.OnRemoteUserOnLineNotify = [](VelaRtcEventHandler*, const char* uid, int) {
      the_->core_.Line("online:" + Str(uid));
    };
    engine_table_.OnRemoteUserOffLineNotify = [](VelaRtcEventHandler*, const char* uid, int reason) {
      the_->core_.Line("offline:" + Str(uid) + ":" + std::to_string(reason));
    };
    engine_table_.OnOccurError = [](VelaRtcEventHandler*, int error, const char* msg) {
      the_->core_.Line("error:" + std::to_string(error) + ":" + Str(msg));
    };
    rtm_table_.OnRtmServerStateChanged = [](VelaRtmEventHandler*, int state, int reason) {
      the_->core_.Line(RtmLines::State(state, reason));
      if (state != 1) return;
      const std::string session = the_->auto_join_.Take();
      if (!session.empty())
        the_->core_.Line(
            RtmLines::Result("rtm-autojoin", session, VelaRtm_JoinSession(the_->handle_, session.c_str())));
    };
    rtm_table_.OnJoinSessionResult = [](VelaRtmEventHandler*, const char* s, int r) {
      the_->core_.Line(RtmLines::Result("rtm-join", Str(s), r));
    };
    rtm_table_.OnLeaveSessionResult = [](VelaRtmEventHandler*, const char* s, int r) {
      the_->core_.Line(RtmLines::Result("rtm-leave", Str(s), r));
    };
    rtm_table_.OnCloseSessionResult = [](VelaRtmEventHandler*, const char* s, int r) {
      the_->core_.Line(RtmLines::Result("rtm-close", Str(s), r));
    };
    rtm_table_.OnRemovedFromSession = [](VelaRtmEventHandler*, const char* s, int r) {
      the_->core_.Line(RtmLines::Result("rtm-removed", Str(s), r));
    };
    rtm_table_.OnSessionCreate = [](VelaRtmEventHandler*, const char* s) { the_->core_.Line("rtm-create:" + Str(s)); };
    rtm_table_.OnSessionClose = [](VelaRtmEventHandler*, const char* s) { the_->core_.Line("rtm-sclose:" + Str(s)); };
    rtm_table_.OnSessionRemoteUserJoin = [](VelaRtmEventHandler*, const char* s, const char* uid) {
      the_->core_.Line("rtm-ujoin:" + Str(s) + ":" + Str(uid));
    };
    rtm_table_.OnSessionRemoteUserLeave = [](VelaRtmEventHandler*, const char* s, const char* uid) {
      the_->core_.Line("rtm-uleave:" + Str(s) + ":" + Str(uid));
    };
    rtm_table_.OnMessage = [](VelaRtmEventHandler*, const char* s, const char* uid, VelaRtcBool flag,
                              const VelaRtmData* m) {
      the_->core_.Message(Str(s), Str(uid), flag, m ? m->data : nullptr, m ? m->length : 0);
    };
    rtm_table_.OnSessionPropertySettingResult = [](VelaRtmEventHandler*, const char* s, const char* key, int r) {
      the_->core_.Line(RtmLines::PropResult(Str(s), key ? key : "", r));
    };
    rtm_table_.OnSessionPropertyUpdate = [](VelaRtmEventHandler*, const char* s, const VelaRtmSessionPropertyData* p) {
      if (!p) return the_->core_.Line("rtm-prop:" + Str(s) + ":null");
      the_->core_.Line(RtmLines::Prop(Str(s), p->action, p->key ? p->key : "", p->value ? p->value : ""));
    };
  }

  static inline CApiEnginePeer* the_ = nullptr;  // the process's one peer
  const std::string user_;
  PeerCore core_;
  AutoJoin auto_join_;
  VelaRtcEventHandler engine_table_{};
  VelaRtmEventHandler rtm_table_{};
  VelaRtcHandle* handle_ = nullptr;
};

// A bare data-sync client attached to the stage's link server as the
// peer's pid (its user name): the link client with the shipped switcher,
// as the data-sync tests make it.
class BareDsPeer : public mvx::LinkClientListener, public mvx::SignalChannelListener, public mvx::DsChannelListener {
 public:
  BareDsPeer() : pid_(Env(kPeerUserEnv)) {
    mvx::LinkClientEnvironment env;
    env.ca_file = Env("SSL_CERT_FILE");  // the stage's test CA
    env.make_switcher = velaRtc_ds::ClientSwitcher::create;
    mvx::LinkClientOptions options;
    options.enable_ds = true;
    client_ = mvx::LinkClientImpl::Create(options, env);
    if (!client_) return;
    client_->SetListener(this);
    client_->InitDS(pid_);
    const vela::testing::LinkRow row{"bare", Env(kLinkQuicEnv) == "quic", Env(kLinkIpv6Env) == "6"};
    channel_ = client_->CreateSignalChannel(
        row.channel_options(static_cast<uint16_t>(std::stoi(Env(kLinkPortEnv))), vela::testing::TokenOf(pid_)));
    if (!channel_) return;
    channel_->SetListener(this);
    if (channel_->Init() != 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ok_ = changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return ready_; });
  }
  ~BareDsPeer() override {
    if (session_) session_->SetListener(nullptr);
    session_.reset();
    if (!client_) return;
    if (channel_) channel_->SetListener(nullptr);
    client_->SetListener(nullptr);
    client_->Destroy();
  }

  bool ok() const { return ok_; }
  std::string why() const { return "the bare data-sync client did not attach"; }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (std::string r = core_.Handle(in, command); !r.empty()) return r;
    if (command == "ds-join") {
      const std::string session = ReadWord(in);
      session_ = client_->CreateDsChannel(kRtmSessionType, session, "");
      if (!session_) return "-1";
      session_->SetListener(this);
      if (const int r = session_->Join(); r != 0) return std::to_string(r);
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return join_result_ != kNoAnswer; }))
        return "none";
      return std::to_string(join_result_);
    }
    if (command == "ds-stream") {
      ReadWord(in);  // the session: the joined one
      const std::string to = ReadWord(in);
      const int count = ReadInt(in), rate = ReadInt(in, 60), size = ReadInt(in, 256);
      return PeerCore::Stream([&](const std::string& p) { return session_ ? session_->Send(to, p) : -1; }, count, rate,
                              size);
    }
    return "unknown";
  }

  // LinkClientListener / SignalChannelListener.
  void OnReady() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = true;
    changed_.notify_all();
  }
  void OnError(int32_t) override {}
  void OnSessionCreate(const mvx::DsSessionKey&, const std::string&) override {}
  void OnSessionClose(const mvx::DsSessionKey&, int32_t) override {}
  void OnConnected() override {}
  void OnDisConnect(int32_t) override {}
  // DsChannelListener.
  void OnJoinConfirm(int32_t result, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    join_result_ = result;
    changed_.notify_all();
  }
  void OnDataReceived(const std::string& from, bool broadcast, const std::string& data) override {
    core_.Message("ds", from, broadcast, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }

 private:
  static constexpr int kNoAnswer = -1000000;
  const std::string pid_;
  PeerCore core_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;             // guarded by mutex_
  int join_result_ = kNoAnswer;    // guarded by mutex_
  bool ok_ = false;
  std::shared_ptr<mvx::LinkClientImpl> client_;
  std::shared_ptr<mvx::SignalChannel> channel_;
  std::shared_ptr<mvx::DsChannel> session_;
};

template <typename PeerType>
int ServePeer() {
  int unknown = 0;
  {
    PeerType peer;
    vela::testing::EmitPeerLine(peer.ok() ? "ev ready" : "ev not-ready " + peer.why());
    if (!peer.ok()) return 1;
    unknown = vela::testing::ServePeerCommands(
        [&peer](std::istringstream& in, const std::string& command) { return peer.Handle(in, command); });
  }
  return unknown == 0 ? 0 : 2;
}

// For the bench programs' peers: only warnings and errors on the console.
// Each info line would otherwise be written to the pipe the bench's runner
// reads (a write for the line, one for its end), a cost of the test bed that
// the benches count as the engine's CPU; the engine's log files keep every
// line.
inline void WarningsOnlyOnTheConsole() { vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning); }

inline int RunPeer() {
  const std::string mode = Env(kModeEnv);
  if (mode == "c") return ServePeer<CApiEnginePeer>();
  if (mode == "bare") return ServePeer<BareDsPeer>();
  return ServePeer<EnginePeer>();
}

// The main of a messaging test program: a peer when started as one (of its
// kind when started with one), else the tests, after the program's flag
// readers took their flags.
inline int PeerOrTestsMain(int argc, char** argv) {
  if (getenv(kPeerUserEnv)) {
    if (vela::e2e::PeerMain main = vela::e2e::PeerKindMain()) return main();
    return RunPeer();
  }
  ::testing::InitGoogleTest(&argc, argv);
  vela::e2e::ReadFlags(argc, argv);
  return RUN_ALL_TESTS();
}

// ---- The test's side ----------------------------------------------------------

enum class PeerMode { kCpp, kC, kBare };

// One peer: its user (the data-sync pid of a bare peer), its events, its
// process, and the participant id of its last join.
struct MessagingPeer {
  explicit MessagingPeer(std::string name) : user(std::move(name)) {}
  const std::string user;
  PeerMode mode = PeerMode::kCpp;
  vela::testing::PeerEventLog events;
  std::unique_ptr<vela::testing::PeerProcess> process;
  std::string pid;

  // The command's reply; "" on time-out or when the peer is gone.
  std::string Call(const std::string& command, int timeout_ms = kWaitMs) {
    return process ? process->Call(command, timeout_ms) : std::string();
  }
  // The `n`th event starting with `prefix` came within the time-out.
  bool Heard(const std::string& prefix, int timeout_ms = kWaitMs, int n = 1) {
    return events.WaitFor(prefix, timeout_ms, n) >= 0;
  }
};

class MessagingStage {
 public:
  struct Options {
    bool quic = false;  // the link server on QUIC, else WSS
    bool ipv6 = false;  // on ::1, else 127.0.0.1
    // With quic: the link server listens for WSS too, on its
    // websocket_port() (the engine's fallback when QUIC is blocked).
    bool websocket_too = false;
    // More server settings in every join and rejoin answer (members of
    // "staticConfig", e.g. R"("rtmConfig":{"qps":120})").
    std::string server_settings;
    // The engines' creation extras (settings in place before any join).
    std::string extras = vela::e2e::kDefaultPathExtras;
    // The kind of every peer the stage starts (AddPeerKind); empty: the
    // stage's own peers.
    std::string peer_kind;
  };

  explicit MessagingStage(const Options& options) : options_(options) {
    if (!vela::e2e::JoinStage::Available(&why_)) return;
    stage_ = std::make_unique<vela::e2e::JoinStage>();
    if (!stage_->ok()) {
      why_ = "the scheduling or conference fixture did not start";
      return;
    }
    link_ = std::make_unique<vela::e2e::ConferenceLinkServer>(
        *stage_, vela::e2e::ConferenceLinkServer::Options{options.quic, options.ipv6, options.websocket_too});
    if (!link_->ok()) {
      why_ = "the link server did not start";
      return;
    }
    char dir[] = "/tmp/vela-msg-e2e-XXXXXX";
    if (!mkdtemp(dir)) {
      why_ = "no work directory";
      return;
    }
    work_dir_ = dir;
    ok_ = true;
  }
  ~MessagingStage() {
    QuitAll();
    StopLinkServer();
    {
      std::lock_guard<std::mutex> lock(servers_mutex_);
      spare_.reset();
    }
    stage_.reset();
    if (!work_dir_.empty() && keep_work_dir_) std::printf("messaging stage files kept in %s\n", work_dir_.c_str());
    if (!work_dir_.empty() && !keep_work_dir_) {
      std::error_code ec;
      std::filesystem::remove_all(work_dir_, ec);
    }
  }
  MessagingStage(const MessagingStage&) = delete;
  MessagingStage& operator=(const MessagingStage&) = delete;

  // False (with why()) when node, openssl or a server is missing.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const Options& options() const { return options_; }

  vela::e2e::JoinStage& stage() { return *stage_; }
  vela::e2e::ConferenceLinkServer& link() { return *link_; }
  // The link server: kills, records, the data-sync service's operations.
  vela::testing::LinkTestServer& server() { return link_->server(); }
  const std::string& work_dir() const { return work_dir_; }
  // Keeps the work directory (logs) after the stage ends, e.g. on failure.
  void KeepWorkDir() { keep_work_dir_ = true; }

  MessagingPeer alice{"alice"};
  MessagingPeer bob{"bob"};

  // Starts `peer`'s process in `mode`; false (with a failure) when it is not
  // ready. A bare peer attaches to the stage's link server as its user name.
  bool Start(MessagingPeer& peer, PeerMode mode = PeerMode::kCpp, const std::vector<std::string>& more_env = {}) {
    std::string why;
    peer.mode = mode;
    vela::testing::PeerEventLog* events = &peer.events;
    std::vector<std::string> env = {
        std::string(kPeerUserEnv) + "=" + peer.user,
        std::string(kSchedulingEnv) + "=" + stage_->scheduling_url(),
        std::string(kCaEnv) + "=" + stage_->ca_file(),
        std::string(kWorkDirEnv) + "=" + work_dir_,
        std::string(kAppTokenEnv) + "=" + stage_->secrets().app_token,
        std::string(kExtrasEnv) + "=" + options_.extras,
        std::string(kModeEnv) + "=" + (mode == PeerMode::kC ? "c" : mode == PeerMode::kBare ? "bare" : "cpp"),
        std::string(kLinkPortEnv) + "=" + std::to_string(server().port()),
        std::string(kLinkQuicEnv) + "=" + (options_.quic ? "quic" : "wss"),
        std::string(kLinkIpv6Env) + "=" + (options_.ipv6 ? "6" : "4"),
        // The engine keeps the server settings of its last join in the
        // user's state directory: each peer gets its own, so no stage sees
        // another's settings.
        "XDG_STATE_HOME=" + work_dir_ + "/" + peer.user + "-state"};
    if (!options_.peer_kind.empty()) env.push_back(vela::e2e::PeerKindSetting(options_.peer_kind));
#ifdef VELA_QUIC_TLS_SHIM_FILE
    // Test programs do not sit beside libVelaRTC.so, where QUIC looks for
    // its TLS shim.
    env.push_back(std::string("VELA_QUIC_TLS_LIBRARY=") + VELA_QUIC_TLS_SHIM_FILE);
#endif
    env.insert(env.end(), more_env.begin(), more_env.end());
    // Readiness is checked against the link servers' attachments when its
    // line arrives: the service attached the pid before it confirmed it.
    peer.process = vela::testing::PeerProcess::Start(
        env,
        [this, events](const std::string& text) {
          events->Add(text);
          if (text == "rtm-state:1:0") events->Add("attached-at-ready:" + AttachedPids());
        },
        nullptr, &why);
    if (!peer.process) {
      ADD_FAILURE() << why;
      return false;
    }
    if (peer.events.WaitFor("ready", 30000) < 0) {
      ADD_FAILURE() << peer.user << " not ready: " << peer.events.All();
      return false;
    }
    if (mode == PeerMode::kBare) peer.pid = peer.user;
    return true;
  }

  // Answers `peer`'s next join over the link (fresh token ids), joins and
  // waits for "join:0"; `pid` is the participant id the conference took.
  // `link_hosts`: what the answers name instead of the stage's link server
  // (a relay in front of it, say).
  bool Join(MessagingPeer& peer, int answers = 8, const std::vector<std::string>& link_hosts = {}) {
    stage_->AnswerJoinsOverLink(kChannel, peer.user,
                                link_hosts.empty() ? std::vector<std::string>{link_->host()} : link_hosts, answers,
                                options_.server_settings);
    const int before = peer.events.Count("join:");
    const std::string started = peer.Call("join");
    const int at = started == "0" ? peer.events.WaitFor("join:", 20000, before + 1) : -1;
    if (at < 0 || peer.events.At(at) != "join:0") {
      ADD_FAILURE() << peer.user << " join " << started << ": " << peer.events.All();
      return false;
    }
    peer.pid = stage_->conference().WaitJoined(peer.user);
    if (peer.pid.empty()) {
      ADD_FAILURE() << peer.user << ": the conference did not report the join";
      return false;
    }
    return true;
  }

  // A spare conference-over-link server beside the first (the same
  // conference); rejoin requests of `users` are answered naming it.
  vela::e2e::ConferenceLinkServer* StartSpare(const std::vector<std::string>& users, int answers = 4,
                                              const std::string& extra_settings = "") {
    auto spare = std::make_unique<vela::e2e::ConferenceLinkServer>(
        *stage_, vela::e2e::ConferenceLinkServer::Options{options_.quic, options_.ipv6});
    if (!spare->ok()) return nullptr;
    {
      std::lock_guard<std::mutex> lock(servers_mutex_);
      spare_ = std::move(spare);
    }
    std::string settings = options_.server_settings;
    if (!extra_settings.empty()) settings += (settings.empty() ? "" : ",") + extra_settings;
    for (const auto& u : users) stage_->AnswerRejoinsOverLink(kChannel, u, {spare_->host()}, answers, settings);
    return spare_.get();
  }
  vela::e2e::ConferenceLinkServer* spare() { return spare_.get(); }
  // The first link server goes (its connections dropped, its port closed).
  void StopLinkServer() {
    std::unique_ptr<vela::e2e::ConferenceLinkServer> gone;
    {
      std::lock_guard<std::mutex> lock(servers_mutex_);
      gone.swap(link_);
    }
  }
  // The pids attached at the link servers now, each followed by ",".
  std::string AttachedPids() {
    std::lock_guard<std::mutex> lock(servers_mutex_);
    std::string out;
    for (auto* server : {link_.get(), spare_.get()}) {
      if (!server) continue;
      for (const auto& pid : server->server().ds_attached()) out += pid + ",";
    }
    return out;
  }
  // True when `peer`'s readiness number `n` (1-based) came while the link
  // servers had its pid attached.
  bool ReadyAfterAttach(MessagingPeer& peer, int n = 1) {
    const int at = peer.events.WaitFor("attached-at-ready:", kWaitMs, n);
    return at >= 0 && peer.events.At(at).find(peer.pid + ",") != std::string::npos;
  }

  // While on, the conference sends "sync" (the channel's current versions,
  // which change nothing) to the channel's participants every `interval_ms`.
  // Over the link only signalling messages count as heard from the server
  // (the link's own pings do not), so a quiet channel would otherwise miss
  // its heartbeat after the settings' "maxHeartbeatTimeoutTimeMs".
  void KeepSignalling(bool on, int interval_ms = 500) {
    if (keepalive_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(keepalive_mutex_);
        keepalive_stop_ = true;
      }
      keepalive_changed_.notify_all();
      keepalive_.join();
    }
    if (!on) return;
    keepalive_stop_ = false;
    keepalive_ = std::thread([this, interval_ms] {
      std::unique_lock<std::mutex> lock(keepalive_mutex_);
      while (!keepalive_changed_.wait_for(lock, std::chrono::milliseconds(interval_ms), [&] { return keepalive_stop_; }))
        stage_->conference().SendSync(vela::e2e::JoinStage::RoomOf(kChannel));
    });
  }

  // Ends every peer (its engine destroyed, logs flushed); true when each
  // exited cleanly (status 0: no unknown command).
  bool QuitAll() {
    KeepSignalling(false);
    bool clean = true;
    for (MessagingPeer* p : {&alice, &bob}) {
      if (p->process) clean = p->process->Quit() && clean;
      p->process.reset();
    }
    for (auto& p : extra_) {
      if (p->process) clean = p->process->Quit() && clean;
      p->process.reset();
    }
    return clean;
  }
  // A further peer (a bare client, a third engine) that the stage ends.
  MessagingPeer& AddPeer(const std::string& name) {
    extra_.push_back(std::make_unique<MessagingPeer>(name));
    return *extra_.back();
  }

  // The files under the work directory (the peers' logs among them) whose
  // bytes contain `needle`.
  std::vector<std::string> FilesContaining(const std::string& needle) const {
    std::vector<std::string> found;
    if (needle.empty()) return found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(work_dir_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream f(it->path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (bytes.find(needle) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
  }
  // The bytes of every regular file under "<work dir>/<user>-logs".
  size_t LogBytes(const std::string& user) const {
    size_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(work_dir_ + "/" + user + "-logs", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) total += it->file_size();
    }
    return total;
  }

 private:
  const Options options_;
  std::string why_;
  bool ok_ = false;
  bool keep_work_dir_ = false;
  std::unique_ptr<vela::e2e::JoinStage> stage_;
  // Guards the two link servers against the readiness probe of the
  // peers' reader threads.
  std::mutex servers_mutex_;
  std::unique_ptr<vela::e2e::ConferenceLinkServer> link_;
  std::unique_ptr<vela::e2e::ConferenceLinkServer> spare_;
  std::string work_dir_;
  std::vector<std::unique_ptr<MessagingPeer>> extra_;
  std::mutex keepalive_mutex_;
  std::condition_variable keepalive_changed_;
  bool keepalive_stop_ = false;  // guarded by keepalive_mutex_
  std::thread keepalive_;
};

}  // namespace vela::messaging_e2e
