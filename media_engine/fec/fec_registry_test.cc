// FecRegistry, where the engine's patched sender and FlexFEC receive streams
// find our FEC: entries checked and kept per call (or engine) and stream,
// generators and receivers made only for what was registered, through the
// engine hooks as the patched members call them, the controller's values
// reaching live generators, and a generator's group rebuilt by a hook-made
// receiver; the engine's FEC controller, the release's without our streams
// and ours for them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "call/rtp_config.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/fec/fec_controller_composite.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/fec/rsfec_format.h"
#include "media_engine/fec/rsfec_generator.h"
#include "media_engine/fec/rsflexfec_sender.h"
#include "media_engine/hooks/engine_hooks.h"
#include "system_wrappers/include/clock.h"

// Its own namespace: the program's sources are built as one unit.
namespace vela::fec::registry_cases {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kMediaSsrc = 0x0a0a0a0a;
constexpr uint32_t kFecSsrc = 0x0b0b0b0b;
constexpr int kPayloadType = 118;

webrtc::RtpPacketToSend Media(uint16_t seq, bool marker, size_t size = 400) {
  webrtc::RtpPacketToSend p(nullptr, size + 16);
  p.SetPayloadType(96);
  p.SetSequenceNumber(seq);
  p.SetTimestamp(3000u * (seq / 4));
  p.SetSsrc(kMediaSsrc);
  p.SetMarker(marker);
  uint8_t* payload = p.AllocatePayload(size - 12);
  for (size_t i = 0; i < size - 12; ++i) payload[i] = static_cast<uint8_t>(seq * 13 + i);
  return p;
}

RsfecProtectionParams Level(int level) {
  RsfecProtectionParams p;
  p.fec_level = level;
  p.max_fec_frames = 1;
  return p;
}

FecStreamEntry Entry(FecCode code, int level = 42) {
  FecStreamEntry e;
  e.code = code;
  e.fec_ssrc = kFecSsrc;
  e.payload_type = kPayloadType;
  e.delta = e.key = Level(level);
  return e;
}

class CollectingSink : public webrtc::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* packet, size_t length) override { packets.emplace_back(packet, packet + length); }
  std::vector<Bytes> packets;
};

// What the patched RTP video sender hands the generator hook.
std::unique_ptr<webrtc::VideoFecGenerator> FromHook(const void* transport, uint32_t media_ssrc,
                                                    webrtc::Clock* clock) {
  webrtc::RtpConfig rtp;
  rtp.ssrcs = {media_ssrc};
  const std::map<uint32_t, webrtc::RtpState> suspended;
  return std::unique_ptr<webrtc::VideoFecGenerator>(static_cast<webrtc::VideoFecGenerator*>(
      vela_video_fec_generator(transport, media_ssrc, &rtp, &suspended, clock)));
}

// Sends one frame of `packets` packets through the generator; the FEC made.
std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> SendFrame(webrtc::VideoFecGenerator& generator, uint16_t first,
                                                                  int packets, std::vector<webrtc::RtpPacketToSend>* sent) {
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> fec;
  for (int i = 0; i < packets; ++i) {
    webrtc::RtpPacketToSend p = Media(static_cast<uint16_t>(first + i), i + 1 == packets);
    generator.AddPacketAndGenerateFec(p);
    for (auto& f : generator.GetFecPackets()) fec.push_back(std::move(f));
    if (sent) sent->push_back(std::move(p));
  }
  return fec;
}

class FecRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    registry_.ClearSend(&transport_a_);
    registry_.ClearSend(&transport_b_);
    registry_.ClearReceive(worker_a_.get());
    registry_.ClearReceive(worker_b_.get());
  }
  FecRegistry& registry_ = FecRegistry::Get();
  webrtc::SimulatedClock clock_{5000000};
  // Two calls' send transport controllers and two engines' worker threads.
  int transport_a_ = 0, transport_b_ = 0;
  std::unique_ptr<rtc::Thread> worker_a_ = rtc::Thread::Create(), worker_b_ = rtc::Thread::Create();
};

TEST_F(FecRegistryTest, EntriesAreCheckedAndKeptPerCallAndStream) {
  ASSERT_TRUE(vela_video_fec_generator && vela_video_fec_receiver && vela_video_fec_receive &&
              vela_video_fec_receiver_free);
  struct Row {
    const char* what;
    int payload_type;
    uint32_t fec_ssrc;
    bool kept;
  } rows[] = {
      {"no payload type", -1, kFecSsrc, false},
      {"payload type over 127", 128, kFecSsrc, false},
      {"no FEC SSRC", kPayloadType, 0, false},
      {"the media's own SSRC", kPayloadType, kMediaSsrc, false},
      {"payload type 0", 0, kFecSsrc, true},
      {"payload type 127", 127, kFecSsrc, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FecStreamEntry e = Entry(FecCode::kRsfec);
    e.payload_type = row.payload_type;
    e.fec_ssrc = row.fec_ssrc;
    registry_.ClearSend(&transport_a_);
    registry_.ClearReceive(worker_a_.get());
    EXPECT_EQ(registry_.SetSend(&transport_a_, kMediaSsrc, e), row.kept);
    EXPECT_EQ(registry_.SetReceive(worker_a_.get(), kMediaSsrc, e), row.kept);
    EXPECT_EQ(FromHook(&transport_a_, kMediaSsrc, &clock_) != nullptr, row.kept);
  }
  EXPECT_FALSE(registry_.SetSend(nullptr, kMediaSsrc, Entry(FecCode::kRsfec)));
  EXPECT_FALSE(registry_.SetReceive(nullptr, kMediaSsrc, Entry(FecCode::kRsfec)));

  // Each code's generator under its own SSRC, for that call's SSRC only.
  registry_.ClearSend(&transport_a_);
  ASSERT_TRUE(registry_.SetSend(&transport_a_, kMediaSsrc, Entry(FecCode::kRsfec)));
  ASSERT_TRUE(registry_.SetSend(&transport_b_, kMediaSsrc, Entry(FecCode::kRsFlexfec)));
  EXPECT_EQ(FromHook(&transport_a_, kMediaSsrc + 1, &clock_), nullptr);
  EXPECT_EQ(FromHook(&clock_, kMediaSsrc, &clock_), nullptr) << "a third call";
  auto rsfec = FromHook(&transport_a_, kMediaSsrc, &clock_);
  auto flexfec = FromHook(&transport_b_, kMediaSsrc, &clock_);
  ASSERT_TRUE(rsfec && flexfec);
  EXPECT_NE(dynamic_cast<RsfecGenerator*>(rsfec.get()), nullptr);
  EXPECT_NE(dynamic_cast<RsFlexfecSender*>(flexfec.get()), nullptr);
  for (auto* g : {rsfec.get(), flexfec.get()}) {
    EXPECT_EQ(g->FecSsrc(), kFecSsrc);
    EXPECT_EQ(g->GetFecType(), webrtc::VideoFecGenerator::FecType::kFlexFec);
  }
  const auto fec = SendFrame(*rsfec, 100, 3, nullptr);
  ASSERT_FALSE(fec.empty());
  EXPECT_EQ(fec[0]->PayloadType(), kPayloadType);
  EXPECT_EQ(fec[0]->Ssrc(), kFecSsrc);
  EXPECT_EQ(registry_.LiveGenerators(&transport_a_, kMediaSsrc), 1);
  // The statistics proxy's question: an FEC SSRC some live generator sends.
  ASSERT_TRUE(vela_video_fec_sends_ssrc);
  EXPECT_EQ(vela_video_fec_sends_ssrc(kFecSsrc), 1);
  EXPECT_EQ(vela_video_fec_sends_ssrc(kMediaSsrc), 0);
  rsfec.reset();
  EXPECT_EQ(registry_.LiveGenerators(&transport_a_, kMediaSsrc), 0);
  EXPECT_EQ(registry_.LiveGenerators(&transport_b_, kMediaSsrc), 1);
  EXPECT_EQ(vela_video_fec_sends_ssrc(kFecSsrc), 1) << "the other call's";
  flexfec.reset();
  EXPECT_EQ(vela_video_fec_sends_ssrc(kFecSsrc), 0);

  // A cleared call's streams get the release's FEC; the other call keeps its.
  registry_.ClearSend(&transport_a_);
  EXPECT_EQ(FromHook(&transport_a_, kMediaSsrc, &clock_), nullptr);
  EXPECT_NE(FromHook(&transport_b_, kMediaSsrc, &clock_), nullptr);
}

// RsFEC protects each stream of a sender or none of them (one RsFEC stream
// per media SSRC): a sender whose streams are not all registered, or whose
// call negotiated RsFEC without registering any, gets the release's FEC and
// says why at its first stream; a sender wholly registered gets ours on
// each stream.
TEST_F(FecRegistryTest, RsfecProtectsEverySimulcastStreamOrNone) {
  const std::vector<uint32_t> kSsrcs = {kMediaSsrc, kMediaSsrc + 1, kMediaSsrc + 2};
  struct Row {
    const char* name;
    size_t registered;  // the first n of kSsrcs
    FecCode code;
    bool negotiated;
    size_t made;
    const char* line;  // logged at the first stream (null: nothing of RsFEC)
  };
  const Row kRows[] = {
      {"all three", 3, FecCode::kRsfec, true, 3, "CreateRtpRtcpModules, rsfec enabled: 1, proctected ssrcs size:3"},
      {"two of three", 2, FecCode::kRsfec, true, 0,
       "RsFEC is enabled, but the number of ssrcs is invalid: 2. Therefore disabling RsFEC."},
      {"none, negotiated", 0, FecCode::kRsfec, true, 0,
       "RsFEC is enabled, but no RsFEC SSRC given. Therefore disabling RsFEC."},
      {"none", 0, FecCode::kRsfec, false, 0, nullptr},
      // RS FlexFEC protects each stream it names.
      {"RS FlexFEC, one of three", 1, FecCode::kRsFlexfec, false, 1, nullptr},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    registry_.ClearSend(&transport_a_);
    if (row.negotiated) registry_.SetNegotiated(&transport_a_);
    for (size_t i = 0; i < row.registered; ++i) {
      FecStreamEntry e = Entry(row.code);
      e.fec_ssrc = kFecSsrc + static_cast<uint32_t>(i);
      ASSERT_TRUE(registry_.SetSend(&transport_a_, kSsrcs[i], e));
    }
    media::testing::LogCapture log(rtc::LS_INFO);
    webrtc::RtpConfig rtp;
    rtp.ssrcs = kSsrcs;
    const std::map<uint32_t, webrtc::RtpState> suspended;
    std::vector<std::unique_ptr<webrtc::VideoFecGenerator>> made;
    for (uint32_t ssrc : kSsrcs) {
      made.emplace_back(static_cast<webrtc::VideoFecGenerator*>(
          vela_video_fec_generator(&transport_a_, ssrc, &rtp, &suspended, &clock_)));
    }
    size_t count = 0;
    for (size_t i = 0; i < made.size(); ++i) {
      if (!made[i]) continue;
      ++count;
      EXPECT_EQ(made[i]->FecSsrc(), kFecSsrc + i);
    }
    EXPECT_EQ(count, row.made);
    EXPECT_EQ(log.Count("CreateRtpRtcpModules, rsfec enabled: "), row.line ? 1u : 0u) << "told once";
    EXPECT_EQ(log.Count("RsFEC is enabled, but"), row.line && row.made == 0 ? 1u : 0u);
    if (row.line) {
      EXPECT_TRUE(log.Contains(row.line)) << row.line;
    }
    if (row.line && row.made == 0) {
      EXPECT_TRUE(log.Contains("CreateRtpRtcpModules, rsfec enabled: 0, proctected ssrcs size:0"));
    }
  }
}

TEST_F(FecRegistryTest, ControllerValuesReachLiveAndLaterGenerators) {
  ASSERT_TRUE(registry_.SetSend(&transport_a_, kMediaSsrc, Entry(FecCode::kRsfec, -1)));
  auto first = FromHook(&transport_a_, kMediaSsrc, &clock_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(SendFrame(*first, 10, 3, nullptr).empty()) << "level -1 protects nothing";
  EXPECT_TRUE(registry_.SetProtection(&transport_a_, kMediaSsrc, Level(42), Level(42)));
  EXPECT_FALSE(registry_.SetProtection(&transport_b_, kMediaSsrc, Level(42), Level(42)));
  EXPECT_FALSE(SendFrame(*first, 13, 3, nullptr).empty()) << "the live generator took the new values";
  auto later = FromHook(&transport_a_, kMediaSsrc, &clock_);
  ASSERT_TRUE(later);
  EXPECT_FALSE(SendFrame(*later, 16, 3, nullptr).empty()) << "a generator made later starts with them";
  EXPECT_TRUE(registry_.SetProtection(&transport_a_, kMediaSsrc, Level(-1), Level(-1)));
  EXPECT_TRUE(SendFrame(*first, 19, 3, nullptr).empty());
  EXPECT_TRUE(SendFrame(*later, 22, 3, nullptr).empty());
}

// The receive hook on an engine's worker thread, as a FlexFEC receive stream
// calls it there.
void* ReceiverFromHook(rtc::Thread& worker, uint32_t fec_ssrc, int payload_type, CollectingSink* sink,
                       webrtc::Clock* clock) {
  void* made = nullptr;
  worker.BlockingCall([&] { made = vela_video_fec_receiver(fec_ssrc, kMediaSsrc, payload_type, sink, clock); });
  return made;
}

TEST_F(FecRegistryTest, ReceiversOnlyForTheRegisteredStreamRebuildItsLosses) {
  ASSERT_TRUE(worker_a_->Start() && worker_b_->Start());
  for (FecCode code : {FecCode::kRsfec, FecCode::kRsFlexfec}) {
    SCOPED_TRACE(code == FecCode::kRsfec ? "RsFEC" : "RS FlexFEC");
    ASSERT_TRUE(registry_.SetSend(&transport_a_, kMediaSsrc, Entry(code)));
    ASSERT_TRUE(registry_.SetReceive(worker_a_.get(), kMediaSsrc, Entry(code)));
    CollectingSink sink;
    // Another engine or another FEC SSRC: the release's.
    EXPECT_EQ(ReceiverFromHook(*worker_b_, kFecSsrc, kPayloadType, &sink, &clock_), nullptr);
    EXPECT_EQ(ReceiverFromHook(*worker_a_, kFecSsrc + 1, kPayloadType, &sink, &clock_), nullptr);
    // The payload type a stream is made with may change with the answer.
    void* receiver = ReceiverFromHook(*worker_a_, kFecSsrc, kPayloadType + 1, &sink, &clock_);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(registry_.Receivers(worker_a_.get(), kMediaSsrc).receivers, 1);

    auto generator = FromHook(&transport_a_, kMediaSsrc, &clock_);
    ASSERT_TRUE(generator);
    // The release's FlexFEC count needs a protection factor; RsFEC has its level.
    webrtc::FecProtectionParams params{/*fec_rate=*/255, /*max_fec_frames=*/1, webrtc::kFecMaskRandom};
    generator->SetProtectionParameters(params, params);
    std::vector<webrtc::RtpPacketToSend> sent;
    auto fec = SendFrame(*generator, 65534, 4, &sent);
    ASSERT_FALSE(fec.empty());
    auto deliver = [&](const webrtc::RtpPacket& p) {
      webrtc::RtpPacketReceived r;
      ASSERT_TRUE(r.Parse(p.data(), p.size()));
      worker_a_->BlockingCall([&] { vela_video_fec_receive(receiver, &r); });
    };
    for (size_t i = 0; i < sent.size(); ++i) {
      if (i != 1) deliver(sent[i]);
    }
    // What the receive statistics hear of it.
    static std::vector<std::pair<uint32_t, uint32_t>>* heard;
    std::vector<std::pair<uint32_t, uint32_t>> recovered_calls;
    heard = &recovered_calls;
    auto* const stats_hook = vela_video_fec_recovered;
    vela_video_fec_recovered = [](uint32_t ssrc, uint32_t packets) { heard->emplace_back(ssrc, packets); };
    deliver(*fec[0]);
    vela_video_fec_recovered = stats_hook;
    EXPECT_EQ(recovered_calls, (std::vector<std::pair<uint32_t, uint32_t>>{{kMediaSsrc, 1}}));
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], Bytes(sent[1].data(), sent[1].data() + sent[1].size()));
    const FecRegistry::ReceiveCounters c = registry_.Receivers(worker_a_.get(), kMediaSsrc);
    EXPECT_EQ(c.recovered, 1);
    EXPECT_EQ(c.fec_packets, 1);
    EXPECT_EQ(c.packets, 4);
    worker_a_->BlockingCall([&] { vela_video_fec_receiver_free(receiver); });
    EXPECT_EQ(registry_.Receivers(worker_a_.get(), kMediaSsrc).receivers, 0);
  }
}


class RecordingCallback : public webrtc::VCMProtectionCallback {
 public:
  int ProtectionRequest(const webrtc::FecProtectionParams* delta, const webrtc::FecProtectionParams* key,
                        uint32_t* sent_video_bps, uint32_t* sent_nack_bps, uint32_t* sent_fec_bps) override {
    ++calls;
    last_delta = *delta;
    last_key = *key;
    *sent_video_bps = 800000;
    *sent_nack_bps = 0;
    *sent_fec_bps = 0;
    return 0;
  }
  int calls = 0;
  webrtc::FecProtectionParams last_delta{}, last_key{};
};

// Without RsFEC streams the engine's FEC controller is the release's, call
// for call, whatever the sender tells it.
TEST_F(FecRegistryTest, TheCompositeControllerIsTheReleasesWithoutOurStreams) {
  CompositeFecController composite(&clock_);
  webrtc::FecControllerDefault release(&clock_);
  RecordingCallback ours, theirs;
  composite.SetProtectionCallback(&ours);
  release.SetProtectionCallback(&theirs);
  const uint32_t ssrcs[] = {kMediaSsrc};
  ASSERT_TRUE(vela_video_fec_controller_streams && vela_video_fec_bandwidth);
  // As the sender passes it: its FecController.
  webrtc::FecController* as_sent = &composite;
  vela_video_fec_controller_streams(as_sent, &transport_a_, ssrcs, 1);
  vela_video_fec_bandwidth(as_sent, 900000);
  EXPECT_EQ(composite.rsfec_streams(), 0u);
  for (webrtc::FecController* c : {static_cast<webrtc::FecController*>(&composite),
                                   static_cast<webrtc::FecController*>(&release)}) {
    c->SetProtectionMethod(true, true);
    c->SetEncodingData(640, 360, 1, 1200);
  }
  struct Row {
    uint32_t bps;
    int fps;
    uint8_t loss;
    int64_t rtt_ms;
  } rows[] = {{1000000, 30, 0, 50}, {1000000, 30, 25, 50}, {500000, 15, 60, 200}, {300000, 30, 128, 400}};
  for (const Row& r : rows) {
    clock_.AdvanceTimeMilliseconds(1000);
    for (webrtc::FecController* c : {static_cast<webrtc::FecController*>(&composite),
                                     static_cast<webrtc::FecController*>(&release)}) {
      c->UpdateWithEncodedData(r.bps / 8 / r.fps, webrtc::VideoFrameType::kVideoFrameDelta);
    }
    EXPECT_EQ(composite.UpdateFecRates(r.bps, r.fps, r.loss, {}, r.rtt_ms),
              release.UpdateFecRates(r.bps, r.fps, r.loss, {}, r.rtt_ms));
    EXPECT_EQ(ours.calls, theirs.calls);
    EXPECT_EQ(ours.last_delta.fec_rate, theirs.last_delta.fec_rate);
    EXPECT_EQ(ours.last_delta.max_fec_frames, theirs.last_delta.max_fec_frames);
  }
  EXPECT_GT(theirs.last_delta.fec_rate, 0) << "the table reaches the release's FEC";

  // A held rate replaces the release's rates, its frame count kept, until
  // released; the release's own loss and RTT are what differ from it.
  const Row& last = rows[std::size(rows) - 1];
  for (int held : {3, 200, -1}) {
    SCOPED_TRACE(held);
    CompositeFecController::HoldReleaseFecRate(held);
    clock_.AdvanceTimeMilliseconds(1000);
    for (webrtc::FecController* c : {static_cast<webrtc::FecController*>(&composite),
                                     static_cast<webrtc::FecController*>(&release)}) {
      c->UpdateWithEncodedData(last.bps / 8 / last.fps, webrtc::VideoFrameType::kVideoFrameDelta);
      c->UpdateFecRates(last.bps, last.fps, last.loss, {}, last.rtt_ms);
    }
    ASSERT_NE(theirs.last_delta.fec_rate, 3);
    ASSERT_NE(theirs.last_delta.fec_rate, 200);
    EXPECT_EQ(ours.last_delta.fec_rate, held >= 0 ? held : theirs.last_delta.fec_rate);
    EXPECT_EQ(ours.last_key.fec_rate, held >= 0 ? held : theirs.last_key.fec_rate);
    EXPECT_EQ(ours.last_delta.max_fec_frames, theirs.last_delta.max_fec_frames);
    EXPECT_EQ(ours.last_key.max_fec_frames, theirs.last_key.max_fec_frames);
  }
}

// With an RsFEC stream among the sender's, our controller's values reach
// its live generator through the registry, rising with the loss, and the
// release's FEC is asked for nothing.
TEST_F(FecRegistryTest, TheCompositeControllerDrivesOurStreams) {
  ASSERT_TRUE(registry_.SetSend(&transport_a_, kMediaSsrc, Entry(FecCode::kRsfec, -1)));
  auto generator = FromHook(&transport_a_, kMediaSsrc, &clock_);
  ASSERT_TRUE(generator);
  std::unique_ptr<webrtc::FecController> made = CompositeFecControllerFactory().CreateFecController();
  auto* composite = dynamic_cast<CompositeFecController*>(made.get());
  ASSERT_NE(composite, nullptr);
  RecordingCallback callback;
  composite->SetProtectionCallback(&callback);
  composite->SetProtectionMethod(true, false);
  composite->SetEncodingData(640, 360, 1, 1200);
  // A controller that is not ours is left alone.
  webrtc::FecControllerDefault release(&clock_);
  const uint32_t ssrcs[] = {kMediaSsrc, kMediaSsrc + 1};
  webrtc::FecController* theirs = &release;
  vela_video_fec_controller_streams(theirs, &transport_a_, ssrcs, 2);
  vela_video_fec_bandwidth(theirs, 1);
  vela_video_fec_controller_streams(made.get(), &transport_a_, ssrcs, 2);
  EXPECT_EQ(composite->rsfec_streams(), 1u) << "the second SSRC is not ours";
  vela_video_fec_bandwidth(made.get(), 2000000);

  uint16_t seq = 100;
  auto fec_of_frame = [&] {
    const size_t n = SendFrame(*generator, seq, 10, nullptr).size();
    seq += 10;
    return n;
  };
  EXPECT_EQ(fec_of_frame(), 0u) << "the entry's level -1 until the controller speaks";
  size_t last_fec = 0;
  uint32_t last_media = 2000000;
  for (uint8_t loss : {13, 26, 77}) {
    SCOPED_TRACE(int{loss});
    clock_.AdvanceTimeMilliseconds(1000);
    const uint32_t media = composite->UpdateFecRates(2000000, 30, loss, {}, 100);
    EXPECT_GT(media, 0u);
    EXPECT_LT(media, last_media) << "more of the rate goes to FEC";
    EXPECT_EQ(callback.last_delta.fec_rate, 0) << "the release's FEC is asked for nothing";
    const size_t fec = fec_of_frame();
    EXPECT_GT(fec, last_fec);
    last_fec = fec;
    last_media = media;
  }
  EXPECT_GT(callback.calls, 0);
}

// Each simulcast layer's RsFEC stream has a controller of its own, on the
// share of the sender's rate a simulcast allocation gives its layer (the
// lowest first to its minimum, then each up to its maximum) and within its
// layer's range: the layers get values of their own (more packets a frame
// for the larger), a layer the rate does not reach is left unprotected while
// the ones below it are protected, and the encoder gets the sum of the
// layers' media rates, at most the sender's rate.
TEST_F(FecRegistryTest, EachLayersRsfecStreamHasItsOwnControllerAndRange) {
  struct LayerRow {
    uint32_t min_bps, max_bps;
  };
  struct Row {
    const char* name;
    uint32_t rate_bps;
    std::vector<LayerRow> layers;
    std::vector<bool> protected_layers;
  };
  const Row kRows[] = {
      {"three layers, all protected", 2500000, {{30000, 200000}, {150000, 500000}, {500000, 1500000}}, {true, true, true}},
      // 400 kbps: the lower layer's 300, the upper layer's minimum not
      // reached.
      {"the upper layer not reached", 400000, {{150000, 300000}, {200000, 1200000}}, {true, false}},
      // A rate under the lowest minimum: the lowest layer asks for its
      // minimum, and the encoder still gets no more than the rate.
      {"under the lowest minimum", 100000, {{150000, 300000}, {150000, 1200000}}, {false, false}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    registry_.ClearSend(&transport_a_);
    std::vector<uint32_t> ssrcs;
    std::vector<std::unique_ptr<webrtc::VideoFecGenerator>> generators;
    webrtc::RtpConfig rtp;
    for (size_t i = 0; i < row.layers.size(); ++i) rtp.ssrcs.push_back(kMediaSsrc + static_cast<uint32_t>(i));
    for (size_t i = 0; i < row.layers.size(); ++i) {
      FecStreamEntry e = Entry(FecCode::kRsfec, -1);
      e.fec_ssrc = kFecSsrc + static_cast<uint32_t>(i);
      e.min_bitrate_bps = row.layers[i].min_bps;
      e.max_bitrate_bps = row.layers[i].max_bps;
      ASSERT_TRUE(registry_.SetSend(&transport_a_, rtp.ssrcs[i], e));
    }
    const std::map<uint32_t, webrtc::RtpState> suspended;
    for (uint32_t ssrc : rtp.ssrcs) {
      generators.emplace_back(static_cast<webrtc::VideoFecGenerator*>(
          vela_video_fec_generator(&transport_a_, ssrc, &rtp, &suspended, &clock_)));
      ASSERT_TRUE(generators.back());
    }
    std::unique_ptr<webrtc::FecController> made = CompositeFecControllerFactory().CreateFecController();
    auto* composite = dynamic_cast<CompositeFecController*>(made.get());
    ASSERT_NE(composite, nullptr);
    RecordingCallback callback;
    composite->SetProtectionCallback(&callback);
    composite->SetProtectionMethod(true, true);
    composite->SetEncodingData(1280, 720, 1, 1200);
    vela_video_fec_controller_streams(made.get(), &transport_a_, rtp.ssrcs.data(), static_cast<int>(rtp.ssrcs.size()));
    ASSERT_EQ(composite->rsfec_streams(), row.layers.size());
    vela_video_fec_bandwidth(made.get(), row.rate_bps);
    uint32_t media = 0;
    for (int second = 0; second < 3; ++second) {
      clock_.AdvanceTimeMilliseconds(1000);
      media = composite->UpdateFecRates(row.rate_bps, 30, 51, {}, 200);  // 20 % loss, 200 ms
    }
    EXPECT_LE(media, row.rate_bps) << "the sender refuses more than its rate";
    uint32_t least = 0;
    for (const LayerRow& l : row.layers) least += std::max<uint32_t>(l.min_bps, 30000);
    EXPECT_GE(media, std::min(least, row.rate_bps) / 2);
    std::vector<RsfecProtectionParams> values;
    for (size_t i = 0; i < row.layers.size(); ++i) {
      FecStreamEntry e;
      ASSERT_TRUE(registry_.SendEntry(&transport_a_, rtp.ssrcs[i], &e));
      values.push_back(e.delta);
      EXPECT_EQ(e.delta.fec_level >= 0, row.protected_layers[i]) << "layer " << i << " level " << e.delta.fec_level;
    }
    // The protected layers' groups follow their own frame sizes: a larger
    // layer splits its frames into no fewer packets, the largest into more
    // than the smallest.
    std::vector<int> splits;
    for (size_t i = 0; i < values.size(); ++i) {
      if (row.protected_layers[i]) splits.push_back(values[i].target_split_num);
    }
    for (size_t i = 1; i < splits.size(); ++i) EXPECT_LE(splits[i - 1], splits[i]) << "protected layer " << i;
    if (splits.size() >= 2) {
      EXPECT_LT(splits.front(), splits.back());
    }
  }
}

}  // namespace
}  // namespace vela::fec::registry_cases
