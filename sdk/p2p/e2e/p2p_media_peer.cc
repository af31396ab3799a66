/*
 * Runs one party of a test call as a process of its own, driven by text commands. RunP2pMediaPeer
 * passes the commands to Peer::Handle, which builds the media, the signalling transport and the
 * client, and starts client operations whose outcomes arrive later as "ev result" lines.
 * Notifications flow the other way: Observer prints them and calls into Peer to answer a call,
 * watch the remote stream or time the media. Commands and observer tasks run on different threads,
 * so the client, the answer mode and the start times are shared under Peer's mutex. Setup comes
 * before client, and client before the call commands.
 */
#include "sdk/p2p/e2e/p2p_media_peer.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/media_stream_interface.h"
#include "json/value.h"
#include "json/writer.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream.h"
#include "sdk/p2p/e2e/p2p_media_party.h"
#include "sdk/p2p/p2p_client.h"
#include "sdk/p2p/p2p_client_impl.h"
#include "sdk/p2p/p2p_client_impl_channel.h"
#include "sdk/p2p/p2p_client_maker.h"
#include "sdk/p2p/signaling/p2p_call_e2e_peer.h"
#include "sdk/p2p/signaling/p2p_signaling_client_impl.h"
#include "testing/common/log_lines.h"
#include "testing/common/process_counts.h"
#include "testing/p2p_signaling/sio_transport.h"
#include "testing/peer_process/peer_process.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/udp_relay/udp_relay.h"

namespace zuv::p2p::e2e {
namespace {

using vela::testing::EmitPeerLine;
using zuv::p2p::testing::SioP2pSignalingTransport;

// Milliseconds a registration with the relay may take, for the party's own transport and for the
// raw device's alike; past it the command answers "fail".
constexpr int kRegisterMs = 15000;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 15;

// The "ev " prefix is what lets the test tell these lines, which can come at any moment, from the
// answer to a command.
void Emit(const std::string& text) { EmitPeerLine("ev " + text); }

// From the steady clock, so that a change of the system time cannot distort a measured interval.
// Only the difference of two readings means anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Null gives an empty string whatever the length says, since std::string must not be built from a
// null pointer. Zero bytes inside the data are kept.
std::string Bytes(const uint8_t* data, size_t length) {
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

// The latest received PCM (channel 0), for the tone readings.
class PcmTail : public webrtc::AudioTrackSinkInterface {
 public:
  // Appends the first channel of an interleaved block and trims the front, so that samples_ ends
  // up as the newest kMaxAnalysedSamples at one sample rate. It runs on the thread that delivers
  // the audio, while samples() is called for a "media" command; hence the lock.
  void OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
              size_t number_of_frames) override {
    // The cast below reads 16-bit samples, so a block of another width is dropped whole and does
    // not count in blocks_.
    if (bits_per_sample != 16 || number_of_channels == 0 || !audio_data) return;
    const auto* pcm = static_cast<const int16_t*>(audio_data);
    std::lock_guard<std::mutex> lock(mutex_);
    // Samples of two rates in one buffer would show the tone at a wrong frequency, so a new rate
    // starts the buffer afresh. blocks_ runs on.
    if (sample_rate != rate_) {
      samples_.clear();
      rate_ = sample_rate;
    }
    // Interleaved samples: with 2 channels, frames 0, 1, 2 are read at indices 0, 2, 4.
    for (size_t i = 0; i < number_of_frames; ++i) samples_.push_back(pcm[i * number_of_channels]);
    if (samples_.size() > vela::testing::kMaxAnalysedSamples) {
      samples_.erase(samples_.begin(),
                     samples_.end() - static_cast<std::ptrdiff_t>(vela::testing::kMaxAnalysedSamples));
    }
    ++blocks_;
  }
  // Returns a copy, so the tone analysis runs without holding up the audio thread. The rate is 0
  // until a block has been taken.
  std::vector<int16_t> samples(int* rate, int64_t* blocks) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *rate = rate_;
    *blocks = blocks_;
    return samples_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;
  int rate_ = 0;
  int64_t blocks_ = 0;
};

// The counters of the peer's camera read from the decoded frames.
class CounterSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Totals since the sink was made. frames counts what arrived, readable those whose counter could
  // be decoded; last is the latest decoded counter, -1 before the first.
  struct Figures {
    int frames = 0;
    int readable = 0;
    int disorder = 0;  // readable counters that did not rise (16-bit wrap allowed)
    int last = -1;
    int width = 0;
    int height = 0;
  };
  void OnFrame(const webrtc::VideoFrame& frame) override {
    // Decoded before the lock is taken, so that figures() does not wait for the pixel work.
    const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    ++f_.frames;
    f_.width = frame.width();
    f_.height = frame.height();
    // An unreadable frame still counts in frames and sets the size, but leaves last alone: the
    // next readable counter is compared with the one before the gap.
    if (!counter) return;
    if (f_.last >= 0) {
      const int step = vela::media::SyntheticVideoSource::CounterStep(f_.last, *counter);
      // The step is the forward distance round the counter's range, so a step back shows as a very
      // large one. With 16 bits, 65535 then 2 is a step of 3 and in order; 10 then 8 is a step of
      // 65534, more than half the range, and counts as disorder. Zero is a repeated picture.
      // Skipped counters are not disorder.
      if (step == 0 || step > vela::media::SyntheticVideoSource::kCounterModulo / 2) ++f_.disorder;
    }
    ++f_.readable;
    // Also set after a counter out of order, so one late frame counts once: 10, 8, 11 gives a
    // disorder of 1, as 11 is compared with 8.
    f_.last = *counter;
  }
  Figures figures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f_;
  }

 private:
  mutable std::mutex mutex_;
  Figures f_;
};

// What arrives of the peer's media: the counters of its camera and the PCM
// of its tone. Sinks on the tracks of one remote stream at a time.
class MediaWatch {
 public:
  ~MediaWatch() { Detach(); }

  // Moves the watch to a new stream with fresh sinks, so the figures start from zero for it. A
  // null stream leaves sinks that receive nothing, and Figures then reports zeros instead of
  // "none".
  void Attach(const std::shared_ptr<zuv::base::RemoteStream>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the sinks are replaced: the old tracks hold bare pointers to them and would
    // go on calling destroyed objects.
    DetachLocked();
    video_ = std::make_unique<CounterSink>();
    audio_ = std::make_unique<PcmTail>();
    watched_ = stream ? stream->MediaStream() : nullptr;
    if (!watched_) return;
    for (const auto& track : watched_->GetVideoTracks()) track->AddOrUpdateSink(video_.get(), rtc::VideoSinkWants());
    for (const auto& track : watched_->GetAudioTracks()) track->AddSink(audio_.get());
  }
  // Takes the sinks off the tracks but keeps them, so the figures of a stream that has gone can
  // still be read until the next Attach.
  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    DetachLocked();
  }

  // The tone figures of the latest PCM (the dominant sine, and the
  // amplitudes at both parties' tones and at a frequency between them that
  // neither sends) and the counters read so far.
  std::string Figures() const {
    // Held while the sinks' own locks are taken inside samples() and figures(). The order is
    // always the watch first, then a sink; the sinks' callbacks take only their own lock, so the
    // two cannot block each other.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!video_ || !audio_) return "none";
    int rate = 0;
    int64_t blocks = 0;
    const std::vector<int16_t> pcm = audio_->samples(&rate, &blocks);
    vela::testing::ToneReading tone;
    // Without PCM the reading keeps its default values, and near() gives 0 while the rate is
    // unknown.
    if (rate > 0 && !pcm.empty()) tone = vela::testing::FindDominantTone(pcm, rate);
    auto near = [&](double hz) { return rate > 0 ? vela::testing::ToneAmplitudeNear(pcm, rate, hz, 10) : 0.0; };
    const auto v = video_->figures();
    std::ostringstream out;
    out << "hz=" << tone.frequency_hz << " share=" << tone.tone_share << " rms=" << tone.rms << " a440=" << near(440)
        << " a660=" << near(660) << " a550=" << near(550) << " blocks=" << blocks << " frames=" << v.frames
        << " readable=" << v.readable << " disorder=" << v.disorder << " last=" << v.last << " width=" << v.width
        << " height=" << v.height;
    return out.str();
  }

 private:
  // Expects mutex_ to be held. Clearing watched_ makes a second call do nothing, which the
  // destructor relies on after an explicit Detach.
  void DetachLocked() {
    if (watched_) {
      for (const auto& track : watched_->GetVideoTracks()) track->RemoveSink(video_.get());
      for (const auto& track : watched_->GetAudioTracks()) track->RemoveSink(audio_.get());
      watched_ = nullptr;
    }
  }

  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> watched_;
  std::unique_ptr<CounterSink> video_;
  std::unique_ptr<PcmTail> audio_;
};

// Declared ahead because Observer and Peer refer to each other. The three handlers that call into
// Peer are defined after it, where its members are known.
class Peer;

// Every observer call as one event line; incoming calls answered as the
// test asked.
class Observer : public P2pClientObserver {
 public:
  explicit Observer(Peer* peer) : peer_(peer) {}

  void OnCalleeTry(const std::string& call_id, const Party& callee, const std::string&) override {
    Emit("OnCalleeTry " + call_id + " " + callee.did);
  }
  void OnCalleeRing(const std::string& call_id, const Party& callee, const std::string&) override {
    Emit("OnCalleeRing " + call_id + " " + callee.did);
  }
  void OnCalleeAccept(const std::string& call_id, const Party& callee) override {
    Emit("OnCalleeAccept " + call_id + " " + callee.did);
  }
  void OnIncomingCall(const std::string& call_id, const Party& caller, const std::string&, const std::string&,
                      const std::string&) override;
  void OnCallerConfirmed(const std::string& call_id) override { Emit("OnCallerConfirmed " + call_id); }
  void OnRemoteStreamPrepared(const std::string& call_id, std::shared_ptr<zuv::base::RemoteStream> stream) override;
  void OnMediaReady(const std::string& call_id) override;
  void OnLocalStreamReady(const std::string& call_id) override { Emit("OnLocalStreamReady " + call_id); }
  void OnReceiveCustomMessage(const std::string& call_id, const std::string& message_id,
                              const std::string& content_type, const std::string& content) override {
    Emit("OnReceiveCustomMessage " + call_id + " " + Word(message_id) + " " + Word(content_type) + " " +
         Word(content));
  }
  void OnReceiveCustomMessageResponse(const std::string& message_id, const std::string& content_type,
                                      const std::string& content) override {
    Emit("OnReceiveCustomMessageResponse " + Word(message_id) + " " + Word(content_type) + " " + Word(content));
  }
  void OnHangup(const std::string& call_id, const Party& peer, int32_t reason, const std::string&) override {
    Emit("OnHangup " + call_id + " " + peer.did + " " + std::to_string(reason));
  }
  void OnTerminated() override { Emit("OnTerminated"); }
  void OnErrorOccurs(const std::string& call_id, bool, int32_t code, const std::string& message) override {
    Emit("OnErrorOccurs " + call_id + " " + std::to_string(code) + " " + Word(message));
  }
  void OnMvxEvent(const StatsItem& event) override {
    Emit("OnMvxEvent " + std::to_string(event.code) + " " + Word(event.name) + " " + Word(event.extra));
  }
  // One word per item: the item as a JSON object (category, source, format,
  // headers, text and its entries as [level, text] pairs).
  void OnSdkStats(const std::vector<SdkStatsItem>& items) override {
    // One line for the whole batch: two items give "OnSdkStats <word> <word>", an empty batch the
    // bare name.
    std::string line = "OnSdkStats";
    for (const SdkStatsItem& item : items) {
      Json::Value v(Json::objectValue);
      v["category"] = item.category;
      v["source"] = item.source;
      v["format"] = item.format;
      v["text"] = item.text;
      // Set even when the item has no headers, so the reader finds an empty object and not a
      // missing member. The same goes for entries below.
      v["headers"] = Json::Value(Json::objectValue);
      for (const auto& [key, value] : item.headers) v["headers"][key] = value;
      v["entries"] = Json::Value(Json::arrayValue);
      for (const auto& [level, text] : item.entries) {
        Json::Value entry(Json::arrayValue);
        entry.append(level);
        entry.append(text);
        v["entries"].append(entry);
      }
      Json::StreamWriterBuilder builder;
      // An empty indentation makes jsoncpp write the object without line breaks; Word then turns
      // it into a single word of the event line.
      builder["indentation"] = "";
      line += " " + Word(Json::writeString(builder, v));
    }
    Emit(line);
  }
  void OnWorkflowEvent(const std::string& call_id, const std::string& name,
                       const std::map<std::string, std::string>&) override {
    Emit("OnWorkflowEvent " + call_id + " " + name);
  }
  void OnRemoteStatusChanged(const std::string& call_id, int32_t kind, bool muted) override {
    Emit("OnRemoteStatusChanged " + call_id + " " + std::to_string(kind) + " " + (muted ? "1" : "0"));
  }
  void OnDataChannelReady(const std::string& call_id) override { Emit("OnDataChannelReady " + call_id); }
  void OnDataChannelRecvData(const std::string& call_id, const uint8_t* data, size_t length) override {
    Emit("OnDataChannelRecvData " + call_id + " " + Word(Bytes(data, length)));
  }

 private:
  // Not owned. Peer keeps the observer and drops its clients in its destructor, before its own
  // members go.
  Peer* const peer_;
};

// The application's server-message channel: what the client sends becomes
// an event; "push" hands the client a push request through its receiver.
class ServerChannel : public P2pServerMessageChannel {
 public:
  void SetReceiver(Receiver receiver) override {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_ = std::move(receiver);
  }
  void Send(const std::string& call_id, const std::string& message) override {
    Emit("ServerSend " + call_id + " " + Word(message));
  }
  // False when no receiver is installed.
  bool Deliver(const std::string& call_id, const std::string& message) {
    // Copied under the lock and called outside it, so a receiver that comes back into SetReceiver
    // does not deadlock on mutex_.
    Receiver receiver;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receiver = receiver_;
    }
    if (!receiver) return false;
    receiver(call_id, message);
    return true;
  }

 private:
  std::mutex mutex_;
  Receiver receiver_;
};

// The bare signalling device beside the client ("raw"): it places calls
// with descriptions of the test's choosing; its events begin "raw ".
class RawObserver : public DialogManagerObserver {
 public:
  void OnCalleeTry(const std::string& call_id, const Party&, const std::string&) override {
    Emit("raw OnCalleeTry " + call_id);
  }
  void OnCalleeRing(const std::string& call_id, const Party&, const std::string&) override {
    Emit("raw OnCalleeRing " + call_id);
  }
  void OnCalleeAccept(const std::string& call_id, const Party&, const std::string&) override {
    Emit("raw OnCalleeAccept " + call_id);
  }
  // The raw device only places calls, so the events of an incoming call or of an established
  // session are swallowed, here and in the empty overrides below.
  void OnIncomingCall(const std::string&, const Party&, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {}
  void OnCallerConfirmed(const std::string&, const Party&) override {}
  void OnSessionUpdate(const std::string&, const Party&, uint8_t, const std::string&) override {}
  void OnRemoteStatusChanged(const std::string&, bool, bool) override {}
  void OnReceiveCustomMessage(const std::string&, const std::string&, const std::string&,
                              const std::string&) override {}
  void OnReceiveCustomMessageResponse(const std::string&, const std::string&, const std::string&) override {}
  void OnHangup(const std::string& call_id, const Party& peer, int32_t reason, const std::string&) override {
    Emit("raw OnHangup " + call_id + " " + peer.did + " " + std::to_string(reason));
  }
  void OnTerminated() override { Emit("raw OnTerminated"); }
};

// The party's transport with its candidates behind lossy relays: every
// loopback UDP candidate the party sends (in descriptions and in candidate
// updates) names a UdpRelay in front of its port instead, which drops
// `loss` of what passes it either way; TCP candidates name a port nobody
// listens on. Neither party learns the other's own ports, so every pair
// crosses one relay, each way (the pair ICE picks runs through one party's
// relay: its checks' source there is what the other side answers to), and
// each way sees the loss once.
class LossyTransport : public SignalingTransport {
 public:
  LossyTransport(std::shared_ptr<SioP2pSignalingTransport> inner, double loss)
      : inner_(std::move(inner)), loss_(loss) {}

  // Passed straight to the inner transport: what the party receives is not rewritten. The other
  // side's candidates are put behind relays by its own LossyTransport, if it has one.
  void SetReceiver(std::weak_ptr<P2pSignalingReceiver> receiver) override { inner_->SetReceiver(std::move(receiver)); }
  void Send(const SignalingMessage& message, std::function<void()> on_success,
            std::function<void(int32_t, const std::string&)> on_failure) override {
    // The message is const and belongs to the caller, so a copy is altered. Every header value is
    // searched, as a description and a candidate update carry their candidates under different
    // keys; a value without a loopback candidate comes out unchanged.
    SignalingMessage copy = message;
    for (auto& [key, value] : copy.headers) value = Rewrite(value);
    inner_->Send(copy, std::move(on_success), std::move(on_failure));
  }

  std::string Rewrite(const std::string& text) {
    static const std::regex kCandidate(R"(\b(udp|UDP|tcp|TCP) (\d+) 127\.0\.0\.1 (\d+) typ )");
    std::string out;
    // End of the text copied so far; each round appends the gap up to the match, then the new
    // candidate part, and moves it past the match.
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), kCandidate), end; it != end; ++it) {
      const std::smatch& m = *it;
      out.append(last, m[0].first);
      const bool udp = m[1].str() == "udp" || m[1].str() == "UDP";
      const int port = std::stoi(m[3].str());
      out += m[1].str() + " " + m[2].str() + " 127.0.0.1 " + std::to_string(udp ? RelayPort(port) : 1) + " typ ";
      last = m[0].second;
    }
    out.append(last, text.cend());
    return out;
  }
  // "<received> <dropped>": datagrams that reached the party's relays
  // (either way), and those dropped of them.
  std::string Stats() const {
    // Relays are added while messages are sent, so the map is read under the same lock. Both
    // directions of every relay are summed: 500 received and 25 dropped one way, 480 and 20 the
    // other, give "980 45".
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t received = 0, dropped = 0;
    for (const auto& [port, relay] : relays_) {
      for (auto direction : {vela::testing::UdpRelay::kToServer, vela::testing::UdpRelay::kToClient}) {
        const auto stats = relay->stats(direction);
        received += stats.received;
        dropped += stats.dropped;
      }
    }
    return std::to_string(received) + " " + std::to_string(dropped);
  }

 private:
  // One relay per port of the party, made at first sight of the port. A candidate that appears in
  // a description and again in an update therefore gets the same relay port both times.
  int RelayPort(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& relay = relays_[port];
    if (!relay) {
      relay = vela::testing::UdpRelay::Start(false, static_cast<uint16_t>(port), static_cast<uint32_t>(port));
      // If no relay starts, the port is announced as it is. The null entry stays in the map, so
      // the next candidate with this port tries again.
      if (!relay) return port;
      vela::testing::UdpRelay::Impairment impairment;
      impairment.loss = loss_;
      relay->Set(vela::testing::UdpRelay::kBoth, impairment);
    }
    return relay->port();
  }

  const std::shared_ptr<SioP2pSignalingTransport> inner_;
  // A share from 0 to 1, applied by each relay to both directions.
  const double loss_;
  mutable std::mutex mutex_;
  std::map<int, std::unique_ptr<vela::testing::UdpRelay>> relays_;  // by the party's port
};

// The callbacks own copies of both strings, since they run after the command that made them has
// returned.
P2pClient::SuccessCallback Done(const std::string& operation, const std::string& call_id) {
  return [=] { Emit("result " + operation + " " + call_id + " ok"); };
}
P2pClient::TextCallback DoneWithText(const std::string& operation, const std::string& call_id) {
  return [=](const std::string& text) { Emit("result " + operation + " " + call_id + " ok " + Word(text)); };
}
P2pClient::FailureCallback Failed(const std::string& operation, const std::string& call_id) {
  return [=](int32_t code, const std::string& message) {
    Emit("result " + operation + " " + call_id + " fail " + std::to_string(code) + " " + Word(message));
  };
}

// The party itself. Handle runs on the command thread; Incoming, RemoteStream and SinceStart are
// called by the observer's tasks. The media and the identity are written in Setup, before any
// client exists, so the observer side reads them without the lock.
class Peer {
 public:
  // Tears down from the users to what they use: the sinks leave the tracks first, then the clients
  // go, then the transports they send through, and last the stream, camera and factory.
  ~Peer() {
    watch_.Detach();
    client_.reset();
    raw_client_.reset();
    raw_transport_.reset();
    client_transport_.reset();
    lossy_.reset();
    transport_.reset();
    media_.Close();
  }

  // Runs one command and returns its answer. For an operation with callbacks, "ok" means only that
  // it was started; the outcome follows as an "ev result" line. The order of the checks matters:
  // the commands above the factory check work without a setup, those above the client check
  // without a client.
  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "setup") return Setup(in);
    // Answered even before setup, so a test can take a baseline while nothing has been built.
    if (command == "counts") {
      return std::to_string(vela::testing::CountThreads()) + " " + std::to_string(vela::testing::CountDescriptors()) +
             " " + std::to_string(vela::testing::TrimmedResidentBytes()) + " " +
             std::to_string(vela::testing::LiveHeapBytes());
    }
    if (command == "logcount") {
      std::string needle;
      in >> needle;
      if (!recorder_) return "fail not recording";
      return std::to_string(recorder_->Count(Unword(needle)));
    }
    if (command == "loglines") {
      std::string needle;
      in >> needle;
      if (!recorder_) return "fail not recording";
      std::string lines;
      for (const std::string& line : recorder_->Matching(Unword(needle))) lines += Word(line) + " ";
      // A single dash stands for no match, so that the answer is never an empty line.
      return lines.empty() ? "-" : lines;
    }
    if (command == "media") return watch_.Figures();
    if (command == "lossstats") return lossy_ ? lossy_->Stats() : "fail no lossy transport";
    if (!media_.factory) return "fail no setup";
    if (command == "client") return MakeClient(in);
    if (command == "answer") {
      std::string mode;
      in >> mode;
      std::lock_guard<std::mutex> lock(mutex_);
      answer_ = mode;
      return "ok";
    }
    std::string call_id;
    if (command == "raw") {
      std::string uid, did, sdp;
      in >> call_id >> uid >> did >> sdp;
      return RawCall(call_id, uid, did, Unword(sdp));
    }
    // This reference keeps the client alive until the command is done.
    std::shared_ptr<P2pClient> client = Client();
    if (!client) return "fail no client";
    if (command == "make") {
      std::string uid, did;
      in >> call_id >> uid >> did;
      Party callee;
      callee.uid = uid;
      // The callee is taken to be in the caller's own domain, which holds because Setup gives
      // every peer the same one.
      callee.domain = identity_.domain;
      callee.did = did;
      // Stamped before the call is placed, so that OnMediaReady finds a start time however quickly
      // it comes.
      Started(call_id);
      client->MakeCall(call_id, callee, "", media_.stream, P2pCallOptions{}, "", Done("MakeCall", call_id),
                       Failed("MakeCall", call_id));
    } else if (command == "accept") {
      in >> call_id;
      Accept(call_id);
    } else if (command == "apply") {
      in >> call_id;
      client->ApplyLocalStream(call_id, media_.stream, P2pCallOptions{}, Done("ApplyLocalStream", call_id),
                               Failed("ApplyLocalStream", call_id));
    } else if (command == "hangup") {
      int32_t reason = 0;
      in >> call_id >> reason;
      client->Hangup(call_id, reason, false, Done("Hangup", call_id), Failed("Hangup", call_id));
    } else if (command == "mute") {
      int32_t kind = 0;
      int mute = 0;
      in >> call_id >> kind >> mute;
      client->SetMuteStatus(call_id, kind, mute != 0, Done("SetMuteStatus", call_id), Failed("SetMuteStatus", call_id));
    } else if (command == "send") {
      std::string bytes;
      in >> call_id >> bytes;
      // The size is passed on separately, so zero bytes in the data survive. This call has no
      // callbacks and so no result line.
      const std::string data = Unword(bytes);
      client->DataChannelSendData(call_id, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    } else if (command == "message") {
      std::string type, content;
      in >> call_id >> type >> content;
      client->SendCustomMessage(call_id, Unword(type), Unword(content), DoneWithText("SendCustomMessage", call_id),
                                Failed("SendCustomMessage", call_id));
    } else if (command == "respond") {
      std::string id, type, content;
      in >> id >> type >> content;
      // No call id is at hand here, so the message id, still as the word it came in, takes its
      // place in the result line.
      client->RespondCustomMessage(Unword(id), Unword(type), Unword(content), Done("RespondCustomMessage", id),
                                   Failed("RespondCustomMessage", id));
    } else if (command == "smc") {
      std::string what;
      in >> what;
      if (what == "set") {
        client->SetServerMessageChannel(&server_channel_);
      } else if (what == "clear") {
        client->SetServerMessageChannel(nullptr);
      } else if (what == "push") {
        in >> call_id;
        if (!server_channel_.Deliver(call_id, R"({"eventName":"p2p_stream_push"})")) return "fail no receiver";
      } else {
        return "unknown";
      }
    } else if (command == "record") {
      std::string what;
      in >> what >> call_id;
      if (what == "start") {
        client->StartCloudRecord(call_id, DoneWithText("StartCloudRecord", call_id), Failed("StartCloudRecord", call_id));
      } else {
        client->StopCloudRecord(call_id, Done("StopCloudRecord", call_id), Failed("StopCloudRecord", call_id));
      }
    } else if (command == "statsperiod") {
      int32_t ms = 0;
      in >> ms;
      client->UpdateStatsPeriod(ms);
    } else if (command == "drop") {
      // The local reference goes first; otherwise the client would live on in this function and be
      // destroyed only after DropClient had returned.
      client.reset();
      DropClient();
    } else {
      return "unknown";
    }
    return "ok";
  }

  // Observer side (application-observer queue).
  void Incoming(const std::string& call_id) {
    std::string mode;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied out and the lock released, because Client() and Started() below take the same
      // mutex, which is not recursive.
      mode = answer_;
    }
    std::shared_ptr<P2pClient> client = Client();
    if (!client || mode == "none") return;
    if (mode == "apply-now") {
      // Both at once: the accept while the prepared answer still waits.
      client->ApplyLocalStream(call_id, media_.stream, P2pCallOptions{}, Done("ApplyLocalStream", call_id),
                               Failed("ApplyLocalStream", call_id));
      Accept(call_id);
      return;
    }
    if (mode == "apply") {
      // The answer prepared first; accepted once that is done (an AcceptCall
      // while ApplyLocalStream waits for its candidate takes its place).
      client->ApplyLocalStream(
          call_id, media_.stream, P2pCallOptions{},
          [this, call_id] {
            // Prints the same line Done would, written out because the accept has to follow it.
            // Printing first keeps this result ahead of that of AcceptCall.
            Emit("result ApplyLocalStream " + call_id + " ok");
            Accept(call_id);
          },
          Failed("ApplyLocalStream", call_id));
      return;
    }
    // Reached for "accept", and for any other word that was not matched above.
    Accept(call_id);
  }
  void RemoteStream(const std::shared_ptr<zuv::base::RemoteStream>& stream) { watch_.Attach(stream); }
  // Milliseconds since the call was made or accepted, -1 for a call id without a start: a call
  // started at 1000 and asked about at 1850 gives 850.
  int64_t SinceStart(const std::string& call_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = started_.find(call_id);
    return it == started_.end() ? -1 : NowMs() - it->second;
  }

 private:
  std::shared_ptr<P2pClient> Client() {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
  }
  // Destroyed outside the lock: the observer's tasks take it meanwhile.
  void DropClient() {
    // Moved out under the lock, so from then on Client() returns null and no new task can take
    // hold of the client.
    std::shared_ptr<P2pClient> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::move(client_);
    }
    old.reset();
  }
  void Started(const std::string& call_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_[call_id] = NowMs();
  }
  void Accept(const std::string& call_id) {
    std::shared_ptr<P2pClient> client = Client();
    if (!client) return;
    // The clock starts at the accept, not at the call's arrival: with the mode "apply", the time
    // spent preparing the answer is not counted.
    Started(call_id);
    client->AcceptCall(call_id, media_.stream, P2pCallOptions{}, Done("AcceptCall", call_id),
                       Failed("AcceptCall", call_id));
  }

  std::string Setup(std::istringstream& in) {
    // The factory marks a setup as begun, also when a later step of it failed, so a second setup
    // is refused.
    if (media_.factory) return "fail set up already";
    // The loss and the CA word may be missing. Extraction then fails, loss stays 0 and ca empty,
    // which means no relays and the system's trust anchors.
    int tone_hz = 0;
    int record = 0;
    std::string uri;
    double loss = 0;
    std::string ca;
    in >> tone_hz >> identity_.uid >> identity_.did >> uri >> record >> loss >> ca;
    identity_.domain = "example";
    identity_.nick = identity_.uid;
    identity_.ua = "vela-p2p-media-peer";
    // Made before the media, so that the logging of the factory's start is within its reach too.
    if (record) recorder_ = std::make_unique<vela::testing::LineRecorder>();
    const std::string why =
        MakeP2pMediaParty({tone_hz, identity_.uid, kWidth, kHeight, kFps, ca.empty() ? "" : Unword(ca)}, &media_);
    if (!why.empty()) return "fail " + why;
    relay_uri_ = uri;
    transport_ = std::make_shared<SioP2pSignalingTransport>(uri, identity_);
    if (!transport_->WaitRegistered(kRegisterMs)) return "fail not registered with the relay";
    if (loss > 0) {
      lossy_ = std::make_shared<LossyTransport>(transport_, loss);
      client_transport_ = lossy_;
    } else {
      client_transport_ = transport_;
    }
    return "ok";
  }

  // Places a call whose description is the given text as it stands. The raw device has a transport
  // of its own that does not pass through lossy_, so its candidates are not rewritten even when
  // setup asked for a loss.
  std::string RawCall(const std::string& call_id, const std::string& uid, const std::string& did,
                      const std::string& sdp) {
    // Made at the first "raw" command and kept for later ones. If it fails, raw_client_ stays null
    // and the next command tries again with a new transport.
    if (!raw_client_) {
      Party raw = identity_;
      // A separate identity, so the relay sees a second device: "alice" on "d1" also appears as
      // "alice-raw" on "d1-raw".
      raw.uid += "-raw";
      raw.did += "-raw";
      raw_transport_ = std::make_shared<SioP2pSignalingTransport>(relay_uri_, raw);
      if (!raw_transport_->WaitRegistered(kRegisterMs)) return "fail raw device not registered";
      auto config = std::make_shared<vela::media::MvxConfig>();
      raw_client_ = P2pSignalingClientImpl::Create(raw, raw_transport_, std::make_shared<RawObserver>(), config);
      if (!raw_client_) return "fail no raw client";
    }
    Party callee;
    callee.uid = uid;
    callee.domain = identity_.domain;
    callee.did = did;
    raw_client_->MakeCall(call_id, callee, "", "", sdp, false, false, "",
                          [call_id] { Emit("raw result MakeCall " + call_id + " ok"); },
                          [call_id](int32_t code, const std::string& message) {
                            Emit("raw result MakeCall " + call_id + " fail " + std::to_string(code) + " " +
                                 Word(message));
                          });
    return "ok";
  }

  std::string MakeClient(std::istringstream& in) {
    std::string config;
    int data_channel = 0;
    int relay_only = 0;
    in >> config >> data_channel >> relay_only;
    // The old client goes before the new one is made, so that two do not share the transport. If a
    // later step fails, the party is left without a client.
    DropClient();
    watch_.Detach();
    auto observer = std::make_shared<Observer>(this);
    std::shared_ptr<P2pClient> client;
    if (relay_only) {
      // The client's own channels with relay candidates alone.
      P2pClientDeps deps;
      deps.channel_maker = [](const P2pCallChannelParams& params) {
        // The parameters come as a const reference, so a copy is changed. With kRelay, ICE gathers
        // and uses relay candidates only, so a call connects only through a TURN server.
        P2pCallChannelParams relayed = params;
        relayed.configuration.type = webrtc::PeerConnectionInterface::kRelay;
        return MakePeerConnectionCallChannel(relayed);
      };
      client = P2pClientImpl::Create(identity_, client_transport_, observer, P2pClientConfiguration{},
                                     media_.factory->GetPeerConnectionDependencyFactory(),
                                     media_.factory->GetConfigHolder(), std::move(deps));
    } else {
      // As an application gets it: from its factory.
      client = MakeP2pClient(*media_.factory, identity_, client_transport_, observer);
    }
    if (!client) return "fail no client";
    std::map<std::string, std::string> options;
    const std::string text = Unword(config);
    // Without a text the option is left out altogether, not passed as an empty string.
    if (!text.empty()) options["mvx-config"] = text;
    if (!client->Init(options)) return "fail Init";
    client->EnableVideoCall(true);
    client->EnableDataChannel(data_channel != 0);
    // The client is published only now that Init has succeeded and the features are set, so a
    // command never meets a half-made one.
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
    client_ = std::move(client);
    return "ok";
  }

  // Declared first and therefore destroyed last, so it outlives the members that may still log
  // while they go.
  std::unique_ptr<vela::testing::LineRecorder> recorder_;
  Party identity_;
  P2pMediaParty media_;
  std::shared_ptr<SioP2pSignalingTransport> transport_;
  std::shared_ptr<LossyTransport> lossy_;
  std::shared_ptr<SignalingTransport> client_transport_;  // transport_, or lossy_
  std::string relay_uri_;
  std::shared_ptr<SioP2pSignalingTransport> raw_transport_;
  std::shared_ptr<P2pSignalingClient> raw_client_;
  // Handed to the client as a bare pointer; it stays valid because ~Peer drops the client before
  // the members are destroyed.
  ServerChannel server_channel_;
  MediaWatch watch_;
  std::mutex mutex_;
  std::shared_ptr<Observer> observer_;           // guarded by mutex_
  std::shared_ptr<P2pClient> client_;            // guarded by mutex_
  std::string answer_ = "none";                  // guarded by mutex_
  std::map<std::string, int64_t> started_;       // guarded by mutex_
};

void Observer::OnIncomingCall(const std::string& call_id, const Party& caller, const std::string&, const std::string&,
                              const std::string&) {
  // Printed before the call is answered, so the test reads of the call before any result of the
  // answer.
  Emit("OnIncomingCall " + call_id + " " + caller.did);
  peer_->Incoming(call_id);
}

void Observer::OnRemoteStreamPrepared(const std::string& call_id, std::shared_ptr<zuv::base::RemoteStream> stream) {
  // Attached before the event is printed: a test that asks for "media" on reading the event gets
  // the figures of this stream.
  peer_->RemoteStream(stream);
  Emit("OnRemoteStreamPrepared " + call_id);
}

void Observer::OnMediaReady(const std::string& call_id) {
  Emit("OnMediaReady " + call_id + " " + std::to_string(peer_->SinceStart(call_id)));
}

}  // namespace

int RunP2pMediaPeer() {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  int status = 0;
  {
    Peer peer;
    // Tells the test that commands can be sent now; Peer exists, but nothing is set up yet.
    EmitPeerLine("ev ready");
    const int unknown = vela::testing::ServePeerCommands(
        [&peer](std::istringstream& in, const std::string& command) { return peer.Handle(in, command); });
    if (unknown > 0) status = 1;
  }
  return status;
}

}  // namespace zuv::p2p::e2e
