#include "media_engine/bbr/amvx_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/call/transport.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/task_queue/task_queue_base.h"
#include "api/units/time_delta.h"
#include "media_engine/bbr/amvx_test_data.h"
#include "modules/rtp_rtcp/source/rtcp_packet/app.h"
#include "modules/rtp_rtcp/source/rtcp_packet/compound_packet.h"
#include "modules/rtp_rtcp/source/rtcp_packet/receiver_report.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl2.h"
#include "rtc_base/event.h"
#include "rtc_base/synchronization/mutex.h"
#include "modules/rtp_rtcp/source/rtcp_packet/common_header.h"
#include "media_engine/hooks/engine_hooks.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "testing/common/log_lines.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {
namespace amvx_test {
namespace {

constexpr uint32_t kOurSsrc = 0x1111;
constexpr uint32_t kServerSsrc = 0x5eed;
constexpr uint32_t kOtherName = 0x61626364;  // "abcd"

// What a stream's observers heard.
struct Heard {
  std::vector<std::map<uint32_t, uint64_t>> requested;
  std::vector<std::map<uint32_t, uint64_t>> announced;
  std::vector<std::pair<uint32_t, std::vector<AmvxEntry>>> lists;
  std::vector<std::vector<std::string>> texts;  // ssrc1, ssrc2 as text, text1, text2
  bool nothing() const { return requested.empty() && announced.empty() && lists.empty() && texts.empty(); }
};

void Listen(AmvxStream& stream, Heard& heard) {
  stream.SetRequestedBitratesObserver([&](const std::map<uint32_t, uint64_t>& b) { heard.requested.push_back(b); });
  stream.SetAnnouncedBitratesObserver([&](const std::map<uint32_t, uint64_t>& b) { heard.announced.push_back(b); });
  stream.SetListObserver([&](uint32_t ssrc, const std::vector<AmvxEntry>& e) { heard.lists.push_back({ssrc, e}); });
  stream.SetTextObserver([&](uint32_t s1, uint32_t s2, const std::string& t1, const std::string& t2) {
    heard.texts.push_back({std::to_string(s1), std::to_string(s2), t1, t2});
  });
}

std::shared_ptr<MvxConfig> ConfigWithVersion(int32_t lowest_valid_version) {
  auto config = std::make_shared<MvxConfig>();
  config->simulcast_config_.lowest_valid_version = lowest_valid_version;
  return config;
}

Bytes TextBlock(uint32_t s1, uint32_t s2, const std::string& t1, const std::string& t2) {
  AmvxContent c;
  c.text_ssrc1 = s1;
  c.text_ssrc2 = s2;
  c.text1 = t1;
  c.text2 = t2;
  return BuildAmvxBlock(c, 6);
}

// Requested bitrates for two SSRCs (the second twice: the last wins),
// announced bitrates, list A with one entry, a text pair: all the
// observers' material in one packet.
Bytes FullPacket() {
  Data d;
  d.Block(2, Tmmb(0xa1, Word(1000, 3))).Block(2, Tmmb(0xa2, Word(7, 0))).Block(2, Tmmb(0xa2, Word(9, 1)));
  d.Block(3, Tmmb(0xa4, Word(3, 2)));
  d.Block(4, Cat({Be32(0xb0), Entry(0xb1, 1, 2, Word(500, 2))}));
  const Bytes texts = TextBlock(0xc1, 0xc2, "on", "ab");
  return Cat({d.bytes(), texts});
}

// Each APP packet a stream may get, and what it makes of it.
TEST(AmvxStreamTest, TakesAmvxAndSubtype2PacketsAndSkipsTheRest) {
  const Bytes full = FullPacket();
  Data list_b;
  list_b.Block(5, Cat({Be32(0xd0), Entry(0xd1, 3, 4, Word(100, 0))}));
  Data bad_length;  // a valid requested item, then one with L 12
  bad_length.Block(2, Tmmb(0xa1, Word(1, 0))).Block(2, Cat({Tmmb(0xa3, Word(1, 0)), Be32(0)}));
  Data overflow;
  overflow.Block(2, Tmmb(0xa1, Word(0x1ffff, 63)));
  const Bytes word = Be32(0xfeedf00d);
  struct Case {
    const char* name;
    uint8_t subtype;
    uint32_t name_field;
    Bytes data;
    int32_t version;
    AmvxAppResult result;
    bool heard_something;
    bool list_heard;
    std::optional<uint32_t> subtype2;
  };
  const int32_t kDefault = SimulcastConfig().lowest_valid_version;
  const Case cases[] = {
      {"subtype 1, server version 10", 1, kAmvxAppName, full, 10, AmvxAppResult::kUsed, true, true, {}},
      {"subtype 1, version 11 keeps list A out", 1, kAmvxAppName, full, 11, AmvxAppResult::kUsed, true, false, {}},
      {"default version keeps list A out", 1, kAmvxAppName, full, kDefault, AmvxAppResult::kUsed, true, false, {}},
      {"name AMVX, subtype 0", 0, kAmvxAsciiAppName, full, 10, AmvxAppResult::kUsed, true, true, {}},
      {"name 0x83777766, subtype 7", 7, kAmvxAppName, full, 10, AmvxAppResult::kUsed, true, true, {}},
      {"subtype 1 under another name", 1, kOtherName, full, 10, AmvxAppResult::kUsed, true, true, {}},
      {"list B only: used, heard by none", 1, kAmvxAppName, list_b.bytes(), 10, AmvxAppResult::kUsed, false, false, {}},
      {"type 2 with L 12", 1, kAmvxAppName, bad_length.bytes(), 10, AmvxAppResult::kSkipped, false, false, {}},
      {"0x1ffff * 2^63", 1, kAmvxAppName, overflow.bytes(), 10, AmvxAppResult::kSkipped, false, false, {}},
      {"subtype 1 under another name, bad", 1, kOtherName, Bytes{1, 2, 3}, 10, AmvxAppResult::kSkipped, false, false,
       {}},
      {"AMVX without data", 1, kAmvxAppName, {}, 10, AmvxAppResult::kSkipped, false, false, {}},
      {"subtype 2 without data", 2, kOtherName, {}, 10, AmvxAppResult::kSkipped, false, false, {}},
      {"subtype 2, 3 data bytes", 2, kOtherName, Bytes{1, 2, 3}, 10, AmvxAppResult::kSkipped, false, false, {}},
      {"AELR, 1 data byte", 0, kAelrAppName, Bytes{1}, 10, AmvxAppResult::kSkipped, false, false, {}},
      {"subtype 2, its word", 2, kOtherName, word, 10, AmvxAppResult::kUsed, false, false, 0xfeedf00d},
      {"AELR, its word", 0, kAelrAppName, word, 10, AmvxAppResult::kUsed, false, false, 0xfeedf00d},
      {"another APP packet", 0, kOtherName, word, 10, AmvxAppResult::kSkipped, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmvxStream stream(nullptr, kOurSsrc, ConfigWithVersion(c.version));
    Heard heard;
    Listen(stream, heard);
    EXPECT_EQ(stream.OnApp(c.subtype, c.name_field, c.data.data(), c.data.size()), c.result);
    EXPECT_EQ(stream.skipped(), c.result == AmvxAppResult::kSkipped ? 1 : 0);
    EXPECT_EQ(stream.used(), c.result == AmvxAppResult::kUsed ? 1 : 0);
    EXPECT_EQ(stream.subtype2_value(), c.subtype2);
    EXPECT_EQ(!heard.nothing(), c.heard_something);
    if (!c.heard_something) continue;
    const std::map<uint32_t, uint64_t> requested = {{0xa1, 8000}, {0xa2, 18}};
    ASSERT_EQ(heard.requested.size(), 1u);
    EXPECT_EQ(heard.requested[0], requested);
    ASSERT_EQ(heard.announced.size(), 1u);
    EXPECT_EQ(heard.announced[0], (std::map<uint32_t, uint64_t>{{0xa4, 12}}));
    ASSERT_EQ(heard.texts.size(), 1u);
    EXPECT_EQ(heard.texts[0], (std::vector<std::string>{std::to_string(0xc1), std::to_string(0xc2), "on", "ab"}));
    ASSERT_EQ(heard.lists.size(), c.list_heard ? 1u : 0u);
    if (c.list_heard) {
      EXPECT_EQ(heard.lists[0].first, 0xb0u);
      EXPECT_EQ(heard.lists[0].second, (std::vector<AmvxEntry>{{0xb1, 1, 2, 2000}}));
    }
  }
}

TEST(AmvxStreamTest, StreamsAreFoundByCallAndSsrcWhileHeld) {
  int call_a = 0, call_b = 0;
  std::shared_ptr<AmvxStream> a = AmvxStreams::Get(&call_a, kOurSsrc);
  EXPECT_EQ(AmvxStreams::Get(&call_a, kOurSsrc), a);
  EXPECT_EQ(AmvxStreams::Find(&call_a, kOurSsrc), a);
  EXPECT_EQ(AmvxStreams::Find(&call_b, kOurSsrc), nullptr);
  EXPECT_EQ(AmvxStreams::Find(&call_a, kOurSsrc + 1), nullptr);
  std::shared_ptr<AmvxStream> b = AmvxStreams::Get(&call_b, kOurSsrc);
  EXPECT_NE(b, a);
  a.reset();
  EXPECT_EQ(AmvxStreams::Find(&call_a, kOurSsrc), nullptr);
  EXPECT_EQ(AmvxStreams::Find(&call_b, kOurSsrc), b);
}

// A call's transport feedback observer: only its address matters.
class CallKey : public webrtc::TransportFeedbackObserver {
 public:
  void OnAddPacket(const webrtc::RtpPacketSendInfo&) override {}
  void OnTransportFeedback(const webrtc::rtcp::TransportFeedback&) override {}
};

// Where a module's own RTCP goes: kept.
class Wire : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    webrtc::MutexLock lock(&mutex_);
    sent_.emplace_back(packet, packet + length);
    return true;
  }
  std::vector<Bytes> sent() {
    webrtc::MutexLock lock(&mutex_);
    return sent_;
  }

 private:
  webrtc::Mutex mutex_;
  std::vector<Bytes> sent_;
};

// The release's RTP/RTCP module of one sending SSRC in a call, on its own
// task queue, fed RTCP as the call feeds it.
class Module {
 public:
  Module(webrtc::TaskQueueFactory& queues, webrtc::TransportFeedbackObserver* call, uint32_t ssrc)
      : queue_(queues.CreateTaskQueue("amvx module", webrtc::TaskQueueFactory::Priority::NORMAL)) {
    Run([&] {
      webrtc::RtpRtcpInterface::Configuration config;
      config.clock = webrtc::Clock::GetRealTimeClock();
      config.receiver_only = true;
      config.local_media_ssrc = ssrc;
      config.transport_feedback_callback = call;
      config.outgoing_transport = &wire_;
      module_ = webrtc::ModuleRtpRtcpImpl2::Create(config);
      module_->SetRTCPStatus(webrtc::RtcpMode::kCompound);
    });
  }
  ~Module() {
    Run([&] { module_.reset(); });
  }
  void Deliver(const rtc::Buffer& rtcp) { Deliver(Bytes(rtcp.data(), rtcp.data() + rtcp.size())); }
  void Deliver(const Bytes& rtcp) {
    Run([&] { module_->IncomingRtcpPacket(rtcp.data(), rtcp.size()); });
  }
  webrtc::ModuleRtpRtcpImpl2* get() { return module_.get(); }
  Wire& wire() { return wire_; }

 private:
  void Run(std::function<void()> f) {
    rtc::Event done;
    queue_->PostTask([&] {
      f();
      done.Set();
    });
    ASSERT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(5)));
  }
  Wire wire_;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue_;
  std::unique_ptr<webrtc::ModuleRtpRtcpImpl2> module_;
};

// A compound packet from the server: a receiver report, then an APP.
rtc::Buffer ServerRtcp(uint8_t subtype, uint32_t name, const Bytes& data) {
  auto rr = std::make_unique<webrtc::rtcp::ReceiverReport>();
  rr->SetSenderSsrc(kServerSsrc);
  auto app = std::make_unique<webrtc::rtcp::App>();
  app->SetSenderSsrc(kServerSsrc);
  app->SetSubType(subtype);
  app->SetName(name);
  if (!data.empty()) app->SetData(data.data(), data.size());
  webrtc::rtcp::CompoundPacket compound;
  compound.Append(std::move(rr));
  compound.Append(std::move(app));
  return compound.Build();
}

// Through the release's RTCP receiver (patch 0059): a stream hears the APP
// packets its own module receives, and no other module's.
TEST(AmvxStreamTest, RtcpReceiverHandsAppPacketsToTheStreamOfItsCallAndSsrc) {
  std::unique_ptr<webrtc::TaskQueueFactory> queues = webrtc::CreateDefaultTaskQueueFactory();
  CallKey call, other_call;
  std::shared_ptr<AmvxStream> stream = AmvxStreams::Get(&call, kOurSsrc, ConfigWithVersion(10));
  Heard heard;
  Listen(*stream, heard);
  Module ours(*queues, &call, kOurSsrc);
  Module same_ssrc_other_call(*queues, &other_call, kOurSsrc);
  Module other_ssrc_same_call(*queues, &call, kOurSsrc + 1);
  Module receive_only(*queues, nullptr, kOurSsrc);

  const rtc::Buffer full = ServerRtcp(1, kAmvxAppName, FullPacket());
  for (Module* m : {&same_ssrc_other_call, &other_ssrc_same_call, &receive_only}) m->Deliver(full);
  EXPECT_TRUE(heard.nothing());

  ours.Deliver(full);
  ASSERT_EQ(heard.requested.size(), 1u);
  EXPECT_EQ(heard.requested[0], (std::map<uint32_t, uint64_t>{{0xa1, 8000}, {0xa2, 18}}));
  ASSERT_EQ(heard.lists.size(), 1u);
  EXPECT_EQ(heard.lists[0].second, (std::vector<AmvxEntry>{{0xb1, 1, 2, 2000}}));
  ASSERT_EQ(heard.texts.size(), 1u);
  EXPECT_EQ(heard.texts[0][2], "on");
  EXPECT_EQ(stream->skipped(), 0);

  // A crafted subtype-2 APP without data, and another APP packet.
  ours.Deliver(ServerRtcp(2, kOtherName, {}));
  EXPECT_EQ(stream->skipped(), 1);
  EXPECT_EQ(stream->subtype2_value(), std::nullopt);
  ours.Deliver(ServerRtcp(0, kOtherName, Be32(7)));
  EXPECT_EQ(stream->skipped(), 2);
  ours.Deliver(ServerRtcp(2, kOtherName, Be32(0xfeedf00d)));
  EXPECT_EQ(stream->subtype2_value(), 0xfeedf00du);
  EXPECT_EQ(stream->skipped(), 2);
  EXPECT_EQ(heard.requested.size(), 1u);
}

// A call key that is also the call's bandwidth observer, as the send
// transport controller is: the estimates it was handed.
class BandwidthCall : public webrtc::TransportFeedbackObserver, public webrtc::RtcpBandwidthObserver {
 public:
  void OnAddPacket(const webrtc::RtpPacketSendInfo&) override {}
  void OnTransportFeedback(const webrtc::rtcp::TransportFeedback&) override {}
  void OnReceivedEstimatedBitrate(uint32_t bitrate) override {
    webrtc::MutexLock lock(&mutex_);
    estimates_.push_back(bitrate);
  }
  void OnReceivedRtcpReceiverReport(const webrtc::ReportBlockList&, int64_t, int64_t) override {}
  std::vector<uint32_t> estimates() {
    webrtc::MutexLock lock(&mutex_);
    return estimates_;
  }

 private:
  webrtc::Mutex mutex_;
  std::vector<uint32_t> estimates_;
};

// A SEMB is logged with its bitrate by the module of any SSRC of the call,
// with or without a stream, and reaches no controller; the rest of the
// packet still reaches the stream of the module's SSRC.
TEST(AmvxStreamTest, SembIsLoggedAndReachesNoController) {
  // What the engine factories do before they make a call.
  AmvxStreams::InstallHooks();
  std::unique_ptr<webrtc::TaskQueueFactory> queues = webrtc::CreateDefaultTaskQueueFactory();
  const Bytes bad_tail = Cat({Data().Block(1, Semb(1, 1000, 3, {kOurSsrc})).bytes(),
                              Data().Block(2, Cat({Tmmb(0xa3, Word(1, 0)), Be32(0)})).bytes()});
  struct Case {
    const char* name;
    Bytes data;
    const char* line;  // null: no SEMB line
  };
  const Case cases[] = {
      {"8000 bit/s", Data().Block(1, Semb(1, 1000, 3, {kOurSsrc})).bytes(), "Incoming SEMB: 8000"},
      {"no SSRC listed", Data().Block(1, Semb(0, 0x3ffff, 2, {})).bytes(), "Incoming SEMB: 1048572"},
      {"0", Data().Block(1, Semb(1, 0, 0, {kOurSsrc})).bytes(), "Incoming SEMB: 0"},
      {"above 32 bits", Data().Block(1, Semb(1, 0x3ffff, 40, {kOurSsrc})).bytes(), "Incoming SEMB: 288229276640083968"},
      {"beside a bad block: none", bad_tail, nullptr},
      {"overflow: none", Data().Block(1, Semb(1, 0x3ffff, 63, {kOurSsrc})).bytes(), nullptr},
      {"no SEMB: none", Data().Block(2, Tmmb(kOurSsrc, Word(1, 0))).bytes(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::testing::LineRecorder lines;
    BandwidthCall call;
    Module module(*queues, &call, kOurSsrc);
    module.Deliver(ServerRtcp(1, kAmvxAppName, c.data));
    EXPECT_EQ(lines.Count("Incoming SEMB: "), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(lines.Count(c.line), 1u);
    }
    EXPECT_TRUE(call.estimates().empty());
  }

  // With a stream, the module's stream hears the rest of the packet and
  // each kind of block is logged; a call key that is no bandwidth observer
  // gives the stream its blocks alike.
  vela::testing::LineRecorder lines;
  BandwidthCall call;
  CallKey plain;
  std::shared_ptr<AmvxStream> stream = AmvxStreams::Get(&call, kOurSsrc, ConfigWithVersion(10));
  std::shared_ptr<AmvxStream> plain_stream = AmvxStreams::Get(&plain, kOurSsrc, ConfigWithVersion(10));
  Heard heard, plain_heard;
  Listen(*stream, heard);
  Listen(*plain_stream, plain_heard);
  Module ours(*queues, &call, kOurSsrc);
  Module other_ssrc(*queues, &call, kOurSsrc + 1);
  Module plain_module(*queues, &plain, kOurSsrc);
  const Bytes packet = Cat({Data().Block(1, Semb(2, 625, 4, {kOurSsrc, kOurSsrc + 1})).bytes(), FullPacket()});
  for (Module* m : {&ours, &other_ssrc, &plain_module}) m->Deliver(ServerRtcp(1, kAmvxAppName, packet));
  EXPECT_TRUE(call.estimates().empty());
  ASSERT_EQ(heard.announced.size(), 1u);
  EXPECT_EQ(heard.announced[0], (std::map<uint32_t, uint64_t>{{0xa4, 12}}));
  EXPECT_EQ(heard.requested.size(), 1u);
  EXPECT_EQ(plain_heard.requested.size(), 1u);
  EXPECT_EQ(stream->used(), 1);
  EXPECT_EQ(lines.Count("Incoming SEMB: 10000"), 3u);
  EXPECT_EQ(lines.Count("Incoming ATMMBR"), 2u);
  EXPECT_EQ(lines.Count("Incoming ATMMBN"), 2u);
}

// One APP packet a module sent: subtype, name, sender SSRC and data.
struct SentApp {
  uint8_t subtype = 0;
  uint32_t name = 0;
  uint32_t sender_ssrc = 0;
  Bytes data;
};
std::optional<SentApp> ReadApp(const Bytes& rtcp) {
  webrtc::rtcp::CommonHeader header;
  if (!header.Parse(rtcp.data(), rtcp.size()) || header.type() != webrtc::rtcp::App::kPacketType) return std::nullopt;
  // One packet of its own, nothing around it.
  if (header.packet_size() != rtcp.size()) return std::nullopt;
  webrtc::rtcp::App app;
  if (!app.Parse(header)) return std::nullopt;
  return SentApp{app.sub_type(), app.name(), app.sender_ssrc(), Bytes(app.data(), app.data() + app.data_size())};
}

// A send request goes out through the module the video sender registered
// under the stream's call and SSRC (patch 0060), one block per request, and
// the module of the other side's call hears what the request carried.
TEST(AmvxStreamTest, RequestsGoOutThroughTheModuleOfTheirCallAndSsrc) {
  std::unique_ptr<webrtc::TaskQueueFactory> queues = webrtc::CreateDefaultTaskQueueFactory();
  CallKey call, other_call, far_call;
  std::shared_ptr<AmvxStream> stream = AmvxStreams::Get(&call, kOurSsrc);
  Module ours(*queues, &call, kOurSsrc);
  Module other(*queues, &other_call, kOurSsrc);
  std::shared_ptr<AmvxStream> far = AmvxStreams::Get(&far_call, kServerSsrc);
  Heard heard;
  Listen(*far, heard);
  Module far_module(*queues, &far_call, kServerSsrc);

  AmvxContent texts;
  texts.text_ssrc1 = 0xc1;
  texts.text_ssrc2 = 0xc2;
  texts.text1 = "on";
  texts.text2 = "ab";
  // Before the sender registered its module: merged, not sent.
  EXPECT_EQ(stream->SendRequest(texts), AmvxSendResult::kNoModule);
  ASSERT_NE(vela_rtp_send_module, nullptr);
  vela_rtp_send_module(&other_call, kOurSsrc, other.get(), 1);
  vela_rtp_send_module(&call, kOurSsrc, ours.get(), 1);

  AmvxContent list_b;
  list_b.list_b_ssrc = 0xd0;
  list_b.list_b = {{0xd1, 3, 4, 131072}};
  list_b.text1 = "ignored";  // a request with list B sends list B only
  AmvxContent bitrates_only;
  bitrates_only.requested_bitrates = {{0xa1, 8000}};
  EXPECT_EQ(stream->SendRequest(list_b), AmvxSendResult::kSent);
  EXPECT_EQ(stream->SendRequest(bitrates_only), AmvxSendResult::kNothingToSend);
  texts.text2 = "xyz";
  EXPECT_EQ(stream->SendRequest(texts), AmvxSendResult::kSent);

  const std::vector<Bytes> sent = ours.wire().sent();
  EXPECT_TRUE(other.wire().sent().empty());
  ASSERT_EQ(sent.size(), 2u);
  std::vector<SentApp> apps;
  for (const Bytes& packet : sent) {
    std::optional<SentApp> app = ReadApp(packet);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->subtype, kAmvxAppSubtype);
    EXPECT_EQ(app->name, kAmvxAppName);
    EXPECT_EQ(app->sender_ssrc, kOurSsrc);
    apps.push_back(*app);
  }
  // List B as stored; then the texts of the last request.
  EXPECT_EQ(apps[0].data, Cat({Data().U16(5).U16(16).bytes(), Be32(0xd0), Entry(0xd1, 3, 4, Word(65536, 1))}));
  EXPECT_EQ(apps[1].data, TextBlock(0xc1, 0xc2, "on", "xyz"));
  EXPECT_EQ(stream->stored().requested_bitrates, bitrates_only.requested_bitrates);

  // The far side: list B is used and heard by none, the texts reach the
  // text observer.
  for (const Bytes& packet : sent) far_module.Deliver(packet);
  EXPECT_EQ(far->skipped(), 0);
  EXPECT_TRUE(heard.requested.empty());
  EXPECT_TRUE(heard.lists.empty());
  ASSERT_EQ(heard.texts.size(), 1u);
  EXPECT_EQ(heard.texts[0], (std::vector<std::string>{std::to_string(0xc1), std::to_string(0xc2), "on", "xyz"}));

  // A stale sender's goodbye leaves its successor's module in place; the
  // successor's own removes it.
  Module successor(*queues, &call, kOurSsrc);
  vela_rtp_send_module(&call, kOurSsrc, successor.get(), 1);
  vela_rtp_send_module(&call, kOurSsrc, ours.get(), 0);
  EXPECT_EQ(stream->SendRequest(texts), AmvxSendResult::kSent);
  EXPECT_EQ(successor.wire().sent().size(), 1u);

  // A server's packet (requested bitrates) through the same module; what the
  // release's APP cannot carry is refused.
  const Bytes requested = Data().Block(2, Tmmb(0xa1, Word(1000, 3))).bytes();
  EXPECT_TRUE(AmvxStreams::SendApp(&call, kOurSsrc, 1, kAmvxAppName, requested.data(), requested.size()));
  EXPECT_FALSE(AmvxStreams::SendApp(&call, kOurSsrc, 1, kAmvxAppName, requested.data(), 3));
  EXPECT_FALSE(AmvxStreams::SendApp(&call, kOurSsrc, 32, kAmvxAppName, requested.data(), requested.size()));
  EXPECT_FALSE(AmvxStreams::SendApp(&other_call, kOurSsrc + 1, 1, kAmvxAppName, requested.data(), requested.size()));
  ASSERT_EQ(successor.wire().sent().size(), 2u);
  far_module.Deliver(successor.wire().sent()[1]);
  ASSERT_EQ(heard.requested.size(), 1u);
  EXPECT_EQ(heard.requested[0], (std::map<uint32_t, uint64_t>{{0xa1, 8000}}));

  vela_rtp_send_module(&call, kOurSsrc, successor.get(), 0);
  vela_rtp_send_module(&other_call, kOurSsrc, other.get(), 0);
  EXPECT_EQ(stream->SendRequest(texts), AmvxSendResult::kNoModule);
  EXPECT_EQ(ours.wire().sent().size(), 2u);
}

}  // namespace
}  // namespace amvx_test
}  // namespace vela::media
