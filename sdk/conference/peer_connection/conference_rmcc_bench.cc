// Remote-control channel benchmarks on 127.0.0.1:
// - MakeCall to both data channels open, with coturn (median of 20);
// - 64 MiB from caller to callee over "zuv_rmcc_datachannel", against the
//   same bytes over a data channel of media_engine's LoopbackCall on the same
//   factories in the same run (median of the runs; the ratio is the channel's
//   throughput over the loopback's).
// Under a sanitizer the transfers move a sixteenth of the bytes (4 MiB) in
// two rounds instead of six: there the six rounds of 64 MiB outlasted the
// 600 s timeout (2 of 2 in the thread tree's suite; alone, 811 s before a
// transfer passed its 60 s wait).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "media_engine/pc/loopback_call.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/peer_connection/conference_rmcc_test_util.h"
#include "testing/common/sanitized_build.h"

namespace zuv::conference {
namespace {

using Clock = std::chrono::steady_clock;
using rmcc_test::OnSdk;
using rmcc_test::RmccCall;
using rmcc_test::RmccCallOptions;
using rmcc_test::WaitFor;

constexpr size_t kBulkBytes = (vela::testing::kSanitizedBuild ? 4u : 64u) * 1024 * 1024;
constexpr int kBulkRounds = vela::testing::kSanitizedBuild ? 2 : 6;
constexpr size_t kMessageBytes = 64 * 1024;
// Sending pauses while this much waits in the sender's buffer.
constexpr uint64_t kBufferHighWater = 4u * 1024 * 1024;

struct Rig {
  Rig() {
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kError);
    caller = zuv::base::pc_test::MakeFactory();
    callee = zuv::base::pc_test::MakeFactory();
    turn = vela::testing::TurnServer::Start({}, &turn_error);
  }
  zuv::base::pc_test::SdkThreadRunning sdk;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> caller;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee;
  std::unique_ptr<vela::testing::TurnServer> turn;
  std::string turn_error;
};

// Made on first use and kept to the end (the factories' threads outlive
// every benchmark); only its coturn server is stopped before exit.
Rig* g_rig = nullptr;

Rig& TheRig() {
  if (!g_rig) g_rig = new Rig();
  return *g_rig;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// MakeCall on the caller to both sides holding an open data channel, with
// both sides knowing the TURN server (the descriptions leave with the first
// relay candidate).
void BM_MakeCallToDataChannelsOpen(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.turn) {
    state.SkipWithError(("coturn did not start: " + rig.turn_error).c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    RmccCallOptions options;
    options.caller_configuration.servers = rmcc_test::TurnServers(*rig.turn);
    options.callee_configuration.servers = rmcc_test::TurnServers(*rig.turn);
    RmccCall call(rig.caller, rig.callee, options);
    const auto start = Clock::now();
    if (!call.Start() || !call.WaitDataChannelsOpen(15000)) {
      state.SkipWithError("the call did not open its data channels");
      break;
    }
    const double ms = Ms(Clock::now() - start);
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["median_ms"] = Median(samples);
  if (!samples.empty()) state.counters["max_ms"] = *std::max_element(samples.begin(), samples.end());
}
BENCHMARK(BM_MakeCallToDataChannelsOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A peer-connection factory that hands every peer connection it makes to
// `made`, so that the bulk transfer can open its own data channel on
// LoopbackCall's connected peer connections.
class WatchingFactory : public webrtc::PeerConnectionFactoryInterface {
 public:
  explicit WatchingFactory(webrtc::PeerConnectionFactoryInterface* inner) : inner_(inner) {}

  void SetOptions(const Options& options) override { inner_->SetOptions(options); }
  webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> CreatePeerConnectionOrError(
      const webrtc::PeerConnectionInterface::RTCConfiguration& configuration,
      webrtc::PeerConnectionDependencies dependencies) override {
    auto result = inner_->CreatePeerConnectionOrError(configuration, std::move(dependencies));
    if (result.ok()) {
      std::lock_guard<std::mutex> lock(mutex_);
      made_ = result.value();
    }
    return result;
  }
  webrtc::RtpCapabilities GetRtpSenderCapabilities(cricket::MediaType kind) const override {
    return inner_->GetRtpSenderCapabilities(kind);
  }
  webrtc::RtpCapabilities GetRtpReceiverCapabilities(cricket::MediaType kind) const override {
    return inner_->GetRtpReceiverCapabilities(kind);
  }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> CreateLocalMediaStream(const std::string& stream_id) override {
    return inner_->CreateLocalMediaStream(stream_id);
  }
  rtc::scoped_refptr<webrtc::AudioSourceInterface> CreateAudioSource(const cricket::AudioOptions& options) override {
    return inner_->CreateAudioSource(options);
  }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> CreateVideoTrack(
      const std::string& label,
      webrtc::VideoTrackSourceInterface* source) override {
    return inner_->CreateVideoTrack(label, source);
  }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                                   webrtc::AudioSourceInterface* source) override {
    return inner_->CreateAudioTrack(label, source);
  }
  bool StartAecDump(FILE* file, int64_t max_size_bytes) override { return inner_->StartAecDump(file, max_size_bytes); }
  void StopAecDump() override { inner_->StopAecDump(); }

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

 private:
  webrtc::PeerConnectionFactoryInterface* const inner_;
  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> made_;
};

// Sends kBulkBytes in kMessageBytes messages through `send`, pausing while
// `buffered` reports kBufferHighWater or more.
template <class Send, class Buffered>
void SendBulk(Send send, Buffered buffered) {
  const rtc::CopyOnWriteBuffer chunk(kMessageBytes, kMessageBytes);
  size_t sent = 0;
  while (sent < kBulkBytes) {
    if (buffered() >= kBufferHighWater) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    // Up to 1 MiB per round.
    const size_t round = std::min<size_t>(16, (kBulkBytes - sent) / kMessageBytes);
    send(chunk, round);
    sent += round * kMessageBytes;
  }
}

// One transfer over the remote-control channel pair (no TURN: the direct
// pair, as LoopbackCall's); milliseconds or a negative value on failure.
double ChannelTransferMs(Rig& rig) {
  RmccCall call(rig.caller, rig.callee);
  call.callee_observer->keep_data = false;
  if (!call.Start() || !call.WaitDataChannelsOpen(15000)) return -1;
  auto data_channel = OnSdk([&] { return call.caller->data_channel(); });
  const auto start = Clock::now();
  SendBulk(
      [&](const rtc::CopyOnWriteBuffer& chunk, size_t count) {
        OnSdk([&] {
          for (size_t i = 0; i < count; ++i) call.caller->SendDataChannelMessage(webrtc::DataBuffer(chunk, true));
        });
      },
      [&] { return data_channel->buffered_amount(); });
  if (!WaitFor([&] { return call.callee_observer->data_bytes() >= kBulkBytes; }, 60000)) return -1;
  return Ms(Clock::now() - start);
}

// The same transfer over a data channel that the test opens on
// LoopbackCall's connected peer connections.
double LoopbackTransferMs(Rig& rig) {
  auto caller_factory = rtc::make_ref_counted<WatchingFactory>(rig.caller->GetPeerConnectionFactory().get());
  auto callee_factory = rtc::make_ref_counted<WatchingFactory>(rig.callee->GetPeerConnectionFactory().get());
  vela::media::LoopbackCallConfig config;
  config.width = 160;
  config.height = 120;
  config.fps = 5;
  config.tone_capture = false;
  config.caller_factory = caller_factory.get();
  config.callee_factory = callee_factory.get();
  vela::media::LoopbackCall loopback(config);
  if (!loopback.Start() || !loopback.WaitConnected(15000) || !loopback.WaitDataMessage(15000)) return -1;
  auto pc = caller_factory->made();
  if (!pc) return -1;
  // The call's audio and video pause for the transfer: both sides then carry
  // data only.
  for (const auto& sender : pc->GetSenders()) {
    webrtc::RtpParameters parameters = sender->GetParameters();
    for (auto& encoding : parameters.encodings) encoding.active = false;
    sender->SetParameters(parameters);
  }
  webrtc::DataChannelInit init;
  auto created = pc->CreateDataChannelOrError("bulk", &init);
  if (!created.ok()) return -1;
  auto data_channel = created.MoveValue();
  if (!WaitFor([&] { return data_channel->state() == webrtc::DataChannelInterface::kOpen; }, 15000)) return -1;
  const auto start = Clock::now();
  SendBulk(
      [&](const rtc::CopyOnWriteBuffer& chunk, size_t count) {
        for (size_t i = 0; i < count; ++i) data_channel->Send(webrtc::DataBuffer(chunk, true));
      },
      [&] { return data_channel->buffered_amount(); });
  // Ordered and reliable: the marker arrives after every byte before it.
  // LoopbackCall keeps a copy of each message it receives: polled sparingly,
  // so that the copies do not hold up the delivering thread.
  data_channel->Send(webrtc::DataBuffer("bulk-done"));
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (loopback.data_message() != std::optional<std::string>("bulk-done")) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double ms = Ms(Clock::now() - start);
  data_channel->Close();
  return ms;
}

void BM_Bulk64MiBVsLoopbackCall(benchmark::State& state) {
  Rig& rig = TheRig();
  std::vector<double> channel_ms, loopback_ms;
  for (auto _ : state) {
    // Alternating which goes first, so that neither always runs on a warm
    // (or cold) process.
    double channel = 0, loopback = 0;
    if (channel_ms.size() % 2) {
      loopback = LoopbackTransferMs(rig);
      channel = ChannelTransferMs(rig);
    } else {
      channel = ChannelTransferMs(rig);
      loopback = LoopbackTransferMs(rig);
    }
    if (channel < 0 || loopback < 0) {
      state.SkipWithError(channel < 0 ? "channel transfer failed" : "loopback transfer failed");
      break;
    }
    channel_ms.push_back(channel);
    loopback_ms.push_back(loopback);
    state.SetIterationTime(channel / 1000);
  }
  const double mib = static_cast<double>(kBulkBytes) / (1024 * 1024);
  const double channel = Median(channel_ms);
  const double loopback = Median(loopback_ms);
  state.counters["channel_ms"] = channel;
  state.counters["loopback_ms"] = loopback;
  if (channel > 0 && loopback > 0) {
    state.counters["channel_MiBps"] = mib / (channel / 1000);
    state.counters["loopback_MiBps"] = mib / (loopback / 1000);
    state.counters["channel_over_loopback_pct"] = 100 * loopback / channel;
  }
}
BENCHMARK(BM_Bulk64MiBVsLoopbackCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kBulkRounds);

}  // namespace

void StopBenchTurnServer() {
  if (g_rig) g_rig->turn.reset();
}

}  // namespace zuv::conference

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zuv::conference::StopBenchTurnServer();
  return 0;
}
