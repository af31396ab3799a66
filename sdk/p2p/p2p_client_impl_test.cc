// The P2P client over fakes where no media is needed: a recording channel
// behind the call-channel interface, a scripted dialog manager, and the
// client's real statistics over a real (sourceless) statistics registry, so
// media-service items travel the production path from the registry to the
// application observer.
#include "sdk/p2p/p2p_client_impl.h"
#include "sdk/p2p/p2p_client_maker.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <functional>
#include <list>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <chrono>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "media_engine/turn/turn_manager.h"
#include "media_engine/turn/turn_network.h"
#include "pc/audio_track.h"
#include "pc/media_stream.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/threading_test_util.h"
#include "sdk/base/streams/stream.h"
#include "sdk/p2p/p2p_statistics.h"
#include "testing/common/log_lines.h"
#include "testing/p2p_signaling/fast_clock.h"

namespace zuv::p2p {
namespace client_impl_test {
namespace {

using zuv::base::SdkThread;
using zuv::base::test::FlushAppQueue;
using zuv::base::test::FlushSdkThread;

// Runs a real P2pClientImpl between fakes and checks what each operation or event leaves on three
// sides: the channel's log, the dialog manager's log and the observer's list. MakeClient injects
// makers that hand out these fakes, and a FakeChannel keeps the callbacks of its last operation so
// that a test can answer it by hand, inside Sdk. Results cross the SDK thread and the
// application's queue, so tests call Settle before they look at what was recorded. Table tests
// build one client per case and end each case with a reset and a Settle, so that nothing queued
// runs into the next one.
constexpr char kOffer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab3d\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

// The answer is the offer with one word changed. An offer may leave the DTLS role open with
// "actpass", but an answer has to choose one, here "active". The 7 is the length of the replaced
// word.
std::string Answer() {
  std::string sdp = kOffer;
  sdp.replace(sdp.find("actpass"), 7, "active");
  return sdp;
}

// Written without the "a=" prefix. The tests paste it between quotes into JSON, so it must not
// contain a quote or a backslash.
constexpr char kCandidate[] = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0";

// The recorded lines show the uid, so User("bob") appears in them as "bob".
Party User(const std::string& uid) {
  return Party{uid, "example.org", uid, uid + "-dev", "test"};
}

Json::Value ParsedJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one. After a failed parse the test is marked as failed and goes on with whatever the value
  // holds.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// ---- Streams ---------------------------------------------------------------------------

class FakeLocalStream : public zuv::base::LocalStream {
 public:
  // `media` false: no media stream at all.
  FakeLocalStream(std::string id, int audio_tracks, bool media = true) : id_(std::move(id)) {
    // Leaves media_ null, so MediaStream() returns null. With media on and audio_tracks 0 there is
    // a stream without tracks. The client refuses the two differently: code 1 for the first, code
    // 3 for the second.
    if (!media)
      return;
    media_ = webrtc::MediaStream::Create(id_);
    for (int i = 0; i < audio_tracks; ++i) {
      // The index keeps the track ids apart, as in "local-audio0". The null source means that no
      // audio flows; the client only needs to see that a track exists.
      media_->AddTrack(rtc::scoped_refptr<webrtc::AudioTrackInterface>(
          webrtc::AudioTrack::Create(id_ + "-audio" + std::to_string(i), nullptr)));
    }
  }
  std::string Id() const override { return id_; }
  zuv::base::StreamSourceInfo Source() const override { return {1, 1}; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return media_; }
  int32_t DegradationPreference() const override { return -1; }
  void SetDegradationPreference(int32_t) override {}

 private:
  std::string id_;
  rtc::scoped_refptr<webrtc::MediaStream> media_;
};

std::shared_ptr<zuv::base::LocalStream> AudioStream(const std::string& id = "local") {
  return std::make_shared<FakeLocalStream>(id, 1);
}

// ---- The recording channel --------------------------------------------------------------

class FakeChannel : public P2pCallChannel {
 public:
  // The parameters are kept so that a test can inspect the connection configuration which the
  // client built for the call.
  explicit FakeChannel(const P2pCallChannelParams& params) : params(params) {}

  int32_t role() const override { return params.role; }
  // A fixed number that a test can recognise: it comes back as "42" in the invite_rtt attribute of
  // p2p_recv_180.
  int64_t invite_rtt() const override { return 42; }
  // Set by a test to tie a call to a packet event. With 1234 here, a first-packet item whose index
  // is "1234" belongs to this channel.
  uint32_t remote_audio_ssrc() const override { return ssrc; }
  // Set by a test in the same way: network items whose index equals this string belong to this
  // channel.
  std::string local_ice_ufrag() const override { return ufrag; }
  std::string local_stream_id() const override { return stream_id; }

  void SetObserver(std::weak_ptr<P2pPeerConnectionChannelObserver> o) override {
    observer = o;
    Log("SetObserver");
  }
  // Held weakly, so a test can see with expired() whether a registry was handed over that is still
  // alive.
  void SetStatisticsRegistry(std::weak_ptr<vela::media::WebrtcStatisticsInterface> r) override { registry = r; }
  void EnableWaitRelayCandidate(bool enable) override { Log("EnableWaitRelayCandidate " + Bit(enable)); }
  void EnableVideoCall(bool enable) override { Log("EnableVideoCall " + Bit(enable)); }
  void EnableDataChannel(bool enable) override { Log("EnableDataChannel " + Bit(enable)); }
  void UpdateMuteStatus(bool audio, bool video) override { Log("UpdateMuteStatus " + Bit(audio) + Bit(video)); }
  void SetCustomerInfo(const std::string& key, const std::string& value) override {
    Log("SetCustomerInfo " + key + "=" + value);
  }
  void SetConfig(const std::string& key, bool enable) override { Log("SetConfig " + key + "=" + Bit(enable)); }

  void MakeCall(const std::string& call_id,
                const Party& callee,
                const std::string& biz_type,
                std::shared_ptr<zuv::base::LocalStream> stream,
                const std::string& attachment,
                SuccessCallback on_success,
                FailureCallback on_failure) override {
    // Recorded from MakeCall only. Operations that name a stream and not a call find their channel
    // by this id, so the tests for them place a call first.
    stream_id = stream ? stream->Id() : "";
    Keep("MakeCall", std::move(on_success), std::move(on_failure));
  }
  void PrepareAnswer(const std::string& call_id,
                     std::shared_ptr<zuv::base::LocalStream> stream,
                     const webrtc::SessionDescriptionInterface* offer,
                     SuccessCallback on_success,
                     FailureCallback on_failure) override {
    // The offer is looked at during the call and its pointer is not kept, since the client may
    // free it afterwards.
    Take(offer);
    Keep("PrepareAnswer", std::move(on_success), std::move(on_failure));
  }
  void AcceptCall(const std::string& call_id,
                  std::shared_ptr<zuv::base::LocalStream> stream,
                  const webrtc::SessionDescriptionInterface* offer,
                  SuccessCallback on_success,
                  FailureCallback on_failure) override {
    Take(offer);
    Keep("AcceptCall", std::move(on_success), std::move(on_failure));
  }
  void ConfirmCall(const std::string& call_id,
                   const webrtc::SessionDescriptionInterface* answer,
                   SuccessCallback on_success,
                   FailureCallback on_failure) override {
    // The type text is logged so that a test can tell that a parsed answer arrived and not a null
    // pointer: "ConfirmCall answer".
    Log(std::string("ConfirmCall ") + (answer ? answer->type() : "null"));
    Keep("ConfirmCall", std::move(on_success), std::move(on_failure));
  }
  void OnCalleeRing() override { Log("OnCalleeRing"); }
  void OnCallerConfirmCall() override { Log("OnCallerConfirmCall"); }
  void AddRemoteCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) override {
    Log("AddRemoteCandidate " + candidate->sdp_mid());
  }
  void RemoveRemoteCandidates(const std::vector<cricket::Candidate>& candidates) override {
    Log("RemoveRemoteCandidates " + std::to_string(candidates.size()));
  }
  void SetMuteStatus(int32_t kind, bool muted, SuccessCallback on_success, FailureCallback on_failure) override {
    // Kind and flag are written without a space, so "SetMuteStatus 21" means kind 2, muted.
    Keep("SetMuteStatus " + std::to_string(kind) + Bit(muted), std::move(on_success), std::move(on_failure));
  }
  // The success callback takes a text here, so it has a slot of its own. The failure callback
  // shares the common slot and replaces the one a pending MakeCall left there.
  void StartCloudRecord(RecordSuccessCallback on_success, FailureCallback on_failure) override {
    Log("StartCloudRecord");
    record_success = std::move(on_success);
    failure = std::move(on_failure);
  }
  // Answers at once, inside the call, unlike the operations that keep their callbacks.
  void StopCloudRecord(SuccessCallback on_success, FailureCallback on_failure) override {
    Log("StopCloudRecord");
    if (on_success)
      on_success();
  }
  void DataChannelSendData(const std::unique_ptr<webrtc::DataBuffer>& buffer) override {
    // Built from pointer and length, so a zero byte inside the data is kept and does not end the
    // text.
    Log("DataChannelSendData " + std::string(buffer->data.cdata<char>(), buffer->size()) +
        (buffer->binary ? " binary" : " text"));
  }
  void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
                               std::shared_ptr<zuv::base::EncodedFrameObserver> o) override {
    Log("SetEncodedFrameObserver " + stream->id());
  }
  void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override {
    Log("RequestKeyFrame " + stream->id());
  }
  // Only logs. The kept callbacks stay, so a test can still answer a closed channel and check that
  // the client ignores it.
  void Close() override { Log("Close"); }

  // Matches a whole entry: "Hangup c1 0" would not match a longer entry that begins with it.
  bool Has(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
  // Returns a copy taken under the lock, so the caller can go through it while the SDK thread goes
  // on writing.
  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }

  P2pCallChannelParams params;
  uint32_t ssrc = 0;
  std::string ufrag;
  std::string stream_id;
  std::weak_ptr<P2pPeerConnectionChannelObserver> observer;
  std::weak_ptr<vela::media::WebrtcStatisticsInterface> registry;
  // The callbacks of the latest operation alone; the next one overwrites them. A test that wants
  // to answer an earlier operation has to do so before it starts another.
  SuccessCallback success;
  FailureCallback failure;
  RecordSuccessCallback record_success;
  // Candidates the offer handed over carried.
  size_t offer_candidates = 0;

 private:
  static std::string Bit(bool b) { return b ? "1" : "0"; }
  void Log(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(entry);
  }
  void Keep(const std::string& entry, SuccessCallback s, FailureCallback f) {
    Log(entry);
    success = std::move(s);
    failure = std::move(f);
  }
  void Take(const webrtc::SessionDescriptionInterface* offer) {
    // Only the first media section is counted, which is enough because the test offer has just
    // one. A null offer, or one without sections, counts as 0.
    offer_candidates = offer && offer->number_of_mediasections() ? offer->candidates(0)->count() : 0;
  }

  // Guards the log and nothing else. The callbacks and the plain fields have no lock, which is why
  // the tests call the callbacks inside Sdk. It is mutable so that the const readers can lock it.
  mutable std::mutex mutex;
  std::vector<std::string> log;
};

// ---- The scripted dialog manager -------------------------------------------------------------

class FakeDialogManager : public DialogManagerInterface {
 public:
  // These operations are taken and never answered. The fake channels are not connected to this
  // manager, so a test plays both the channel and the dialogs by hand.
  void MakeCall(const std::string&, const Party&, const std::string&, const std::string&, const std::string&,
                const std::string&, const MuteFlags&, SuccessCallback, FailureCallback) override {}
  void AcceptCall(const std::string&, const std::string&, const MuteFlags&, SuccessCallback, FailureCallback) override {}
  void ConfirmCall(const std::string&, SuccessCallback, FailureCallback) override {}
  void UpdateSession(const std::string&, uint8_t, const std::string&, SuccessCallback, FailureCallback) override {}
  void UpdateSessionStatus(const std::string&, const MuteFlags&, SuccessCallback, FailureCallback) override {}
  void SendCustomMessage(const std::string& call_id,
                         const std::string& content_type,
                         const std::string& content,
                         MessageIdCallback on_success,
                         FailureCallback on_failure) override {
    Log("SendCustomMessage " + call_id);
    // The id is made from the call id, so a test can foresee the result: a message for c9 ends as
    // "ok c9@id#1".
    Answer([on_success, call_id] { on_success(call_id + "@id#1"); }, std::move(on_failure));
  }
  void RespondCustomMessage(const std::string& message_id,
                            const std::string&,
                            const std::string&,
                            SuccessCallback on_success,
                            FailureCallback on_failure) override {
    Log("RespondCustomMessage " + message_id);
    Answer(std::move(on_success), std::move(on_failure));
  }
  void Hangup(const std::string& call_id,
              int32_t reason,
              const std::string&,
              bool release_only,
              SuccessCallback on_success,
              FailureCallback on_failure) override {
    // The suffix sets the two kinds of hang-up apart: "Hangup out4 0 release" only releases the
    // dialog, while "Hangup c1 0" is a full hang-up with reason 0.
    Log("Hangup " + call_id + " " + std::to_string(reason) + (release_only ? " release" : ""));
    Answer(std::move(on_success), std::move(on_failure));
  }
  void KeepCallAlive(const std::string& call_id) override { Log("KeepCallAlive " + call_id); }
  void SetRingAttachment(const std::string& attachment) override { Log("SetRingAttachment " + attachment); }
  void EnableVideoCall(bool enabled) override { Log(std::string("EnableVideoCall ") + (enabled ? "1" : "0")); }

  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  bool Has(const std::string& entry) const {
    auto all = Log();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
  // The next answers fail with this code and text.
  void FailWith(int32_t code, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = std::make_pair(code, std::move(text));
  }

 private:
  void Log(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(entry);
  }
  // As the dialogs do: the result comes later, on the SDK thread.
  void Answer(std::function<void()> on_success, FailureCallback on_failure) {
    std::optional<std::pair<int32_t, std::string>> fail;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied and not taken, so one FailWith holds for every later answer until it is called
      // again. It is read when the operation arrives, not when the posted lambda runs.
      fail = fail_;
    }
    // The lambda captures its values and not this object, so an answer still queued can run after
    // a table test has replaced the manager.
    SdkThread::Post(RTC_FROM_HERE, [fail, on_success, on_failure] {
      // When a failure is set but there is no failure callback, nothing is called. The second
      // branch tests for !fail so that this case does not end as a success.
      if (fail && on_failure)
        on_failure(fail->first, fail->second);
      else if (!fail && on_success)
        on_success();
    });
  }

  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::optional<std::pair<int32_t, std::string>> fail_;
};

class NullTransport : public SignalingTransport {
 public:
  void SetReceiver(std::weak_ptr<P2pSignalingReceiver>) override {}
  // Neither callback is ever called, so a message sent here has no outcome.
  void Send(const SignalingMessage&, std::function<void()>, std::function<void(int32_t, const std::string&)>) override {}
};

// ---- The application's side -----------------------------------------------------------------

class RecordingObserver : public P2pClientObserver {
 public:
  // Each event becomes one line that starts with its name and, for call events, the call id. Tests
  // compare whole lines or select by prefix.
  void OnCalleeTry(const std::string& call_id, const Party&, const std::string&) override { Add("CalleeTry " + call_id); }
  void OnCalleeRing(const std::string& call_id, const Party&, const std::string& a) override {
    Add("CalleeRing " + call_id + " " + a);
  }
  void OnCalleeAccept(const std::string& call_id, const Party&) override { Add("CalleeAccept " + call_id); }
  void OnIncomingCall(const std::string& call_id,
                      const Party& caller,
                      const std::string& call_type,
                      const std::string& biz_type,
                      const std::string& attachment) override {
    Add("IncomingCall " + call_id + " " + caller.uid + " " + call_type + " " + biz_type + " " + attachment);
  }
  void OnCallerConfirmed(const std::string& call_id) override { Add("CallerConfirmed " + call_id); }
  void OnMediaReady(const std::string& call_id) override { Add("MediaReady " + call_id); }
  void OnReceiveCustomMessage(const std::string& call_id,
                              const std::string& message_id,
                              const std::string& type,
                              const std::string& content) override {
    Add("CustomMessage " + call_id + " " + message_id + " " + type + " " + content);
  }
  void OnHangup(const std::string& call_id, const Party& peer, int32_t reason, const std::string& extra) override {
    // The extra text is left out, so a test cannot check it through this line.
    Add("Hangup " + call_id + " " + peer.uid + " " + std::to_string(reason));
  }
  void OnTerminated() override { Add("Terminated"); }
  void OnErrorOccurs(const std::string& call_id, bool flag, int32_t code, const std::string& message) override {
    // The flag is left out of the line, so only the code and the text can be compared.
    Add("Error " + call_id + " " + std::to_string(code) + " " + message);
  }
  void OnMvxEvent(const StatsItem& event) override {
    // The code comes first so that "MvxEvent 18002" works as a prefix for one kind of item. The
    // remaining fields are joined by single spaces even when they are empty, which leaves trailing
    // spaces.
    Add("MvxEvent " + std::to_string(event.code) + " " + event.module + " " + event.name + " " + event.extra);
  }
  void OnSdkStats(const std::vector<SdkStatsItem>& items) override {
    // Locks here and does not use Add, because both lists have to change together and Add would
    // lock the same mutex again, which a std::mutex does not allow.
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.push_back(items);
    events_.push_back("SdkStats " + std::to_string(items.size()));
  }
  void OnWorkflowEvent(const std::string& call_id,
                       const std::string& name,
                       const std::map<std::string, std::string>& attributes) override {
    // The attributes are kept in a list of their own, while the common list gets a short line.
    // That way a test can check the order among all events and still look at single attributes.
    std::lock_guard<std::mutex> lock(mutex_);
    workflow_.push_back({name, attributes});
    events_.push_back("Workflow " + call_id + " " + name);
  }
  void OnRemoteStatusChanged(const std::string& call_id, int32_t kind, bool muted) override {
    Add("RemoteStatus " + call_id + " " + std::to_string(kind) + (muted ? " 1" : " 0"));
  }
  void OnDataChannelRecvData(const std::string& call_id, const uint8_t* data, size_t length) override {
    // The bytes are copied into the line, because the pointer holds only during the callback. A
    // null pointer is written as "null", which sets it apart from data of length 0.
    Add("Data " + call_id + " " + (data ? std::string(reinterpret_cast<const char*>(data), length) : "null") + " " +
        std::to_string(length));
  }

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events that begin with `prefix`, in order.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start, so this is a prefix test. "Callee"
    // selects the try, ring and accept lines, while "Hangup" does not select "Workflow c1
    // on_hangup".
    for (const auto& e : Events())
      if (e.rfind(prefix, 0) == 0)
        out.push_back(e);
    return out;
  }
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> Workflow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workflow_;
  }
  std::vector<std::vector<SdkStatsItem>> Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }
  // Lets a test with two phases look at the second without the events of the first.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    workflow_.clear();
    stats_.clear();
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> workflow_;
  std::vector<std::vector<SdkStatsItem>> stats_;
};

// What an operation's completion callbacks were called with, in order. The
// callbacks share the record, so one called after the test let go of the
// Outcome is harmless.
class Outcome {
 public:
  P2pClient::SuccessCallback Success() {
    // Captures the shared state and not the Outcome itself. The results are plain texts, "ok", "ok
    // <text>" or "fail <code> <message>", so a single comparison checks which callback ran, how
    // often and with what.
    return [state = state_] { state->Add("ok"); };
  }
  P2pClient::TextCallback Text() {
    return [state = state_](const std::string& text) { state->Add("ok " + text); };
  }
  P2pClient::FailureCallback Failure() {
    return [state = state_](int32_t code, const std::string& message) {
      state->Add("fail " + std::to_string(code) + " " + message);
    };
  }
  std::vector<std::string> All() const {
    // Callbacks arrive on the application's queue while the test reads from its own thread, so
    // both sides take the lock and the reader gets a copy.
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->results;
  }

 private:
  struct State {
    void Add(const std::string& r) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(r);
    }
    std::mutex mutex;
    std::vector<std::string> results;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using Results = std::vector<std::string>;

// ---- The fixture ---------------------------------------------------------------------------

class P2pClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The SDK thread has to run before a client is made, since Create returns null without it.
    SdkThread::Init();
    config_ = std::make_shared<vela::media::MvxConfig>();
    handle_ = std::make_shared<MvxConfigHandle>(config_);
    registry_ = std::make_shared<vela::media::WebrtcStatistics>();
    dialogs_ = std::make_shared<FakeDialogManager>();
    observer_ = std::make_shared<RecordingObserver>();
  }
  void TearDown() override {
    // The client goes first, while both queues still run, because its destruction can queue
    // answers to pending operations. Settle runs those, and only then can the thread be taken
    // down.
    client_.reset();
    Settle();
    SdkThread::Uninit();
  }

  // A client over the fakes, its configuration first given `sections`.
  void MakeClient(const std::string& sections = "",
                  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory = nullptr) {
    // Applied before Create, so the client sees these settings from its first step. An empty text
    // means that the defaults stay.
    if (!sections.empty())
      config_->UpdateConfig(sections);
    P2pClientDeps deps;
    deps.channel_maker = [this](const P2pCallChannelParams& params) {
      auto channel = std::make_shared<FakeChannel>(params);
      // The maker can run on the SDK thread while the test reads the map through Channel, so both
      // take this lock.
      std::lock_guard<std::mutex> lock(channels_mutex_);
      // A second channel for the same call id takes the place of the first in the map. A test that
      // still holds the first can compare the two pointers to see whether the client made a new
      // one.
      channels_[params.call_id] = channel;
      return channel;
    };
    deps.statistics_maker = [this](std::shared_ptr<MvxConfigHandle> handle) {
      P2pStatisticsDeps statistics_deps;
      // The statistics use the fixture's registry, so an item which a test reports there travels
      // through the client's own statistics to the observer.
      statistics_deps.registry = registry_;
      return P2pStatistics::Create(std::move(handle), std::move(statistics_deps));
    };
    deps.dialog_manager_maker = [this](const Party&, std::shared_ptr<SignalingTransport>,
                                       std::weak_ptr<DialogManagerObserver> observer, std::weak_ptr<P2pStatistics>,
                                       std::shared_ptr<vela::media::MvxConfig>) {
      dialog_observer_ = observer;
      // Hands out whatever dialogs_ points to at that moment. A test that wants a fresh manager
      // has to replace it before MakeClient.
      return dialogs_;
    };
    // The null transport is enough, as the scripted dialog manager takes the place of the dialogs
    // that would send over it.
    client_ = P2pClientImpl::Create(User("alice"), std::make_shared<NullTransport>(), observer_, {},
                                    std::move(factory), handle_, std::move(deps));
    ASSERT_TRUE(client_);
  }

  template <class F>
  void Sdk(F&& f) {
    // Waits until the function has run on the SDK thread. That is why the tests can capture by
    // reference and read the results on the next line. The client's event handlers check for that
    // thread, so they have to be called through here.
    SdkThread::Invoke(RTC_FROM_HERE, std::forward<F>(f));
  }
  // Everything queued on the SDK thread, then on the application queue
  // (twice over: deliveries may post back).
  void Settle() {
    // The SDK thread is flushed first because its work queues the notifications. The second round
    // catches what an application task sent back to the SDK thread, and the deliveries that follow
    // from it.
    for (int i = 0; i < 2; ++i) {
      FlushSdkThread();
      FlushAppQueue();
    }
  }
  std::shared_ptr<FakeChannel> Channel(const std::string& call_id) {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    auto it = channels_.find(call_id);
    // Null when no channel was made for the id, as when the client refused the call.
    return it == channels_.end() ? nullptr : it->second;
  }
  void Incoming(const std::string& call_id, const std::string& sdp = kOffer) {
    // The fixed values appear again in the observer's line: "IncomingCall c1 bob p2p voice hello".
    Sdk([&] { client_->OnIncomingCall(call_id, User("bob"), "p2p", "voice", sdp, "hello"); });
  }
  // A placed call whose channel is registered (the channel's answer pending).
  std::shared_ptr<FakeChannel> Placed(const std::string& call_id, Outcome* outcome) {
    // The channel is looked up as soon as MakeCall returns, without a Settle, which relies on the
    // client making it before it returns. The outcome stays empty until the test answers the
    // channel. For a refused call the lookup finds null, or the earlier channel of that id.
    client_->MakeCall(call_id, User("bob"), "voice", AudioStream(), {}, "", outcome->Success(), outcome->Failure());
    return Channel(call_id);
  }
  size_t ChannelCount() {
    size_t n = 0;
    // The client's tables belong to the SDK thread, so the count is read there and copied out.
    Sdk([&] { n = client_->channel_count(); });
    return n;
  }
  size_t OfferCount() {
    size_t n = 0;
    Sdk([&] { n = client_->pending_offer_count(); });
    return n;
  }
  // Only the names, in the order in which they reached the observer, so a test can compare a whole
  // sequence at once.
  std::vector<std::string> WorkflowNames() {
    std::vector<std::string> names;
    for (const auto& [name, attributes] : observer_->Workflow())
      names.push_back(name);
    return names;
  }

  // Sections and switches stay in this object once they are set. Table tests therefore put in a
  // new one, with a new handle, before each client.
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<MvxConfigHandle> handle_;
  std::shared_ptr<vela::media::WebrtcStatistics> registry_;
  std::shared_ptr<FakeDialogManager> dialogs_;
  std::shared_ptr<RecordingObserver> observer_;
  // Weak, so the fixture does not keep the client alive past a reset.
  std::weak_ptr<DialogManagerObserver> dialog_observer_;
  std::mutex channels_mutex_;
  std::map<std::string, std::shared_ptr<FakeChannel>> channels_;
  std::shared_ptr<P2pClientImpl> client_;
};

// ---- Operation guards and codes -----------------------------------------------------------

// Every refusal of the client itself (codes 0 to 3), each from the state
// that provokes it; the application hears of it on its queue only.
TEST_F(P2pClientTest, OperationGuardsFailWithTheirCodeAndText) {
  struct Case {
    const char* name;
    const char* sections;
    // Brings the client into the case's state.
    std::function<void(P2pClientTest&)> setup;
    std::function<void(P2pClientTest&, Outcome&)> operation;
    const char* expected;
  };
  // Returns a function that owns its stream, so each table row carries the stream it needs and can
  // run later.
  auto make_call = [](std::shared_ptr<zuv::base::LocalStream> stream) {
    return [stream](P2pClientTest& t, Outcome& o) {
      t.client_->MakeCall("c1", User("bob"), "voice", stream, {}, "", o.Success(), o.Failure());
    };
  };
  auto apply = [](std::shared_ptr<zuv::base::LocalStream> stream) {
    return [stream](P2pClientTest& t, Outcome& o) {
      t.client_->ApplyLocalStream("c1", stream, {}, o.Success(), o.Failure());
    };
  };
  auto accept = [](std::shared_ptr<zuv::base::LocalStream> stream) {
    return [stream](P2pClientTest& t, Outcome& o) { t.client_->AcceptCall("c1", stream, {}, o.Success(), o.Failure()); };
  };
  auto nothing = [](P2pClientTest&) {};
  auto incoming = [](P2pClientTest& t) { t.Incoming("c1"); };
  auto terminated = [](P2pClientTest& t) {
    // No channel exists, so this terminates the client at once. The offer is added afterwards,
    // since OnIncomingCall still stores it, and so the refusals of apply and accept cannot come
    // from a missing offer.
    t.Sdk([&] { t.client_->OnTerminated(); });
    t.Incoming("c1");
  };
  // The first has a media stream without tracks, the second has no media stream at all. They lead
  // to code 3 and code 1.
  auto trackless = std::make_shared<FakeLocalStream>("empty", 0);
  auto mediumless = std::make_shared<FakeLocalStream>("none", 0, false);
  const char* record_on = R"({"p2pRecordConfig":{"enable":true}})";
  // The texts are compared in full and are not the same for each operation: the terminated text
  // ends in a full stop for make call and apply but not for accept, and the trackless text has one
  // only for apply.
  const std::vector<Case> cases = {
      {"start record switched off", "", nothing,
       [](P2pClientTest& t, Outcome& o) { t.client_->StartCloudRecord("c1", o.Text(), o.Failure()); },
       "fail 0 P2P recording is not enabled"},
      {"stop record switched off", "", nothing,
       [](P2pClientTest& t, Outcome& o) { t.client_->StopCloudRecord("c1", o.Success(), o.Failure()); },
       "fail 0 P2P recording is not enabled"},
      {"make call without stream", "", nothing, make_call(nullptr), "fail 1 Null pointer is not allowed."},
      {"make call without media stream", "", nothing, make_call(mediumless), "fail 1 Null pointer is not allowed."},
      {"apply without media stream", "", incoming, apply(mediumless), "fail 1 Null pointer is not allowed."},
      {"make call twice", "",
       [](P2pClientTest& t) {
         static Outcome first;
         t.Placed("c1", &first);
       },
       make_call(AudioStream()), "fail 2 Duplicate callId"},
      {"apply without offer", "", nothing, apply(AudioStream()), "fail 2 Call is not exist"},
      {"apply twice", "",
       [](P2pClientTest& t) {
         t.Incoming("c1");
         static Outcome first;
         t.client_->ApplyLocalStream("c1", AudioStream(), {}, first.Success(), first.Failure());
       },
       apply(AudioStream()), "fail 2 Call is accepted"},
      {"accept without offer", "", nothing, accept(AudioStream()), "fail 2 Call is not exist"},
      {"hang up an unknown call", "", nothing,
       [](P2pClientTest& t, Outcome& o) { t.client_->Hangup("c1", 0, false, o.Success(), o.Failure()); },
       "fail 2 Call is not exist"},
      {"record an unknown call", record_on, nothing,
       [](P2pClientTest& t, Outcome& o) { t.client_->StartCloudRecord("c1", o.Text(), o.Failure()); },
       "fail 2 Call is not exist"},
      {"make call with a trackless stream", "", nothing, make_call(trackless),
       "fail 3 Publishing local stream with neither audio nor video"},
      {"apply a trackless stream", "", incoming, apply(trackless),
       "fail 3 Publishing local stream with neither audio nor video."},
      {"accept with a trackless stream", "", incoming, accept(trackless),
       "fail 3 Publishing local stream with neither audio nor video"},
      {"make call when terminated", "", terminated, make_call(AudioStream()), "fail 3 Client is terminated."},
      {"apply when terminated", "", terminated, apply(AudioStream()), "fail 3 Client is terminated."},
      {"accept when terminated", "", terminated, accept(AudioStream()), "fail 3 Client is terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration and a new manager for each case, so that the recording section of one
    // row does not reach the next and the logs start empty.
    config_ = std::make_shared<vela::media::MvxConfig>();
    handle_ = std::make_shared<MvxConfigHandle>(config_);
    dialogs_ = std::make_shared<FakeDialogManager>();
    MakeClient(c.sections);
    c.setup(*this);
    Settle();
    Outcome outcome;
    // Run from the application's queue: a result called inside the
    // operation would be there when it returns.
    auto returned = std::make_shared<std::promise<bool>>();
    auto empty_on_return = returned->get_future();
    SdkThread::Post2App("operation", [&, returned] {
      c.operation(*this, outcome);
      // The application's queue is busy with this very task, so a result that was queued there
      // cannot have arrived yet. Anything in the outcome now was called from inside the operation.
      returned->set_value(outcome.All().empty());
    });
    EXPECT_TRUE(empty_on_return.get());
    Settle();
    // Comparing the whole list also shows that there was exactly one result.
    EXPECT_EQ(outcome.All(), Results{c.expected});
    client_.reset();
    Settle();
  }
}

// A channel's failure (codes 0 to 6) reaches the application unchanged and
// drops the call's channel; a placed call's dialog is released with it
// (release only), an answered one keeps its offer for another try.
TEST_F(P2pClientTest, ChannelFailuresPassThroughAndDropTheChannel) {
  MakeClient();
  const std::vector<std::pair<int32_t, std::string>> failures = {
      {0, "SetLocalDescription failed"}, {1, "Null pointer is not allowed."}, {2, "x"},
      {3, "Client is terminated."},      {4, "makecall timeout"},             {5, "Invalid offer"},
      {6, "Cloud record cancelled"}};
  for (const auto& [code, text] : failures) {
    SCOPED_TRACE(code);
    // Each code gets ids of its own, such as "out4" and "in4", because one client and one dialog
    // log serve the whole loop and an entry from an earlier round would otherwise match.
    const std::string id = "out" + std::to_string(code);
    Outcome placed;
    auto channel = Placed(id, &placed);
    ASSERT_TRUE(channel);
    // Runs the failure callback kept by MakeCall, on the SDK thread as a real channel would.
    Sdk([&] { channel->failure(code, text); });
    Settle();
    EXPECT_EQ(placed.All(), Results{"fail " + std::to_string(code) + " " + text});
    EXPECT_TRUE(channel->Has("Close"));
    EXPECT_TRUE(dialogs_->Has("Hangup " + id + " 0 release"));

    const std::string in = "in" + std::to_string(code);
    Incoming(in);
    Outcome accepted;
    client_->AcceptCall(in, AudioStream(), {}, accepted.Success(), accepted.Failure());
    auto callee = Channel(in);
    Sdk([&] { callee->failure(code, text); });
    Settle();
    EXPECT_EQ(accepted.All(), Results{"fail " + std::to_string(code) + " " + text});
    // The answered call is not released, because its offer stays and the application may try
    // again.
    EXPECT_FALSE(dialogs_->Has("Hangup " + in + " 0 release"));
  }
  EXPECT_EQ(ChannelCount(), 0u);
  // One offer is left for each of the seven answered calls, which also needs the bound on pending
  // offers to be at least seven.
  EXPECT_EQ(OfferCount(), failures.size());
  // A late second answer of a channel is not delivered again.
  Outcome placed;
  auto channel = Placed("again", &placed);
  Sdk([&] {
    // The failure after the success has to be ignored completely: the outcome holds just "ok", and
    // the channel count of 1 shows that the late failure did not remove the call either.
    channel->success();
    channel->failure(4, "makecall timeout");
  });
  Settle();
  EXPECT_EQ(placed.All(), Results{"ok"});
  EXPECT_EQ(ChannelCount(), 1u);
}

// The dialogs' refusals (codes 7 to 10) reach the application unchanged;
// a hang-up the dialogs refuse still ends the client's part of the call.
TEST_F(P2pClientTest, DialogFailuresPassThrough) {
  MakeClient();
  // The placed calls stay pending until the client goes.
  std::list<Outcome> placed;
  for (int32_t code = 7; code <= 10; ++code) {
    SCOPED_TRACE(code);
    const std::string text = "dialog refused " + std::to_string(code);
    // Replaces the failure of the round before and holds for the three operations that follow.
    dialogs_->FailWith(code, text);
    Outcome send, respond, hangup;
    // There is no call "c1" here, so this also shows that the client passes custom messages to the
    // dialogs without looking for a channel.
    client_->SendCustomMessage("c1", "text/plain", "hi", send.Text(), send.Failure());
    client_->RespondCustomMessage("c1@x#1", "text/plain", "yes", respond.Success(), respond.Failure());
    const std::string id = "h" + std::to_string(code);
    // emplace_back returns the new element, and a list leaves its earlier elements where they are
    // as it grows.
    Placed(id, &placed.emplace_back());
    // The reason reaches only the dialog manager's log; the outcome depends on the failure set
    // above.
    client_->Hangup(id, 17, false, hangup.Success(), hangup.Failure());
    Settle();
    const std::string expected = "fail " + std::to_string(code) + " " + text;
    EXPECT_EQ(send.All(), Results{expected});
    EXPECT_EQ(respond.All(), Results{expected});
    EXPECT_EQ(hangup.All(), Results{expected});
    EXPECT_TRUE(Channel(id)->Has("Close"));
  }
  // All four calls are gone from the client although the dialogs refused each hang-up.
  EXPECT_EQ(ChannelCount(), 0u);
}

// ---- Calls ----------------------------------------------------------------------------------

// What a new channel inherits: the client's switches and mute state, the
// customer information and data channel only on the caller side, and the
// relay wait Init derived from the configuration.
TEST_F(P2pClientTest, NewChannelsInheritTheClientSettings) {
  struct Case {
    const char* name;
    const char* sections;
    std::map<std::string, bool> switches;
    const char* wait;
  };
  // The relay wait is on by default, and either source can turn it off. The switch alone set to
  // false gives 0, and a configuration of false gives 0 even though the switch says true.
  const std::vector<Case> cases = {
      {"defaults", "", {}, "EnableWaitRelayCandidate 1"},
      {"switch off", "", {{"wait_relay", false}}, "EnableWaitRelayCandidate 0"},
      {"configuration off", R"({"p2pConfig":{"waitRelayCandidate":false}})", {{"wait_relay", true}},
       "EnableWaitRelayCandidate 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = std::make_shared<vela::media::MvxConfig>();
    handle_ = std::make_shared<MvxConfigHandle>(config_);
    // Set before the client exists, because Init works out the relay wait from it and new channels
    // take over the result.
    config_->UpdateGrayConfig(c.switches);
    MakeClient(c.sections);
    ASSERT_TRUE(client_->Init({}));
    client_->EnableVideoCall(true);
    client_->EnableDataChannel(true);
    client_->SetSwitchNetworkSmartlyEnable(true);
    Outcome muted;
    // No call has the id "none", so only the remembered state changes. Both flags are set, and the
    // channels made below get "UpdateMuteStatus 11".
    client_->SetMuteStatus("none", kP2pTrackAudioVideo, true, muted.Success(), muted.Failure());
    Outcome placed;
    auto caller = Placed("c1", &placed);
    Incoming("c2");
    Outcome accepted;
    client_->AcceptCall("c2", AudioStream(), {}, accepted.Success(), accepted.Failure());
    Settle();
    EXPECT_EQ(muted.All(), Results{"ok"});  // no call of that id: success at once
    auto callee = Channel("c2");
    // These settings apply to both roles; the lines after the loop check those that only the
    // caller gets.
    for (const auto& channel : {caller, callee}) {
      EXPECT_TRUE(channel->Has(c.wait));
      EXPECT_TRUE(channel->Has("EnableVideoCall 1"));
      EXPECT_TRUE(channel->Has("UpdateMuteStatus 11"));
      // This is what SetSwitchNetworkSmartlyEnable(true) turns into at the channel.
      EXPECT_TRUE(channel->Has("SetConfig performance=1"));
      EXPECT_TRUE(channel->Has("SetObserver"));
      EXPECT_FALSE(channel->registry.expired());
    }
    EXPECT_TRUE(caller->Has("SetCustomerInfo roomid=c1"));
    EXPECT_TRUE(caller->Has("SetCustomerInfo info=p2p"));
    EXPECT_TRUE(caller->Has("EnableDataChannel 1"));
    EXPECT_FALSE(callee->Has("EnableDataChannel 1"));
    EXPECT_FALSE(callee->Has("SetCustomerInfo info=p2p"));
    EXPECT_TRUE(dialogs_->Has("EnableVideoCall 1"));
    // The test sets none of these values, so they show what the client itself puts into the
    // connection configuration.
    EXPECT_EQ(caller->params.configuration.bundle_policy, webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle);
    EXPECT_EQ(caller->params.configuration.continual_gathering_policy,
              webrtc::PeerConnectionInterface::GATHER_CONTINUALLY);
    EXPECT_TRUE(caller->params.configuration.disable_ipv6);
    EXPECT_EQ(caller->params.configuration.ice_connection_receiving_timeout, 1000);
    client_.reset();
    Settle();
  }
}

// Prepared, then accepted: the prepared channel answers and the offer goes
// once the answer went; a second accept finds no offer. An accepted call of
// the same id as an outgoing one is replaced by MakeCall, not refused.
TEST_F(P2pClientTest, ApplyThenAcceptReusesThePreparedChannel) {
  MakeClient();
  Incoming("c1");
  Outcome prepared, accepted, again;
  client_->ApplyLocalStream("c1", AudioStream(), {}, prepared.Success(), prepared.Failure());
  auto channel = Channel("c1");
  // Answers the preparation. The accept below stores new callbacks, so the second success further
  // down answers the accept.
  Sdk([&] { channel->success(); });
  // Started only now, so that lines from the preparation are not counted.
  vela::testing::LineRecorder lines;
  client_->AcceptCall("c1", AudioStream(), {}, accepted.Success(), accepted.Failure());
  // The same object as before: the accept used the prepared channel and did not have another one
  // made.
  EXPECT_EQ(Channel("c1"), channel);
  EXPECT_EQ(lines.Count("exist call, accept it"), 1u);
  EXPECT_EQ(OfferCount(), 1u);  // until the answer went
  Sdk([&] { channel->success(); });
  Settle();
  EXPECT_EQ(prepared.All(), Results{"ok"});
  EXPECT_EQ(accepted.All(), Results{"ok"});
  EXPECT_EQ(OfferCount(), 0u);
  // Exactly one event. The preparation sends none, and the accept sends its event when the answer
  // has gone out.
  EXPECT_EQ(WorkflowNames(), std::vector<std::string>{"p2p_send_200"});
  EXPECT_TRUE(channel->Has("PrepareAnswer"));
  EXPECT_TRUE(channel->Has("AcceptCall"));
  client_->AcceptCall("c1", AudioStream(), {}, again.Success(), again.Failure());
  Settle();
  EXPECT_EQ(again.All(), Results{"fail 2 Call is not exist"});

  Outcome placed;
  auto caller = Placed("c1", &placed);
  // The accepted call still had its channel under this id. MakeCall put a new one in its place, so
  // the pointers differ and the count below stays at 1.
  EXPECT_NE(caller, channel);
  Settle();
  EXPECT_TRUE(placed.All().empty());
  EXPECT_EQ(ChannelCount(), 1u);
}

// Mute state: applied to the named call's channel and remembered for calls
// made later; kinds outside 1-3 change neither flag.
TEST_F(P2pClientTest, MuteStatusGoesToTheCallAndIsRemembered) {
  MakeClient();
  Outcome placed;
  auto channel = Placed("c1", &placed);
  Outcome video, odd;
  // The channel never answers this one. The next operation takes over its callback slots, and only
  // the remembered flag matters for the rest of the test.
  client_->SetMuteStatus("c1", kP2pTrackVideo, true, video.Success(), video.Failure());
  client_->SetMuteStatus("c1", 7, true, odd.Success(), odd.Failure());
  // The slot holds the callbacks of the request with kind 7, so this failure reaches odd.
  Sdk([&] { channel->failure(6, "wrong state"); });
  Settle();
  EXPECT_TRUE(channel->Has("SetMuteStatus 21"));
  EXPECT_TRUE(channel->Has("SetMuteStatus 71"));
  EXPECT_EQ(odd.All(), Results{"fail 6 wrong state"});
  EXPECT_EQ(ChannelCount(), 1u);  // a failed mute does not end the call
  Outcome later;
  auto next = Placed("c2", &later);
  // Audio 0 and video 1: the request for video was remembered although it was never answered, and
  // kind 7 changed neither flag.
  EXPECT_TRUE(next->Has("UpdateMuteStatus 01"));
}

// The data, key-frame and encoded-frame operations find their call; with no
// call they do nothing and report nothing.
TEST_F(P2pClientTest, CallOperationsFindTheirChannel) {
  MakeClient();
  Outcome placed;
  auto stream = AudioStream("published");
  client_->MakeCall("c1", User("bob"), "voice", stream, {}, "", placed.Success(), placed.Failure());
  auto channel = Channel("c1");
  // The length is given because the literal would otherwise end at its zero byte. The three bytes
  // have to arrive whole.
  const std::string bytes("a\0b", 3);
  client_->DataChannelSendData("c1", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  client_->DataChannelSendData("none", reinterpret_cast<const uint8_t*>("x"), 1);
  // No call id is passed. The client compares the stream's id "published" with the stream id that
  // the channel kept from MakeCall.
  client_->RequestKeyFrame(stream);
  client_->SetEncodedFrameObserver(stream, nullptr);
  // Started before the request with an unknown stream, whose only trace is a log line.
  vela::testing::LineRecorder lines;
  client_->RequestKeyFrame(AudioStream("other"));
  client_->SetRingAttachment("ring");
  Settle();
  EXPECT_TRUE(channel->Has("DataChannelSendData " + bytes + " binary"));
  EXPECT_TRUE(channel->Has("RequestKeyFrame published"));
  EXPECT_TRUE(channel->Has("SetEncodedFrameObserver published"));
  EXPECT_EQ(lines.Count("Cannot find pc channel by stream id, id=other"), 1u);
  EXPECT_TRUE(dialogs_->Has("SetRingAttachment ring"));
  // None of these operations may answer the call itself, which is still waiting for its channel.
  EXPECT_TRUE(placed.All().empty());
}

// ---- Dialog events and pending offers --------------------------------------------------------------

TEST_F(P2pClientTest, IncomingCallsKeepTheirOfferUntilAnsweredOrEnded) {
  MakeClient();
  Incoming("c1");
  Incoming("c1");  // a second invitation of a pending call: only a warning
  Settle();
  // One line for two invitations: the second is not announced.
  EXPECT_EQ(observer_->Starting("IncomingCall"), std::vector<std::string>{"IncomingCall c1 bob p2p voice hello"});
  EXPECT_EQ(OfferCount(), 1u);

  // Candidates before the answer join the offer; removals then are dropped.
  Sdk([&] {
    client_->OnSessionUpdate(
        "c1", User("bob"), 0,
        std::string(R"({"sdpMLineIndex":0,"sdpMid":"0","candidate":")") + kCandidate + "\"}");
    client_->OnSessionUpdate("c1", User("bob"), 1,
                             std::string(R"([{"transport_name":"0","candidate":")") + kCandidate + "\"}]");
  });
  Outcome accepted;
  client_->AcceptCall("c1", AudioStream(), {}, accepted.Success(), accepted.Failure());
  auto channel = Channel("c1");
  // The candidate joined the waiting offer and is still in it. Had the removal been applied to the
  // offer, this would be 0.
  EXPECT_EQ(channel->offer_candidates, 1u);
  EXPECT_FALSE(channel->Has("RemoveRemoteCandidates 1"));
  // With a channel both reach it.
  Sdk([&] {
    client_->OnSessionUpdate(
        "c1", User("bob"), 0,
        std::string(R"({"sdpMLineIndex":0,"sdpMid":"0","candidate":")") + kCandidate + "\"}");
    // Three elements, of which one is usable: the second has no candidate text and the third has
    // one that does not parse. That is why a removal of 1 is expected and not of 3.
    client_->OnSessionUpdate("c1", User("bob"), 1,
                             std::string(R"([{"transport_name":"0","candidate":")") + kCandidate +
                                 R"("},{"transport_name":"0"},{"transport_name":"0","candidate":"junk"}])");
  });
  EXPECT_TRUE(channel->Has("AddRemoteCandidate 0"));
  EXPECT_TRUE(channel->Has("RemoveRemoteCandidates 1"));

  // The peer hangs up: the call leaves both tables.
  Incoming("c2");
  // The first call has a channel, and its offer is still held because the accept was never
  // answered. The second has only its offer. Counts of 0 for channels and for offers show that
  // each kind was cleared.
  Sdk([&] {
    client_->OnHangup("c1", User("bob"), 6520000, "");
    client_->OnHangup("c2", User("bob"), 487, "");
  });
  Settle();
  EXPECT_TRUE(channel->Has("Close"));
  EXPECT_EQ(ChannelCount(), 0u);
  EXPECT_EQ(OfferCount(), 0u);
  EXPECT_EQ(observer_->Starting("Hangup"), (std::vector<std::string>{"Hangup c1 bob 6520000", "Hangup c2 bob 487"}));
  auto workflow = observer_->Workflow();
  ASSERT_FALSE(workflow.empty());
  // The last event belongs to the second call, as its reason 487 confirms.
  EXPECT_EQ(workflow.back().first, "on_hangup");
  EXPECT_EQ(workflow.back().second.at("reason"), "487");
  EXPECT_EQ(workflow.back().second.count("timestamp"), 1u);
}

// A local hang-up of a call still ringing here removes its offer: nothing
// could answer it any more.
TEST_F(P2pClientTest, LocalHangupOfAPendingCallRemovesItsOffer) {
  MakeClient();
  Incoming("c1");
  Outcome hangup;
  client_->Hangup("c1", 0, false, hangup.Success(), hangup.Failure());
  Settle();
  EXPECT_EQ(hangup.All(), Results{"ok"});
  // No "release" suffix: for a call that was never answered the client asks the dialogs for a full
  // hang-up.
  EXPECT_TRUE(dialogs_->Has("Hangup c1 0"));
  EXPECT_EQ(OfferCount(), 0u);
  Outcome accepted;
  client_->AcceptCall("c1", AudioStream(), {}, accepted.Success(), accepted.Failure());
  Settle();
  EXPECT_EQ(accepted.All(), Results{"fail 2 Call is not exist"});
}

// Offers waiting for the application stay within the dialogs' bound on
// incoming calls: one more is answered busy.
TEST_F(P2pClientTest, PendingOffersStayWithinTheIncomingBound) {
  MakeClient();
  // The loop includes the bound itself, so it makes one call more than fits. Numbering starts at
  // 0, so the call that is refused is the one whose number equals the bound.
  for (size_t i = 0; i <= P2pClientImpl::kMaxPendingOffers; ++i)
    Incoming("c" + std::to_string(i));
  Settle();
  EXPECT_EQ(OfferCount(), P2pClientImpl::kMaxPendingOffers);
  const std::string last = "c" + std::to_string(P2pClientImpl::kMaxPendingOffers);
  EXPECT_TRUE(dialogs_->Has("Hangup " + last + " 0"));
  // The refused call is not announced, so the observer saw exactly as many calls as there are
  // places.
  EXPECT_EQ(observer_->Starting("IncomingCall").size(), P2pClientImpl::kMaxPendingOffers);
}

// An offer that does not parse: the application hears the error, never the
// call, and the call is hung up (486 from the dialogs) so the caller stops.
TEST_F(P2pClientTest, AnUnparsableOfferIsReportedAndHungUp) {
  MakeClient();
  // The first line is valid and the second is not, so the parser has to give up on the whole text.
  Incoming("c1", "v=0\r\nthis is no description");
  Settle();
  EXPECT_EQ(observer_->Starting("Error"), std::vector<std::string>{"Error c1 5 Invalid offer"});
  EXPECT_TRUE(observer_->Starting("IncomingCall").empty());
  // The whole log is compared: one full hang-up with reason 0 and nothing else.
  EXPECT_EQ(dialogs_->Log(), std::vector<std::string>{"Hangup c1 0"});
  EXPECT_EQ(OfferCount(), 0u);
}

// The caller's side of the exchange, event by event: which events the
// application sees, what the channel is told and the workflow names.
TEST_F(P2pClientTest, CallerEventsReachChannelAndApplication) {
  MakeClient();
  Outcome placed;
  auto channel = Placed("c1", &placed);
  Sdk([&] {
    client_->OnCalleeTry("c1", User("bob"), "");
    client_->OnCalleeRing("c1", User("bob"), "ring");
    client_->OnCalleeAccept("c1", User("bob"), Answer());
  });
  // Answers the confirmation. Its callbacks replaced those of MakeCall in the channel, so the
  // placed outcome never gets a result in this test.
  Sdk([&] { channel->success(); });  // the acknowledgement went
  // Sent to a call that is already accepted. It yields an error, and no second confirmation
  // reaches the channel.
  Sdk([&] { client_->OnCalleeAccept("c1", User("bob"), "garbage"); });
  Sdk([&] { client_->OnCalleeAccept("c1", User("bob"), Answer()); });
  // Fails the confirmation that belongs to the third acceptance. The observer gets code 4 with the
  // client's own text, not the channel's.
  Sdk([&] { channel->failure(4, "ConfirmCall timeout"); });
  Settle();
  EXPECT_TRUE(channel->Has("OnCalleeRing"));
  EXPECT_TRUE(channel->Has("ConfirmCall answer"));
  // Two acceptances for three messages, since the unreadable one is not announced.
  EXPECT_EQ(observer_->Starting("Callee"), (std::vector<std::string>{"CalleeTry c1", "CalleeRing c1 ring",
                                                                     "CalleeAccept c1", "CalleeAccept c1"}));
  EXPECT_EQ(observer_->Starting("Error"), (std::vector<std::string>{"Error c1 5 Invalid answer",
                                                                    "Error c1 4 Confirm called's accept error"}));
  // p2p_send_200_ack comes after the first p2p_recv_200, because it is sent only when the channel
  // reports success. The last p2p_recv_200 has none after it, because that confirmation failed.
  EXPECT_EQ(WorkflowNames(), (std::vector<std::string>{"p2p_recv_try", "p2p_recv_180", "p2p_recv_200",
                                                       "p2p_send_200_ack", "p2p_recv_200"}));
  // Index 1 is p2p_recv_180, the second name in the list above.
  const auto ring = observer_->Workflow()[1].second;
  EXPECT_EQ(ring.at("invite_rtt"), "42");
  // The limit is roughly fifty years in milliseconds. A clock counted from 1970 is past it, and
  // one counted from the machine's start is not.
  EXPECT_GT(std::stoll(ring.at("timestamp")), 1600000000000LL);  // wall clock
  EXPECT_EQ(ChannelCount(), 1u);  // a failed confirmation leaves the call to the application
}

// Events for calls the client does not know, or of the other role, are
// dropped with a warning.
TEST_F(P2pClientTest, EventsOfUnknownCallsAreDropped) {
  MakeClient();
  Incoming("in");
  Outcome accepted;
  // Accepted so that the call has a callee channel; without it the first event below would be
  // unknown for lack of any channel and not because of the role.
  client_->AcceptCall("in", AudioStream(), {}, accepted.Success(), accepted.Failure());
  vela::testing::LineRecorder lines;
  Sdk([&] {
    client_->OnCalleeRing("in", User("bob"), "");  // a callee channel does not ring
    client_->OnCalleeAccept("none", User("bob"), Answer());
    client_->OnCallerConfirmed("none", User("bob"));
    client_->OnSessionUpdate("none", User("bob"), 0, "{}");
    client_->OnSessionUpdate("in", User("bob"), 0, "not json");
    client_->OnSessionUpdate("in", User("bob"), 0, R"({"sdpMid":"0"})");
    // An index no int holds: refused, not thrown out of the reader.
    client_->OnSessionUpdate("in", User("bob"), 0, R"({"sdpMLineIndex":4294967296,"sdpMid":"0","candidate":"x"})");
    // An array that contains the right names as values. It has to be refused before a member is
    // looked up.
    client_->OnSessionUpdate("in", User("bob"), 0, R"(["sdpMLineIndex","sdpMid","candidate"])");
    // A removal has to be an array, so this object is refused although its member has the right
    // name.
    client_->OnSessionUpdate("in", User("bob"), 1, R"({"candidate":"x"})");
    // The shape is right and only the candidate text is bad, so it passes the field checks and
    // fails later, when the candidate is made.
    client_->OnSessionUpdate("in", User("bob"), 0, R"({"sdpMLineIndex":0,"sdpMid":"0","candidate":"junk"})");
    client_->OnHangup("none", User("bob"), 1, "");
  });
  Settle();
  EXPECT_EQ(lines.Count("Receiving Ring of Unkonwn call in"), 1u);
  EXPECT_EQ(lines.Count("Receing Ring of Unkonwn Accept none"), 1u);
  EXPECT_EQ(lines.Count("Receiving CallerConfirmed of Unkonwn call none"), 1u);
  EXPECT_EQ(lines.Count("Receiving OnSessionUpdate Update call_id:none"), 1u);
  EXPECT_EQ(lines.Count("Receiving Wrong Update call_id:in"), 1u);
  // Three messages end in this line: the one without an index, the one whose index is too large
  // for an int, and the array.
  EXPECT_EQ(lines.Count("Candidate information invalid"), 3u);
  EXPECT_EQ(lines.Count("Error message format"), 1u);
  EXPECT_EQ(lines.Count("Receive an invalid candidate, call_id = in"), 1u);
  EXPECT_EQ(lines.Count("Receiving OnHangup of Unkonwn call none"), 1u);
  EXPECT_TRUE(observer_->Starting("Callee").empty());
  // The switch that would announce hang-ups of unknown calls is off here.
  EXPECT_TRUE(observer_->Starting("Hangup").empty());
  EXPECT_EQ(ChannelCount(), 1u);
}

// However a call ends (the peer's hang-up, the application's, a failed
// channel), its statistics channel ends with it and leaves after the next
// statistics pass; a call still running keeps its own.
TEST_F(P2pClientTest, AnEndedCallLeavesTheStatisticsAfterTheNextPass) {
  MakeClient();
  Outcome a, b, c, d;
  auto failing = Placed("failed", &a);
  Placed("hung-up", &b);
  Placed("peer-ended", &c);
  Placed("running", &d);
  // The fake channels record nothing in the statistics, so the test registers all four calls
  // itself before any of them ends.
  Sdk([&] {
    for (const char* id : {"failed", "hung-up", "peer-ended", "running"})
      client_->statistics()->AddChannel(kP2pChannelKindInvite, id, "audio:mic/");
  });
  // The three calls end in three different ways: a failed channel, the application's hang-up and
  // the peer's hang-up.
  Sdk([&] { failing->failure(4, "makecall timeout"); });
  client_->Hangup("hung-up", 0, false, b.Success(), b.Failure());
  Sdk([&] { client_->OnHangup("peer-ended", User("bob"), 0, ""); });
  Settle();
  auto ended = [&](const std::string& id) {
    // Three states in one value: empty when the statistics no longer know the call, true when it
    // has ended but is still held, false while it runs. The pointer is used on the SDK thread
    // only, and just the flag is copied out.
    std::optional<bool> result;
    Sdk([&] {
      if (const P2pStatsChannel* channel = client_->statistics()->FindChannel(id))
        result = channel->ended;
    });
    return result;
  };
  for (const char* id : {"failed", "hung-up", "peer-ended"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ended(id), std::optional<bool>(true));
  }
  EXPECT_EQ(ended("running"), std::optional<bool>(false));
  // Runs one statistics pass by hand. The client was never initialised here, so no timer has run
  // one before.
  Sdk([&] { client_->statistics()->Process(); });
  for (const char* id : {"failed", "hung-up", "peer-ended"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ended(id), std::nullopt);
  }
  EXPECT_EQ(ended("running"), std::optional<bool>(false));
}

TEST_F(P2pClientTest, RemoteMuteChangesAreReportedOnceEach) {
  MakeClient();
  Sdk([&] {
    client_->OnRemoteStatusChanged("c1", false, false);  // as reported: nothing
    client_->OnRemoteStatusChanged("c1", true, true);    // both: audio first
    client_->OnRemoteStatusChanged("c1", true, true);
    client_->OnRemoteStatusChanged("c1", true, false);
  });
  Settle();
  // Kind 1 is audio and kind 2 is video. Four reports give three lines: the first matches the
  // initial state, the second changes both, the third repeats it, and the fourth changes video
  // alone.
  EXPECT_EQ(observer_->Starting("RemoteStatus"),
            (std::vector<std::string>{"RemoteStatus c1 1 1", "RemoteStatus c1 2 1", "RemoteStatus c1 2 0"}));
}

// ---- Channel events, media-service events ---------------------------------------------------------------

// Media ready by role and switch: the callee on DTLS success; the caller on
// its first audio packet, which comes through the statistics registry, or
// on DTLS success with "p2pmediaready" on.
TEST_F(P2pClientTest, MediaReadyByRoleAndSwitch) {
  struct Case {
    const char* name;
    const char* sections;
    bool dtls_caller_ready;
  };
  const std::vector<Case> cases = {
      {"switch off", "", false},
      {"switch on", R"({"connectionTrialConfig":{"p2pmediaready":true}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = std::make_shared<vela::media::MvxConfig>();
    handle_ = std::make_shared<MvxConfigHandle>(config_);
    // Replaced for each case, because ready lines left from the case before would spoil the
    // comparison.
    observer_ = std::make_shared<RecordingObserver>();
    MakeClient(c.sections);
    Outcome placed;
    auto caller = Placed("out", &placed);
    // Ties the outgoing call to the packet whose index is "1234" further down.
    caller->ssrc = 1234;
    Incoming("in");
    Outcome accepted;
    client_->AcceptCall("in", AudioStream(), {}, accepted.Success(), accepted.Failure());
    Sdk([&] {
      client_->OnIceConnectionDtlsHandShakeSuccess("in");
      client_->OnIceConnectionDtlsHandShakeSuccess("out");
      // No channel has this id, so it must yield neither a ready line nor an event.
      client_->OnIceConnectionDtlsHandShakeSuccess("gone");
    });
    Settle();
    std::vector<std::string> ready{"MediaReady in"};
    if (c.dtls_caller_ready)
      ready.push_back("MediaReady out");
    EXPECT_EQ(observer_->Starting("MediaReady"), ready);
    // The first audio packet of the caller's call, reported into the registry.
    registry_->ReportEvent(StatsItem("audio_recv_stream", 1, 18002, "audio_recv_stream_first_packet",
                                     R"({"index":"1234"})"));
    // No channel has this SSRC. The item still reaches the application, but it makes no call
    // ready.
    registry_->ReportEvent(StatsItem("audio_recv_stream", 1, 18002, "audio_recv_stream_first_packet",
                                     R"({"index":"999"})"));
    Settle();
    // With the switch on, the caller is already ready and its packet adds nothing. With it off,
    // the packet is what makes it ready.
    if (!c.dtls_caller_ready)
      ready.push_back("MediaReady out");
    EXPECT_EQ(observer_->Starting("MediaReady"), ready);
    EXPECT_EQ(observer_->Starting("MvxEvent 18002").size(), 2u);
    auto names = WorkflowNames();
    // Once in both cases: the packet of the known call is recorded whether or not it is the one
    // that makes the call ready.
    EXPECT_EQ(std::count(names.begin(), names.end(), "p2p_recv_first_package"), 1);
    // With the switch on, both calls record the handshake. With it off, the caller's handshake is
    // ignored completely and only the callee's is recorded.
    EXPECT_EQ(std::count(names.begin(), names.end(), "p2p_dtls"), c.dtls_caller_ready ? 2 : 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "p2p_media_ready"), 2);
    client_.reset();
    Settle();
  }
}

// Items of the registry by code: liveness keeps the call alive only when
// receiving; DTLS failure becomes item 24000; encoder warnings in
// projection mode reach the application only as statistics (19017 and
// 19024 also as a bare item); anything else passes unchanged.
TEST_F(P2pClientTest, MediaServiceItemsAreRoutedByCode) {
  MakeClient();
  Outcome placed;
  auto channel = Placed("c1", &placed);
  // The network items below are matched to the call by this value.
  channel->ufrag = "uf01";
  registry_->ReportEvent(StatsItem("network", 1, 14007, "rtt", R"({"index":"uf01","receiving":true,"rtt":30})"));
  registry_->ReportEvent(StatsItem("network", 1, 14007, "rtt", R"({"index":"uf01","receiving":false})"));
  registry_->ReportEvent(StatsItem("network", 1, 14007, "rtt", R"({"index":"other","receiving":true})"));
  registry_->ReportEvent(StatsItem("any", 2, 12005, "0", "free text"));
  // The items travel through posts of their own; the handshake error must
  // come after them in the observer's order.
  Settle();
  Sdk([&] { client_->OnIceConnectionDtlsHandShakeError("c1"); });
  Settle();
  auto log = dialogs_->Log();
  // Three network items lead to one keep-alive: the second says that nothing is received and the
  // third belongs to no channel. All of them still reach the application, as the next check shows.
  EXPECT_EQ(std::count(log.begin(), log.end(), "KeepCallAlive c1"), 1);
  EXPECT_EQ(observer_->Starting("MvxEvent"),
            (std::vector<std::string>{R"(MvxEvent 14007 network rtt {"index":"uf01","receiving":true,"rtt":30})",
                                      R"(MvxEvent 14007 network rtt {"index":"uf01","receiving":false})",
                                      R"(MvxEvent 14007 network rtt {"index":"other","receiving":true})",
                                      "MvxEvent 12005 any 0 free text",
                                      R"(MvxEvent 24000 p2p_ice p2p_dtls_handshake_error {"call_id":"c1"})"}));
  EXPECT_EQ(WorkflowNames().back(), "p2p_dtls_fail");
  EXPECT_EQ(ChannelCount(), 1u);

  // Projection mode: encoder warnings.
  observer_->Clear();
  // Changed while the client is running, so this also shows that the mode is read when an item
  // arrives and not just when the client is made.
  config_->UpdateConfig(R"({"projectionConfig":{"isP2pProjection":true}})");
  config_->UpdateGrayConfig({{"enable_projection_2k_resolution", true}});
  registry_->ReportEvent(StatsItem("video", 2, 19022, "encoder_slow", "dev"));
  registry_->ReportEvent(StatsItem("video", 2, 19017, "encoder_fallback", "dev2"));
  Settle();
  // Only 19017 comes through as an item, and without its fields: the three trailing spaces stand
  // before an empty module, name and extra.
  EXPECT_EQ(observer_->Starting("MvxEvent"), std::vector<std::string>{"MvxEvent 19017   "});
  auto stats = observer_->Stats();
  // One report for each of the two warnings, in the order in which they came in.
  ASSERT_EQ(stats.size(), 2u);
  ASSERT_EQ(stats[0].size(), 1u);
  ASSERT_EQ(stats[0][0].entries.size(), 1u);
  // The device text and the item's name are packed into one JSON object, whose keys come out in
  // alphabetical order.
  EXPECT_EQ(stats[0][0].entries[0].second, R"({"dev_info":"dev","event":"encoder_slow"})");
}

TEST_F(P2pClientTest, ReceivedDataReachesTheApplication) {
  MakeClient();
  Sdk([&] {
    client_->OnDataChannelRecvData("c1", std::make_unique<webrtc::DataBuffer>("hello"));
    client_->OnDataChannelRecvData("c1", std::make_unique<webrtc::DataBuffer>(""));
    // A null buffer has to be reported just like an empty one.
    client_->OnDataChannelRecvData("c1", nullptr);
  });
  Settle();
  EXPECT_EQ(observer_->Starting("Data"),
            (std::vector<std::string>{"Data c1 hello 5", "Data c1 null 0", "Data c1 null 0"}));
}

// ---- Telemetry -------------------------------------------------------------------------------------

// In detailed-collection mode every workflow event also goes out as a
// statistics item holding its JSON, timestamps are the monotonic clock, and
// the report steps run before the ring and the acceptance reach the
// application.
TEST_F(P2pClientTest, DetailedCollectionAddsTheStatisticsForm) {
  // The collection switch and the projection section are both set before the client is made, so
  // the very first event of the call is covered too.
  config_->UpdateGrayConfig({{"enable_more_details_media_collector", true}});
  MakeClient(R"({"projectionConfig":{"isP2pProjection":true}})");
  Outcome placed;
  auto channel = Placed("c1", &placed);
  Sdk([&] {
    client_->OnCalleeRing("c1", User("bob"), "");
    client_->OnAllocate("c1");
  });
  Settle();
  // The ringing report comes last although the ring was handled first. It is sent from the posted
  // notification, and by then the SDK thread has finished the block above, including the
  // allocation.
  EXPECT_EQ(WorkflowNames(),
            (std::vector<std::string>{"p2p_make_call", "p2p_recv_180", "p2p_allocate", "p2p_report_recv_ringing"}));
  auto stats = observer_->Stats();
  // One statistics item for each of the four workflow events.
  ASSERT_EQ(stats.size(), 4u);
  Json::Value first = ParsedJson(stats[0][0].entries[0].second);
  EXPECT_EQ(first["event"].asString(), "p2p_make_call");
  EXPECT_EQ(first["room_id"].asString(), "c1");
  // The same limit as for the wall clock elsewhere in these tests, but here the value has to be
  // below it.
  EXPECT_LT(std::stoll(first["timestamp"].asString()), 1600000000000LL);  // not the wall clock
  // Index 1 is p2p_recv_180. In this mode it goes out without the round trip.
  EXPECT_EQ(observer_->Workflow()[1].second.count("invite_rtt"), 0u);

  Outcome hangup;
  client_->Hangup("c1", 9, false, hangup.Success(), hangup.Failure());
  Settle();
  auto workflow = observer_->Workflow();
  EXPECT_EQ(workflow.back().first, "p2p_hangup_call");
  EXPECT_EQ(workflow.back().second.at("reason"), "9");
}

// The log texts of the telemetry paths and of the deliveries, each from
// the trigger that writes it.
TEST_F(P2pClientTest, TelemetryLinesUseTheirTexts) {
  struct Case {
    const char* name;
    const char* sections;
    std::map<std::string, bool> switches;
    std::function<void(P2pClientTest&)> trigger;
    // Texts of exactly one line each; a trailing "$" asks for the line's end
    // (trace scopes: their enter line).
    std::vector<std::string> lines;
  };
  // Wraps a step on the client so that it runs on the SDK thread, which the event handlers insist
  // on.
  auto sdk = [](std::function<void(P2pClientImpl&)> f) {
    return [f](P2pClientTest& t) { t.Sdk([&] { f(*t.client_); }); };
  };
  const char* projection = R"({"projectionConfig":{"isP2pProjection":true}})";
  // Each row names one trigger and the lines it has to write. The values are chosen to show in the
  // text, so for the call "c2" the expected line ends in "call_idc2", as the message has no
  // separator there.
  const std::vector<Case> cases = {
      {"workflow event", "", {}, sdk([](P2pClientImpl& c) { c.OnAllocate("c1"); }),
       {"Call P2pClientImpl::OnWorkflowEvent, call_id:c1 event_name:p2p_allocate"}},
      {"detailed workflow event", projection, {{"enable_more_details_media_collector", true}},
       sdk([](P2pClientImpl& c) { c.OnAllocate("c1"); }),
       {"Call OnWorkflowEvent::OnWorkflowEvent  event:p2p_allocate  body:{\"event\":\"p2p_allocate\",\"room_id\":\"c1\","
        "\"timestamp\":\""}},
      {"dtls failure", "", {}, sdk([](P2pClientImpl& c) { c.OnIceConnectionDtlsHandShakeError("c1"); }),
       {"Call ConferenceClientObserver::OnMvxEvent code:24000 desc:p2p_dtls_handshake_error attr:{\"call_id\":\"c1\"}"}},
      {"dtls start", "", {}, sdk([](P2pClientImpl& c) { c.OnIceConnectionDtlsHandShakeStarted("c1"); }),
       {"P2pClientImpl::OnIceConnectionDtlsHandShakeStarted:"}},
      {"invalid offer", "", {}, [](P2pClientTest& t) { t.Incoming("c2", "junk"); },
       {"Invalid sdp offer for call_idc2",
        "Call P2pClientImpl::OnErrorOccurs call_id:c2 error_code:5 error_msg:Invalid offer"}},
      {"incoming call", "", {}, [](P2pClientTest& t) { t.Incoming("c3"); },
       {"P2pClientImpl::OnIncomingCall, call_id:c3", "Call P2pClientObserver::OnIncomingCall$"}},
      {"termination", "", {}, sdk([](P2pClientImpl& c) { c.OnTerminated(); }),
       {"Call P2pClientImpl::OnTerminated", "Terminate Client!!!", "Call P2pClientImpl::MaybeTerminate$"}},
      {"stats interval", "", {}, [](P2pClientTest& t) { t.client_->UpdateStatsPeriod(5); },
       {"Invalid stats interval 5"}},
      {"first packet without attributes", "", {},
       [](P2pClientTest& t) { t.registry_->ReportEvent(StatsItem("audio_recv_stream", 1, 18002, "first", "[")); },
       {"audio recv first packet, but attr is invalid"}},
      {"first packet without index", "", {},
       [](P2pClientTest& t) { t.registry_->ReportEvent(StatsItem("audio_recv_stream", 1, 18002, "first", "{}")); },
       {"audio recv first packet, but doesn't have index"}},
      {"encoder warning", projection, {{"enable_projection_2k_resolution", true}},
       [](P2pClientTest& t) { t.registry_->ReportEvent(StatsItem("video", 2, 19024, "enc", "d")); },
       {"P2pClientImpl OnMvxEvent kMvxVideoEncoderWarning:19024    event.desc:enc   event.attr:d     level2",
        "Call P2pClientObserver::OnSdkStats0[]", "Call P2pClientObserver::OnSdkStats$",
        "Call ConferenceClientObserver::OnMvxEvent zuv_event code:19024 desc:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = std::make_shared<vela::media::MvxConfig>();
    handle_ = std::make_shared<MvxConfigHandle>(config_);
    config_->UpdateGrayConfig(c.switches);
    MakeClient(c.sections);
    // Started after the client was made, so that lines from its creation do not count.
    vela::testing::LineRecorder lines;
    c.trigger(*this);
    Settle();
    for (const std::string& line : c.lines) {
      // Without the marker it is enough that a line contains the text, and exactly one line has
      // to.
      if (line.back() != '$') {
        EXPECT_EQ(lines.Count(line), 1u) << line;
        continue;
      }
      const std::string end = line.substr(0, line.size() - 1);
      size_t ending = 0;
      // Taken by value because the line break is cut off before the ends are compared.
      for (std::string text : lines.Matching(end)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
          text.pop_back();
        // A trace scope writes its text twice, on entering and on leaving, so the leave line is
        // passed over. Comparing the end of the line also rules out longer texts that contain this
        // one.
        if (text.find("[trace leave]") == std::string::npos && text.size() >= end.size() &&
            text.compare(text.size() - end.size(), end.size(), end) == 0)
          ++ending;
      }
      EXPECT_EQ(ending, 1u) << line;
    }
    client_.reset();
    Settle();
  }
}

// Init applies "mvx-config" and starts the statistics; their reports reach
// the application as "MvxStats" items on the upload period (on an SDK clock
// twenty times faster: the shortest periods the configuration takes are
// seconds).
TEST_F(P2pClientTest, InitStartsTheStatisticsAndTheirUploads) {
  // SetUp has already started the SDK thread with the normal clock, so it is stopped, given the
  // fast clock and started again.
  SdkThread::Uninit();
  testing::FastClock clock(20);
  SdkThread::SetClockForTesting(&clock);
  SdkThread::Init();
  MakeClient();
  // On this clock the periods of 1000 and 1200 ms take 50 and 60 ms of real time.
  const std::string text = R"({"statsConfig":{"statsIntervalMs":1000,"uploadIntervalMs":1200}})";
  ASSERT_TRUE(client_->Init({{"mvx-config", text}}));
  // A second Init is allowed. It brings no configuration, and the upload interval of the first has
  // to remain.
  ASSERT_TRUE(client_->Init({}));
  EXPECT_EQ(config_->GetStatsConfig().upload_interval_ms, 1200);
  bool started = false;
  int64_t period = 0;
  Sdk([&] {
    started = client_->statistics()->IsStarted();
    period = client_->statistics()->stats_period_ms();
  });
  EXPECT_TRUE(started);
  EXPECT_EQ(period, 1000);
  // A call's milestone, as its channel records them.
  Sdk([&] {
    // Gives the statistics something to report, since the fake channels record nothing themselves.
    client_->statistics()->AddChannel(kP2pChannelKindInvite, "c1", "audio:mic/");
    client_->statistics()->RecordEvent(kP2pChannelKindInvite, "c1", "media_ready");
  });
  std::vector<SdkStatsItem> report;
  // Looks every 10 ms, up to 300 times, so it waits about three seconds at most and stops as soon
  // as a report is there. Other kinds of statistics items are passed over by their category.
  for (int i = 0; i < 300 && report.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& list : observer_->Stats())
      for (const auto& item : list)
        if (item.category == "MvxStats")
          report.push_back(item);
  }
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report[0].source, "MvxSdk");
  EXPECT_EQ(report[0].format, "JSON");
  EXPECT_FALSE(report[0].entries.empty());
  EXPECT_TRUE(ParsedJson(report[0].text).isObject());
  // The second Init started no second upload task: 600 ms real are ten
  // upload periods of SDK time.
  {
    vela::testing::LineRecorder lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto drains = lines.Matching("P2pClientImpl::ConsumeLogItems");
    const size_t uploads = std::count_if(drains.begin(), drains.end(), [](const std::string& line) {
      // Each run writes an enter and a leave line, and counting only the first counts each run
      // once.
      return line.find("[trace enter]") != std::string::npos;
    });
    // 600 ms are 12000 ms on the fast clock, which gives ten runs of 1200 ms. The lower limit
    // leaves room for a slow machine, and the upper one stays well below the twenty runs that two
    // tasks would make.
    EXPECT_GE(uploads, 3u);
    EXPECT_LE(uploads, 14u);
  }
  // The clock lives on this function's stack. The client and the thread that use it have to stop,
  // and the clock has to be taken out, before the function returns. The last Init is there because
  // TearDown stops the thread once more.
  client_.reset();
  Settle();
  SdkThread::Uninit();
  SdkThread::SetClockForTesting(nullptr);
  SdkThread::Init();
}

// Init hands the factory's TURN manager the one-to-one call's option fields
// while TURN requests are enabled: the manager drops what it held, so an
// address asked for before is asked again with them. With requests off, or
// without a factory, the manager keeps its entry.
TEST_F(P2pClientTest, InitSetsTheTurnManagersOptionFieldsWhileTurnIsEnabled) {
  struct Case {
    const char* name;
    bool enabled;
    bool with_factory;
  };
  // The update needs both conditions, and each of the last two rows takes away one of them.
  for (const Case& c : {Case{"enabled", true, true}, Case{"requests off", false, true},
                        Case{"no factory", true, false}}) {
    SCOPED_TRACE(c.name);
    // Nothing listens at the service: the request fails, its entry stays.
    config_->UpdateConfig(std::string(R"({"turnRequestConfig":{"enable":)") + (c.enabled ? "true" : "false") +
                          R"(},"userIceConfig":{"enableReselectTurn":true},)"
                          R"("turnSelectConfig":{"privateKey":"k","url":"https://127.0.0.1:9/select"}})");
    // Keeps the factory on the loopback interface and on a test audio device, so the test depends
    // on neither the network nor the sound hardware.
    zuv::base::PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory =
        zuv::base::PeerConnectionDependencyFactory::Create(0, false, config_, env);
    ASSERT_TRUE(factory);
    vela::media::TurnManager* manager = factory->GetTurnManager();
    ASSERT_NE(manager, nullptr);
    std::vector<cricket::RelayServerConfig> servers;
    // Asking for servers once makes the manager create its entry for this address. The call is
    // made on the network thread and waited for.
    factory->network_thread()->BlockingCall(
        [&] { return factory->turn_network_manager()->GetTurnServers("127.0.0.1", &servers); });
    // The entry has to exist before Init, or its absence afterwards would prove nothing.
    ASSERT_TRUE(manager->TurnInfoFor("127.0.0.1").has_value());
    MakeClient("", c.with_factory ? factory : nullptr);
    vela::testing::LineRecorder lines;
    ASSERT_TRUE(client_->Init({}));
    const bool updated = c.enabled && c.with_factory;
    EXPECT_EQ(lines.Count("UpdateOptionFields, size: 1"), updated ? 1u : 0u);
    // The entry is gone exactly when the option fields were updated.
    EXPECT_EQ(manager->TurnInfoFor("127.0.0.1").has_value(), !updated);
    // Each Init again.
    if (updated) {
      // Creates the entry anew, so that the second Init has something to drop.
      factory->network_thread()->BlockingCall(
          [&] { return factory->turn_network_manager()->GetTurnServers("127.0.0.1", &servers); });
      ASSERT_TRUE(client_->Init({}));
      // The same recorder is still running, so this counts the lines of both calls.
      EXPECT_EQ(lines.Count("UpdateOptionFields, size: 1"), 2u);
      EXPECT_FALSE(manager->TurnInfoFor("127.0.0.1").has_value());
    }
    // The client goes before the factory, with a Settle in between for the work it still had
    // queued.
    client_.reset();
    Settle();
    factory.reset();
  }
}

TEST_F(P2pClientTest, StatsPeriodTakesOnlyItsRange) {
  MakeClient();
  struct Case {
    int32_t interval;
    int64_t expected;
  };
  // Both ends, 1000 and 120000, are accepted. A value outside them changes nothing, so the order
  // of the rows matters: 999 leaves the 1000 before it, 120001 leaves 120000 and -5 leaves 60000.
  for (const Case& c : {Case{1000, 1000}, Case{999, 1000}, Case{120000, 120000}, Case{120001, 120000},
                        Case{60000, 60000}, Case{-5, 60000}}) {
    SCOPED_TRACE(c.interval);
    client_->UpdateStatsPeriod(c.interval);
    int64_t period = 0;
    Sdk([&] { period = client_->statistics()->stats_period_ms(); });
    EXPECT_EQ(period, c.expected);
  }
}

// ---- Server messages ---------------------------------------------------------------------------------

class RecordingServerChannel : public P2pServerMessageChannel {
 public:
  void SetReceiver(Receiver receiver) override {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_ = std::move(receiver);
    // Counts every call, including one that takes the receiver away, so a test can see whether the
    // client set the same channel up again.
    ++installs_;
  }
  void Send(const std::string& call_id, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(call_id + " " + message);
  }
  // As the server would: through the receiver, when there is one.
  bool Deliver(const std::string& call_id, const std::string& message) {
    // The receiver is copied and then called without the lock, because the client may answer
    // through Send, which takes the same mutex.
    Receiver receiver;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receiver = receiver_;
    }
    // False tells the test that the client has withdrawn its receiver.
    if (!receiver)
      return false;
    receiver(call_id, message);
    return true;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  int installs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installs_;
  }

 private:
  mutable std::mutex mutex_;
  Receiver receiver_;
  std::vector<std::string> sent_;
  int installs_ = 0;
};

TEST_F(P2pClientTest, TheSameServerChannelSetTwiceKeepsItsReceiver) {
  MakeClient(R"({"p2pRecordConfig":{"enable":true}})");
  RecordingServerChannel first, second;
  client_->SetServerMessageChannel(&first);
  client_->SetServerMessageChannel(&first);
  // The second call with the same channel must not install the receiver again.
  EXPECT_EQ(first.installs(), 1);
  // No call "c1" exists, so the recording cannot start and the client answers with the failure
  // message.
  EXPECT_TRUE(first.Deliver("c1", R"({"eventName":"p2p_stream_push"})"));
  Settle();
  EXPECT_EQ(first.Sent(), std::vector<std::string>{"c1 {\"eventName\":\"p2p_stream_push_fail\"}"});
  // The text is exactly {"eventName":"p2p_stream_push_fail"}, which has 36 characters; the
  // terminating zero is not counted.
  EXPECT_EQ(std::string(P2pClientImpl::kPushFailedMessage).size(), 36u);

  client_->SetServerMessageChannel(&second);
  EXPECT_FALSE(first.Deliver("c1", "{}"));  // the old one lost its receiver
  // Setting null also detaches the current channel. Both channels are local to this test while the
  // client lives until TearDown, so neither may stay connected.
  client_->SetServerMessageChannel(nullptr);
  EXPECT_FALSE(second.Deliver("c1", "{}"));
}

// A push request for a call: the recording starts and its parameters go
// back inside the ready answer as JSON; other texts only log.
TEST_F(P2pClientTest, PushRequestsStartTheRecordingAndAnswer) {
  MakeClient(R"({"p2pRecordConfig":{"enable":true}})");
  RecordingServerChannel server;
  client_->SetServerMessageChannel(&server);
  Outcome placed;
  auto channel = Placed("c1", &placed);
  vela::testing::LineRecorder lines;
  // The first three messages each stop at a later step: the parse, the search for the event name
  // and the comparison of that name. Only the fourth is a request.
  server.Deliver("c1", "not json");
  server.Deliver("c1", R"({"other":1})");
  server.Deliver("c1", R"({"eventName":"other"})");
  server.Deliver("c1", R"({"eventName":"p2p_stream_push"})");
  Settle();
  EXPECT_EQ(lines.Count("Failed to parse server message call_id:c1"), 1u);
  EXPECT_EQ(lines.Count("Failed to get event name call_id:c1"), 1u);
  EXPECT_EQ(lines.Count("Unknown event name, call_id:c1, eventName:other"), 1u);
  // ASSERT, because the success callback called below is set only if the recording was started.
  ASSERT_TRUE(channel->Has("StartCloudRecord"));
  const std::string info = R"({"transport":{"ufrag":"uf01"},"ssrc":{"audio":[1234]}})";
  Sdk([&] { channel->record_success(info); });
  Settle();
  auto sent = server.Sent();
  // One answer for four messages, and it comes only after the recording has reported its
  // parameters.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].rfind("c1 ", 0), 0u);
  // Cuts off "c1 ", the call id and the space that the fake channel puts in front.
  Json::Value ready = ParsedJson(sent[0].substr(3));
  EXPECT_EQ(ready["eventName"].asString(), "p2p_stream_push_ready");
  // The parameters are nested as JSON and not as a quoted text. Comparing parsed values leaves the
  // order of the keys out of it.
  EXPECT_EQ(ready["eventParams"], ParsedJson(info));
}

TEST_F(P2pClientTest, ServerMessagesAreIgnoredWhileRecordingIsOff) {
  MakeClient();
  RecordingServerChannel server;
  client_->SetServerMessageChannel(&server);
  vela::testing::LineRecorder lines;
  server.Deliver("c1", R"({"eventName":"p2p_stream_push"})");
  server.Deliver("c1", "not json");
  Settle();
  // Two messages, two equal lines: the switch is tested before the text is parsed, so the
  // unreadable message gives no parse error.
  EXPECT_EQ(lines.Count("P2pClientImpl::OnReceiveServerMessage, not enabled"), 2u);
  EXPECT_TRUE(server.Sent().empty());
}

// ---- Termination --------------------------------------------------------------------------------------

// The dialogs ended while a call is left: the client terminates once that
// call is gone, and only then refuses new calls.
TEST_F(P2pClientTest, TerminatesWhenTheDialogsEndedAndNoCallIsLeft) {
  MakeClient();
  ASSERT_TRUE(client_->Init({}));
  Outcome placed;
  Placed("c1", &placed);
  // The channel of c1 is still there, so this only marks the client as ending.
  Sdk([&] { client_->OnTerminated(); });
  Settle();
  EXPECT_TRUE(observer_->Starting("Terminated").empty());
  // Removes the last channel and thereby completes the termination.
  Sdk([&] { client_->OnHangup("c1", User("bob"), 0, ""); });
  Settle();
  EXPECT_EQ(observer_->Starting("Terminated").size(), 1u);
  EXPECT_FALSE(client_->Init({}));
  bool started = true;
  // Init had started the statistics, so this shows that the termination stopped them. The variable
  // starts as true so that a read that never happened would be noticed.
  Sdk([&] { started = client_->statistics()->IsStarted(); });
  EXPECT_FALSE(started);
  Outcome refused;
  Placed("c2", &refused);
  Settle();
  // The text has the full stop that belongs to make call.
  EXPECT_EQ(refused.All(), Results{"fail 3 Client is terminated."});
  // Custom messages are the dialogs' to refuse, even now.
  Outcome message;
  client_->SendCustomMessage("c9", "text/plain", "hi", message.Text(), message.Failure());
  Settle();
  EXPECT_TRUE(dialogs_->Has("SendCustomMessage c9"));
  EXPECT_EQ(message.All(), Results{"ok c9@id#1"});
  // Events still arrive.
  Sdk([&] { client_->OnReceiveCustomMessage("c1", "m1", "text/plain", "late"); });
  Settle();
  EXPECT_EQ(observer_->Starting("CustomMessage"), std::vector<std::string>{"CustomMessage c1 m1 text/plain late"});
}

// Destroying the client answers every channel operation still pending,
// once, with (3, "Client is terminated."); answered ones stay answered.
TEST_F(P2pClientTest, DestroyingTheClientAnswersPendingOperations) {
  MakeClient(R"({"p2pRecordConfig":{"enable":true}})");
  Outcome placed, done, accepted, record;
  auto caller = Placed("c1", &placed);
  // This call is answered before the client goes, for comparison with the three operations that
  // are still pending.
  auto answered = Placed("c2", &done);
  Incoming("c3");
  client_->AcceptCall("c3", AudioStream(), {}, accepted.Success(), accepted.Failure());
  // Replaces the failure callback that MakeCall left in the same channel. The pending call can
  // therefore get its answer only from the client itself.
  client_->StartCloudRecord("c1", record.Text(), record.Failure());
  Settle();
  Sdk([&] { answered->success(); });
  auto callee = Channel("c3");
  std::weak_ptr<P2pClientImpl> weak = client_;
  client_.reset();
  // Nothing else may hold the client, neither a queued task nor a channel callback; otherwise the
  // reset would not have destroyed it.
  EXPECT_TRUE(weak.expired());
  // What the channels answer now finds the client gone.
  Sdk([&] {
    // This reaches the recording's failure callback, which has had its answer already, and the
    // success after it comes for a call that was answered with a failure. Neither may add a second
    // result.
    caller->failure(3, "Client is terminated.");
    callee->success();
  });
  Settle();
  EXPECT_EQ(placed.All(), Results{"fail 3 Client is terminated."});
  EXPECT_EQ(accepted.All(), Results{"fail 3 Client is terminated."});
  EXPECT_EQ(record.All(), Results{"fail 3 Client is terminated."});
  EXPECT_EQ(done.All(), Results{"ok"});
  EXPECT_TRUE(caller->Has("Close"));
  EXPECT_TRUE(callee->Has("Close"));
}

TEST_F(P2pClientTest, CreateNeedsTheSdkThreadAndADialogManager) {
  // Stops the thread that SetUp started, so that Create meets a missing SDK thread. It is started
  // again below because the other refusals need it and TearDown stops it.
  SdkThread::Uninit();
  auto none = P2pClientImpl::Create(User("alice"), std::make_shared<NullTransport>(), observer_, {}, nullptr,
                                    handle_, {});
  EXPECT_FALSE(none);
  SdkThread::Init();
  // The real dialogs refuse a local party without a did.
  Party nameless = User("alice");
  // No dialog manager maker is given in this case, so the client has to use the real dialogs, and
  // they are what refuses this party. The statistics are supplied, so they cannot be the cause.
  nameless.did.clear();
  P2pClientDeps deps;
  deps.statistics_maker = [this](std::shared_ptr<MvxConfigHandle> handle) {
    P2pStatisticsDeps statistics_deps;
    statistics_deps.registry = registry_;
    return P2pStatistics::Create(std::move(handle), std::move(statistics_deps));
  };
  EXPECT_FALSE(P2pClientImpl::Create(nameless, std::make_shared<NullTransport>(), observer_, {}, nullptr, handle_,
                                     deps));
  // Without statistics no channel could be made.
  P2pClientDeps no_statistics;
  // Here the dialogs work and only the statistics are missing, which on its own has to be enough
  // for a null result.
  no_statistics.statistics_maker = [](std::shared_ptr<MvxConfigHandle>) { return nullptr; };
  no_statistics.dialog_manager_maker = [this](const Party&, std::shared_ptr<SignalingTransport>,
                                              std::weak_ptr<DialogManagerObserver>, std::weak_ptr<P2pStatistics>,
                                              std::shared_ptr<vela::media::MvxConfig>) { return dialogs_; };
  EXPECT_FALSE(P2pClientImpl::Create(User("alice"), std::make_shared<NullTransport>(), observer_, {}, nullptr,
                                     handle_, no_statistics));
}

// The SDK factory hands out clients over its own dependency factory and
// configuration holder, in both forms, only while it is initialised.
TEST(P2pClientFactoryTest, TheFactoryHandsOutClientsWhileInitialised) {
  // A setting of the whole process and not of this factory, so the test puts it back at its end.
  zuv::base::ZuvFactory::EnableMultiInst(true);
  auto factory = zuv::base::ZuvFactory::Create();
  zuv::base::PcFactoryEnvironment environment;
  environment.loopback_only = true;
  environment.audio_device = vela::media::AudioDeviceChoice::kTest;
  factory->SetPcFactoryEnvironment(environment);
  auto observer = std::make_shared<RecordingObserver>();
  auto transport = std::make_shared<NullTransport>();
  vela::testing::LineRecorder lines;
  // Before init the factory has nothing to build a client on. It returns null and still writes its
  // usual line, with the text of a null address in it.
  EXPECT_FALSE(MakeP2pClient(*factory, User("alice"), transport, observer));
  EXPECT_EQ(lines.Count("CreateP2pClient before init"), 1u);
  EXPECT_EQ(lines.Count("CreateP2pClient g_bMultiInst:1 p2pClient:" + vela::base::AddressText(nullptr)), 1u);

  ASSERT_EQ(factory->init(zuv::base::InitOptions{}), 0);
  std::shared_ptr<P2pClient> plain = MakeP2pClient(*factory, User("alice"), transport, observer);
  P2pClientConfiguration configuration;
  // The content does not matter; its presence selects the second form, which has a log line of its
  // own.
  configuration.first = "carried";
  std::shared_ptr<P2pClient> configured = MakeP2pClient(*factory, User("carol"), transport, observer, configuration);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(configured);
  EXPECT_EQ(lines.Count("CreateP2pClient g_bMultiInst:1 p2pClient:" + vela::base::AddressText(plain.get())), 1u);
  EXPECT_EQ(lines.Count("CreateP2pClient with config g_bMultiInst:1 p2pClient:" +
                        vela::base::AddressText(configured.get())),
            1u);
  // Both forms log the same configuration object, the one the factory holds, so its address
  // appears once for each client.
  EXPECT_EQ(lines.Count("mvx_config:" + vela::base::AddressText(factory->mvx_config().get())), 2u);
  EXPECT_TRUE(plain->Init({}));
  // The clients are released before the factory is shut down, as they use its dependency factory.
  plain.reset();
  configured.reset();
  EXPECT_EQ(factory->Uninit(), 0);
  // After Uninit the factory refuses again, just as it did before init.
  EXPECT_FALSE(MakeP2pClient(*factory, User("alice"), transport, observer));
  zuv::base::ZuvFactory::EnableMultiInst(false);
}

}  // namespace
}  // namespace client_impl_test
}  // namespace zuv::p2p
