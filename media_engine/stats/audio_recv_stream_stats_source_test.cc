/*
 * Drives the source through a real registry with a hand-set clock and checks the events, items and
 * query answers that come out. Each source test builds a Rig, which creates the config, registers
 * the source and records reported items; packets go in through Packet, and results come back
 * through Stats, Extras or direct queries. Reading is destructive: a collection ends the period
 * and Extras empties the recorder, so the order of reads within a test matters.
 * RecvLossRateCounter is also tested alone, without a registry.
 */
#include "media_engine/stats/audio_recv_stream_stats_source.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <limits>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace audio_recv_stream_test {
namespace {

// The decimal form of the SSRC that Header sets; reported items carry it as "index".
constexpr char kId[] = "4242";

// A negative `level` means the packet has no level extension. The 127 set in that case is not what
// the source uses: it goes by has_audio_level and takes 0.
AudioRecvPacketHeader Header(uint16_t seq, uint32_t ts, int level = -1, bool voice = false, uint8_t csrcs = 0) {
  AudioRecvPacketHeader h;
  h.sequence_number = seq;
  h.timestamp = ts;
  h.ssrc = 4242;
  h.csrc_count = csrcs;
  h.has_audio_level = level >= 0;
  h.audio_level = level >= 0 ? static_cast<uint8_t>(level) : 127;
  h.voice_activity = voice;
  return h;
}

// Returns a fixed value that differs from -1, the figure reported when no channel is attached.
class FixedDelayChannel : public AudioRecvStatsChannel {
 public:
  int32_t GetDelayEstimate() override { return 87; }
};

// The clock lambda captures `this`, so a Rig must stay where it was built and not be copied or
// moved. `source` is declared last and so destroyed first, while the registry and recorder it
// reports to still exist.
struct Rig {
  explicit Rig(const std::string& config_text = "") : config(CreateNewMvxConfig()) {
    // Must come before the source is created, since the source copies its settings in the
    // constructor.
    if (!config_text.empty()) config->UpdateConfig(config_text);
    registry.SetEventObserver(&items);
    source = std::make_unique<AudioRecvStreamStatsSource>(&registry, config, [this] { return now; });
    source->RegisterStatsSource(kId);
  }
  ~Rig() {
    source->DeregisterStatsSource();
    // The recorder is a member too and is destroyed before the registry, so the registry must let
    // go of it here.
    registry.SetEventObserver(nullptr);
  }
  void Packet(const AudioRecvPacketHeader& h, uint32_t length = 100, bool rtx = false, int32_t rate = 48000) {
    source->OnReceivedPacket(h, length, rtx, false, rate);
  }
  std::vector<StatsEvent> Collect() { return CollectEvents(registry, AudioRecvStreamStatsSource::kModule, kId); }
  // Each call collects and thereby resets the period, so a test that checks several attributes
  // keeps the returned value instead of calling again.
  Json::Value Stats() {
    for (StatsEvent& e : Collect()) {
      if (e.event == "stats") return e.attributes;
    }
    // Marks the test as failed but goes on; the null value returned lets the caller's checks run.
    ADD_FAILURE() << "no stats event";
    return Json::Value();
  }
  // Takes out everything recorded so far and keeps just the items with `code`. Items with other
  // codes are gone afterwards, so a test that needs two codes from one stretch cannot get them by
  // two calls.
  std::vector<Json::Value> Extras(int32_t code) {
    std::vector<Json::Value> out;
    for (const StatsItem& item : items.Take()) {
      if (item.code != code) continue;
      Json::Value v;
      EXPECT_TRUE(Json::Reader().parse(item.extra, v)) << item.extra;
      out.push_back(v);
    }
    return out;
  }

  // Starts above zero because the source reads a last arrival of 0 as "no packet yet".
  int64_t now = 50000;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  StatsItemRecorder items;
  std::unique_ptr<AudioRecvStreamStatsSource> source;
};

TEST(RecvLossRateCounterTest, RatesFromSequenceNumbers) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, bool>> packets;  // (sequence number, retransmitted)
    bool zero_when_idle;
    float rate;
  };
  // Across the wrap the base is 65533 and the top 1, so 4 are expected and 4 received. With
  // duplicates the base is 9 and the top 11: 4 received of 2 expected gives 1 - 2 = -1. The late
  // packet 11 counts as received while 13 stays the top, so 3 of 4 arrived.
  const Case cases[] = {
      {"base is the first number minus one", {{1, false}, {2, false}, {4, false}, {5, false}}, false, 0.2f},
      {"no loss across the wrap", {{65534, false}, {65535, false}, {0, false}, {1, false}}, false, 0.0f},
      {"retransmission is not received", {{10, false}, {11, true}, {12, false}}, false, 1.0f - 2.0f / 3},
      {"late older packet does not move the top", {{10, false}, {13, false}, {11, false}}, false, 1.0f - 3.0f / 4},
      {"duplicates give a negative rate", {{10, false}, {10, false}, {11, false}, {11, false}}, false, -1.0f},
      {"no packet reads as total loss", {}, false, 1.0f},
      {"no packet reads as none with the switch", {}, true, 0.0f},
      {"only retransmissions read as idle", {{7, true}, {8, true}}, false, 1.0f},
  };
  for (const Case& c : cases) {
    // A fresh counter per case, as the first packet alone fixes the base.
    RecvLossRateCounter counter(c.zero_when_idle);
    for (const auto& [seq, rtx] : c.packets) counter.Update(seq, rtx);
    EXPECT_FLOAT_EQ(counter.TakeLossRate(), c.rate) << c.name;
  }
}

TEST(RecvLossRateCounterTest, EachReadStartsFromTheLastTop) {
  RecvLossRateCounter counter;
  // The top ends at 109, which becomes the base of the next period.
  for (uint16_t s = 100; s < 110; ++s) counter.Update(s, false);
  EXPECT_FLOAT_EQ(counter.TakeLossRate(), 0.0f);
  counter.Update(111, false);  // 110 lost
  counter.Update(112, false);
  // Base 109 and top 112 expect 3 packets, and 2 came.
  EXPECT_FLOAT_EQ(counter.TakeLossRate(), 1.0f / 3);
  EXPECT_FLOAT_EQ(counter.TakeLossRate(), 1.0f) << "a period without packets";
}

TEST(AudioRecvStreamStatsSourceTest, EmptyPeriodDefaults) {
  // The SFU setting changes nothing here but the loss rate of an idle period, 0 instead of 1.
  for (const bool sfu : {false, true}) {
    Rig rig(sfu ? R"({"audioSFUConfigV1":{"enable":true}})" : "");
    rig.now += 1000;
    const Json::Value a = rig.Stats();
    SCOPED_TRACE(sfu ? "sfu" : "plain");
    EXPECT_EQ(a["attr_bitrate"].asDouble(), 0.0);
    EXPECT_EQ(a["attr_average_interval"].asInt(), -1);
    EXPECT_EQ(a["attr_max_interval"].asInt(), -1);
    EXPECT_EQ(a["attr_interval_var"].asInt(), -1);
    // The average has no samples and falls back to 127, while the loudest level shows its reset
    // value 90; the two defaults differ.
    EXPECT_EQ(a["attr_average_volume"].asInt(), 127);
    EXPECT_EQ(a["attr_vad_ratio"].asInt(), 0);
    EXPECT_EQ(a["attr_max_volume"].asInt(), 90);
    EXPECT_EQ(a["attr_delay_estimate"].asInt(), -1);
    EXPECT_EQ(a["attr_duration_ms"].asInt(), 1000);
    EXPECT_EQ(a["attr_recv_lossrate"].asDouble(), sfu ? 0.0 : 1.0);
    EXPECT_EQ(a["attr_max_jitter"].asInt(), -400);
    // End-to-end figures are left out when there are no samples, rather than filled with a
    // placeholder.
    EXPECT_FALSE(a.isMember("attr_rt_max"));
  }
}

TEST(AudioRecvStreamStatsSourceTest, PeriodCountsAndSummaryItem) {
  Rig rig;
  FixedDelayChannel channel;
  rig.source->AttachChannel(&channel);
  // Arrivals are at 50000, 50020, 50060 and 50080 ms. Number 3 never comes, and 2 comes as a
  // retransmission.
  rig.Packet(Header(1, 0, 30, true), 120);
  rig.now += 20;
  rig.Packet(Header(2, 960, 20, true), 110, /*rtx=*/true);
  rig.now += 40;
  rig.Packet(Header(4, 2880, 40, false), 100);
  rig.now += 20;
  rig.Packet(Header(5, 3840, 50, false), 90);
  // Rounds the period to 1000 ms, so the bit rate is simply bytes times 8.
  rig.now = 51000;
  const Json::Value a = rig.Stats();
  EXPECT_EQ(a["attr_bytes"].asUInt(), 420u);
  EXPECT_EQ(a["attr_nack_bytes"].asUInt(), 110u);
  EXPECT_EQ(a["attr_fec_bytes"].asUInt(), 0u);
  EXPECT_EQ(a["attr_packets"].asUInt(), 4u);
  EXPECT_DOUBLE_EQ(a["attr_bitrate"].asDouble(), 420 * 8.0);
  EXPECT_EQ(a["attr_average_interval"].asInt(), 26);  // (20 + 40 + 20) / 3
  EXPECT_EQ(a["attr_max_interval"].asInt(), 40);
  // 800 - 676 = 124; the truncated mean is squared, so this is not the exact variance of the three
  // gaps.
  EXPECT_EQ(a["attr_interval_var"].asInt(), (400 + 1600 + 400) / 3 - 26 * 26);
  EXPECT_EQ(a["attr_max_volume"].asInt(), 20);
  // (30 + 20 + 40 + 50) / 4; the share below is two voiced packets out of four.
  EXPECT_EQ(a["attr_average_volume"].asInt(), 35);
  EXPECT_EQ(a["attr_vad_ratio"].asInt(), 50);
  EXPECT_EQ(a["attr_last_packet"].asInt64(), 50080);
  // Retransmitted 2 is not a first transmission: 3 of 5 expected.
  EXPECT_FLOAT_EQ(a["attr_recv_lossrate"].asFloat(), 0.4f);
  EXPECT_EQ(a["attr_delay_estimate"].asInt(), 87);
  // Read after Stats, because it is the collection that reports this item.
  const std::vector<Json::Value> summary = rig.Extras(18004);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["duration"].asInt(), 1000);
  EXPECT_EQ(summary[0]["packets"].asUInt(), 4u);
  EXPECT_EQ(summary[0]["bytes"].asUInt(), 420u);
  EXPECT_EQ(summary[0]["max_volume"].asInt(), 20);
  EXPECT_EQ(summary[0]["index"].asString(), kId);
  EXPECT_FLOAT_EQ(summary[0]["loss_rate"].asFloat(), 0.4f);
  // The channel is declared after the rig and is destroyed before it, so it is detached while both
  // exist.
  rig.source->AttachChannel(nullptr);
  EXPECT_EQ(rig.Stats()["attr_delay_estimate"].asInt(), -1);
}

TEST(AudioRecvStreamStatsSourceTest, PacketWithoutLevelCountsAsLoudest) {
  Rig rig;
  rig.Packet(Header(1, 0, 60));
  rig.Packet(Header(2, 960));
  const Json::Value a = rig.Stats();
  EXPECT_EQ(a["attr_max_volume"].asInt(), 0);
  // The levels are 60 and 0, the latter standing in for the absent extension.
  EXPECT_EQ(a["attr_average_volume"].asInt(), 30);
}

TEST(AudioRecvStreamStatsSourceTest, FirstPacketOnceAcrossRegistrations) {
  Rig rig;
  rig.Packet(Header(1, 0));
  rig.Packet(Header(2, 960));
  std::vector<StatsEvent> events = rig.Collect();
  int first = 0;
  for (const StatsEvent& e : events) first += e.event == "first_packet";
  EXPECT_EQ(first, 1);
  std::vector<Json::Value> items = rig.Extras(18002);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["index"].asString(), kId);
  // Registering again keeps the source object and its last arrival time, so packet 3 is not a
  // first packet.
  rig.source->DeregisterStatsSource();
  rig.source->RegisterStatsSource(kId);
  rig.Packet(Header(3, 1920));
  EXPECT_TRUE(rig.Extras(18002).empty());
}

TEST(AudioRecvStreamStatsSourceTest, JitterSamples) {
  // A first packet, a second one `arrival_gap_ms` later with `second_ts`,
  // then a third 20 ms and 960 ticks after the second: the third measures
  // from the second only when the second advanced the stream.
  struct Case {
    const char* name;
    const char* config;
    int32_t rate;
    int64_t arrival_gap_ms;
    uint32_t second_ts;
    int32_t second_jitter;  // -400: no sample
    int32_t third_jitter;
  };
  const Case cases[] = {
      {"on time", "", 48000, 20, 960, 0, 0},
      {"late by 15", "", 48000, 35, 960, 15, 0},
      // E = -500, not -1000; the stream stays at the first packet, so the
      // third is 40 ms after it and still far behind: 40 + 500.
      {"older timestamp is capped at 500 ms", "", 48000, 20, 0u - 48000, 520, 540},
      {"jump over 5 s without the fix", "", 48000, 20, 6 * 48000, 20 - 6000, 0},
      {"jump over 5 s with the fix", R"({"statsTrialConfig":{"Fix59605171":true}})", 48000, 20, 6 * 48000, -400, 0},
      // Not advanced: the third is 55 ms and 1920 ticks after the first.
      {"unknown rate", "", 0, 35, 960, -400, 15},
  };
  // The collection between the second and third packet clears the jitter counter, so each expected
  // value stems from a single sample.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.config);
    rig.Packet(Header(1, 0), 100, false, c.rate);
    rig.now += c.arrival_gap_ms;
    rig.Packet(Header(2, c.second_ts), 100, false, c.rate);
    EXPECT_EQ(rig.Stats()["attr_max_jitter"].asInt(), c.second_jitter);
    rig.now += 20;
    // Uses 48000 Hz in every case, also where the rate was unknown before. There the reference is
    // still the first packet: 55 ms minus 40 ms for 1920 ticks leaves 15. In the older-timestamp
    // case the addition may not reach the first timestamp, so the packet still counts as behind.
    rig.Packet(Header(3, c.second_ts + 960), 100, false, 48000);
    EXPECT_EQ(rig.Stats()["attr_max_jitter"].asInt(), c.third_jitter);
  }
}

TEST(AudioRecvStreamStatsSourceTest, JitterOffLeavesTheAttributesOut) {
  Rig rig(R"({"statsConfig":{"enableAudioRecvJitterStats":false}})");
  rig.Packet(Header(1, 0));
  rig.now += 60;
  rig.Packet(Header(2, 960));
  // With jitter statistics off, a tick stores no peak; the interval of 60 ms is still measured.
  rig.source->Tick();
  const Json::Value a = rig.Stats();
  EXPECT_FALSE(a.isMember("attr_max_jitter"));
  EXPECT_FALSE(a.isMember("attr_max_jitter_details"));
  EXPECT_EQ(a["attr_max_interval"].asInt(), 60);
}

TEST(AudioRecvStreamStatsSourceTest, JitterDetailsListOnePeakPerTick) {
  Rig rig;
  rig.Packet(Header(1, 0));
  // 32 ms of arrival against 20 ms of timestamp leaves 12.
  rig.now += 32;
  rig.Packet(Header(2, 960));  // 12 late
  rig.source->Tick();
  // The first tick put the running peak back to -400, so a tick without samples lists that value.
  rig.source->Tick();  // no sample
  StatsEvent stats(0, "", "", 0);
  for (StatsEvent& e : rig.Collect()) {
    if (e.event == "stats") stats = e;
  }
  EXPECT_EQ(stats.attributes["attr_max_jitter_details"].asString(), "[12,-400]\n");
  // The collection cleared the list, and no tick has run since.
  EXPECT_EQ(rig.Stats()["attr_max_jitter_details"].asString(), "[]\n");
}

TEST(AudioRecvStreamStatsSourceTest, RemoteNetworkStatusOnTicks) {
  Rig rig(R"({"audioTransportConfig":{"csrcEnable":true}})");
  // Loud audio: the first tick after packets reports once.
  rig.Packet(Header(1, 0, 30));
  // Level 30 is within the limit of 49, so the first such window reports although the
  // contributing-source state is still false.
  rig.source->Tick();
  std::vector<Json::Value> status = rig.Extras(22012);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_FALSE(status[0]["has_csrc"].asBool());
  EXPECT_EQ(status[0]["max_level"].asInt(), 30);
  // Same state: nothing; no packets: nothing.
  rig.Packet(Header(2, 960, 30));
  // This tick sees a packet but no change, and the loud report has been used up; the next tick has
  // no packet at all.
  rig.source->Tick();
  rig.source->Tick();
  EXPECT_TRUE(rig.Extras(22012).empty());
  // Contributing sources appear, then go.
  rig.Packet(Header(3, 1920, 60, false, 2));
  rig.source->Tick();
  status = rig.Extras(22012);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0]["has_csrc"].asBool());
  EXPECT_EQ(status[0]["max_level"].asInt(), 60);
  // The change back to no contributing sources reports as well.
  rig.Packet(Header(4, 2880, 60));
  rig.source->Tick();
  status = rig.Extras(22012);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_FALSE(status[0]["has_csrc"].asBool());
}

TEST(AudioRecvStreamStatsSourceTest, StatusNeedsTheSwitch) {
  Rig rig;
  rig.Packet(Header(1, 0, 30));
  // No status is evaluated on this tick, so the one-time loud report is still available
  // afterwards.
  rig.source->Tick();
  EXPECT_TRUE(rig.Extras(22012).empty());
  // Takes effect on the existing source because the switch is looked up at tick time, unlike the
  // copied settings.
  rig.config->UpdateGrayConfig("audio_csrc_enable", true);
  rig.Packet(Header(2, 960, 30));
  rig.source->Tick();
  EXPECT_EQ(rig.Extras(22012).size(), 1u);
}

TEST(AudioRecvStreamStatsSourceTest, DownlinkLossEveryThirdTick) {
  // Switching the report off takes both settings in the config text.
  for (const bool off : {false, true}) {
    Rig rig(off ? R"({"audioTransportConfig":{"sendSideBwe":true},
                      "networkMonitorConfig":{"enableTransportDownlinkLr":true}})"
                : "");
    SCOPED_TRACE(off ? "off" : "on");
    // Number 3 is missing: base 0, top 5, 4 received, hence 0.2.
    for (uint16_t s : {1, 2, 4, 5}) rig.Packet(Header(s, s * 960u));
    rig.source->Tick();
    rig.source->Tick();
    // Two ticks must stay silent; the third one reports.
    EXPECT_TRUE(rig.Extras(22016).empty());
    rig.source->Tick();
    const std::vector<Json::Value> loss = rig.Extras(22016);
    if (off) {
      EXPECT_TRUE(loss.empty());
      continue;
    }
    ASSERT_EQ(loss.size(), 1u);
    EXPECT_FLOAT_EQ(loss[0]["downlink_loss_rate"].asFloat(), 0.2f);
    // The stream's own loss is read separately.
    EXPECT_FLOAT_EQ(rig.Stats()["attr_recv_lossrate"].asFloat(), 0.2f);
  }
}

TEST(AudioRecvStreamStatsSourceTest, QueriesSinceTheirLastCall) {
  Rig rig;
  StatsAttr info;
  // The result is not checked; the call sets the time and byte marks from which the next query
  // counts.
  rig.source->QueryInfo(&info);  // starts the query period
  rig.Packet(Header(1, 0, 20, true), 250);
  // 52 ms of arrival against 20 ms of timestamp gives the jitter peak of 32 expected below.
  rig.now += 52;
  rig.Packet(Header(2, 960, 40, false), 250);
  rig.now += 448;
  info = StatsAttr();
  rig.source->QueryInfo(&info);
  EXPECT_EQ(info.value["type"].asString(), "download");
  // 500 bytes over 52 + 448 = 500 ms.
  EXPECT_EQ(info.value["b_r"].asInt(), 8000);
  EXPECT_EQ(info.value["dB"].asInt(), 20);
  EXPECT_EQ(info.value["a_j_m"].asInt(), 32);
  info = StatsAttr();
  // No packets in this stretch, so each field shows its reset value.
  rig.now += 500;
  rig.source->QueryInfo(&info);
  EXPECT_EQ(info.value["b_r"].asInt(), 0);
  EXPECT_EQ(info.value["dB"].asInt(), 90);
  EXPECT_EQ(info.value["a_j_m"].asInt(), -1);

  StatsAttr level;
  // QueryInfo ran twice before this, yet the loudest level 20 and both voice samples are still
  // here, as this query keeps its own figures.
  rig.source->QueryAudioLevel(&level);
  EXPECT_EQ(level.value["volume"].asInt(), 42);
  EXPECT_EQ(level.value["vad"].asInt(), 50);
  level = StatsAttr();
  rig.source->QueryAudioLevel(&level);
  EXPECT_EQ(level.value["volume"].asInt(), 0);
  EXPECT_EQ(level.value["vad"].asInt(), 0);
}

TEST(AudioRecvStreamStatsSourceTest, VolumeTable) {
  // Pins both flat ends, 100 up to level 9 and 0 from 70 on, with points of the curve between
  // them.
  const std::pair<int32_t, int32_t> rows[] = {{-5, 100}, {0, 100}, {9, 100}, {10, 92}, {20, 42},
                                              {26, 27},  {69, 1},  {70, 0},   {127, 0}};
  for (const auto& [level, volume] : rows) {
    EXPECT_EQ(AudioRecvStreamStatsSource::VolumeOfLevel(level), volume) << level;
  }
}

TEST(AudioRecvStreamStatsSourceTest, EndToEndSamplesAndExtremes) {
  Rig rig;
  for (int64_t d : {100, 200, 300}) rig.source->OnEndToEndDelaySample(d);
  Json::Value a = rig.Stats();
  EXPECT_EQ(a["attr_rt_max"].asInt(), 300);
  EXPECT_EQ(a["attr_rt_average"].asInt(), 200);
  // 46666 - 40000 = 6666, with the mean of the squares truncated to a whole number.
  EXPECT_EQ(a["attr_rt_var"].asInt64(), (10000 + 40000 + 90000) / 3 - 40000);
  // Garbage from a peer's report fields must not wrap or abort.
  rig.source->OnEndToEndDelaySample(std::numeric_limits<int32_t>::min());
  rig.source->OnEndToEndDelaySample(std::numeric_limits<int64_t>::min());
  a = rig.Stats();
  // The larger of the two samples sits exactly on the int32 limit, so it passes unchanged through
  // the clamp.
  EXPECT_EQ(a["attr_rt_max"].asInt(), std::numeric_limits<int32_t>::min());
  EXPECT_GE(a["attr_rt_var"].asInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(rig.Stats().isMember("attr_rt_max")) << "samples reset with the period";
}

}  // namespace
}  // namespace audio_recv_stream_test
}  // namespace vela::media
