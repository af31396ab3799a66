#include "media_engine/stats/audio_send_stream_stats_source.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace audio_send_stream_test {
namespace {

class ItemRecorder : public StatsItemRecorder {
 public:
  // The extras of the items with `code`, parsed.
  std::vector<Json::Value> Extras(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Json::Value> out;
    for (const StatsItem& item : items) {
      if (item.code != code) continue;
      Json::Value v;
      EXPECT_TRUE(Json::Reader().parse(item.extra, v)) << item.extra;
      EXPECT_EQ(item.extra.find(' '), std::string::npos) << "not compact: " << item.extra;
      EXPECT_EQ(item.module, "audio_send_stream");
      EXPECT_EQ(item.type, 1);
      out.push_back(v);
    }
    return out;
  }
};

AudioRtpCounter Counter(uint64_t header, uint64_t payload, uint64_t padding, uint32_t packets) {
  AudioRtpCounter c;
  c.header_bytes = header;
  c.payload_bytes = payload;
  c.padding_bytes = padding;
  c.packets = packets;
  return c;
}

AudioPacketLevel Level(uint8_t level, bool voice) { return AudioPacketLevel{true, voice, level}; }

struct Rig {
  // `preload_text`: the preload sections ("audioPreloadConfig" among them).
  explicit Rig(const std::string& preload_text = "") : config(CreateNewMvxConfig()) {
    if (!preload_text.empty()) config->UpdatePreloadConfig(preload_text.c_str());
    registry.SetEventObserver(&items);
    source = std::make_unique<AudioSendStreamStatsSource>(&registry, config, [this] { return now; });
    source->Register("1111");
  }
  ~Rig() {
    source->DeregisterStatsSource();
    registry.SetEventObserver(nullptr);
  }
  // The events one collection through the registry gives, in time order.
  std::vector<StatsEvent> Collect() {
    return CollectEvents(registry, "audio_send_stream", "1111");
  }
  StatsEvent CollectStatsEvent() {
    std::vector<StatsEvent> events = Collect();
    for (StatsEvent& e : events) {
      if (e.event == "stats") return e;
    }
    ADD_FAILURE() << "no stats event";
    return StatsEvent(0, "", "", 0);
  }

  int64_t now = 10000;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  ItemRecorder items;
  std::unique_ptr<AudioSendStreamStatsSource> source;
};

const Json::Value& Attr(const StatsEvent& e, const char* key) { return e.attributes["attr_" + std::string(key)]; }

// A sender with a media and an RTX stream over one period: the totals are the
// sums of the two SSRCs' latest cumulative counters, the RTX entry's media
// figures are its retransmissions, and the first packet is announced once.
TEST(AudioSendStreamStatsSourceTest, PeriodFiguresSumMediaAndRtxStreams) {
  Rig rig;
  AudioSendCounters media;
  AudioSendCounters rtx;
  // Five 20 ms media packets, the third voiced at -20 dBov, the rest quiet.
  const uint8_t levels[] = {40, 35, 20, 50, 127};
  for (int i = 0; i < 5; ++i) {
    media.transmitted = Counter(12 * (i + 1), 100 * (i + 1), 0, i + 1);
    rig.source->OnPacketSent(0x1111, media, false, Level(levels[i], i == 2));
    rig.now += 20;
  }
  // One padding-only packet on the media SSRC.
  media.transmitted = Counter(12 * 6, 500, 200, 6);
  media.padding = Counter(12, 0, 200, 1);
  rig.source->OnPacketSent(0x1111, media, false, AudioPacketLevel{});
  rig.now += 40;
  // One retransmission over RTX.
  rtx.transmitted = Counter(14, 100, 0, 1);
  rtx.retransmitted = Counter(14, 100, 0, 1);
  rig.source->OnPacketSent(0x2222, rtx, true, Level(30, false));
  rig.now += 1000 - 140;

  std::vector<StatsEvent> events = rig.Collect();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "first_packet");
  EXPECT_EQ(events[0].time_ms, 10000);
  const StatsEvent& stats = events[1];
  EXPECT_EQ(stats.event, "stats");
  EXPECT_EQ(stats.level, 2);
  const uint32_t bytes = (72 + 500 + 200) + (14 + 100);
  const uint32_t media_bytes = (72 + 500 + 200 - 200) + (14 + 100);
  EXPECT_EQ(Attr(stats, "bytes").asUInt(), bytes);
  EXPECT_EQ(Attr(stats, "nack_bytes").asUInt(), 114u);
  EXPECT_EQ(Attr(stats, "fec_bytes").asUInt(), 0u);
  EXPECT_EQ(Attr(stats, "packets").asUInt(), 7u);
  EXPECT_EQ(Attr(stats, "media_packets").asUInt(), 5u + 1u);
  EXPECT_DOUBLE_EQ(Attr(stats, "bitrate").asDouble(), bytes * 8.0);
  EXPECT_DOUBLE_EQ(Attr(stats, "padding_bitrate").asDouble(), 200 * 8.0);
  EXPECT_DOUBLE_EQ(Attr(stats, "media_bitrate").asDouble(), media_bytes * 8.0);
  EXPECT_EQ(Attr(stats, "average_interval").asInt(), (20 * 5 + 40) / 6);
  EXPECT_EQ(Attr(stats, "max_interval").asInt(), 40);
  EXPECT_EQ(Attr(stats, "max_volume").asInt(), 20);
  // The levels that were read: 40, 35, 20, 50, 90 (127 counts as 90), 30.
  EXPECT_EQ(Attr(stats, "average_volume").asInt(), (40 + 35 + 20 + 50 + 90 + 30) / 6);
  EXPECT_EQ(Attr(stats, "vad_ratio").asInt(), 100 / 6);
  EXPECT_EQ(Attr(stats, "duration_ms").asInt(), 1000);
  EXPECT_FALSE(stats.attributes.isMember("attr_audio_codec_target_bps"));
  // The dump text lists the attributes in the order they were set.
  EXPECT_EQ(stats.text.rfind("      {\"attr_bytes\":", 0), 0u) << stats.text;
  EXPECT_LT(stats.text.find("attr_media_bitrate"), stats.text.find("attr_vad_ratio"));

  const std::vector<Json::Value> first = rig.items.Extras(18011);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["index"].asString(), "1111");
  const std::vector<Json::Value> summary = rig.items.Extras(18005);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["duration"].asInt(), 1000);
  EXPECT_EQ(summary[0]["packets"].asUInt(), 7u);
  EXPECT_EQ(summary[0]["bytes"].asUInt(), bytes);
  EXPECT_EQ(summary[0]["max_volume"].asInt(), 20);
  EXPECT_EQ(summary[0]["nack_bytes"].asUInt(), 114u);
  EXPECT_EQ(summary[0]["index"].asString(), "1111");
  EXPECT_FALSE(summary[0].isMember("target_bps"));

  // The next period: differences only, and no second first_packet.
  media.transmitted = Counter(12 * 7, 600, 200, 7);
  rig.source->OnPacketSent(0x1111, media, false, Level(60, false));
  rig.now += 500;
  events = rig.Collect();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Attr(events[0], "bytes").asUInt(), 112u);
  EXPECT_EQ(Attr(events[0], "packets").asUInt(), 1u);
  EXPECT_EQ(Attr(events[0], "max_volume").asInt(), 60);
  EXPECT_EQ(Attr(events[0], "average_interval").asInt(), 860);  // since the RTX packet
  EXPECT_EQ(Attr(events[0], "duration_ms").asInt(), 500);
  EXPECT_EQ(rig.items.Extras(18011).size(), 1u);
}

TEST(AudioSendStreamStatsSourceTest, EmptyPeriodReportsZerosAndEmptyValues) {
  Rig rig;
  rig.now += 1000;
  const StatsEvent stats = rig.CollectStatsEvent();
  for (const char* key : {"bytes", "nack_bytes", "fec_bytes", "packets", "media_packets"}) {
    EXPECT_EQ(Attr(stats, key).asUInt(), 0u) << key;
  }
  for (const char* key : {"bitrate", "padding_bitrate", "media_bitrate"}) {
    EXPECT_EQ(Attr(stats, key).asDouble(), 0.0) << key;
  }
  EXPECT_EQ(Attr(stats, "average_interval").asInt(), -1);
  EXPECT_EQ(Attr(stats, "max_interval").asInt(), -1);
  EXPECT_EQ(Attr(stats, "max_volume").asInt(), 90);
  EXPECT_EQ(Attr(stats, "average_volume").asInt(), 90);
  EXPECT_EQ(Attr(stats, "vad_ratio").asInt(), 0);
  EXPECT_TRUE(rig.items.Extras(18011).empty());

  // A period of no length: rates 0, not a division by zero.
  const StatsEvent again = rig.CollectStatsEvent();
  EXPECT_EQ(Attr(again, "duration_ms").asInt(), 0);
  EXPECT_EQ(Attr(again, "bitrate").asDouble(), 0.0);
}

// "opusStatsUp" decides whether the lowest encoder target and the highest
// loss rate that the period's packets carried are tracked and reported.
TEST(AudioSendStreamStatsSourceTest, OpusStatsFollowTheSwitch) {
  AudioSendCounters c;
  uint32_t sent = 0;
  // One more packet carrying the encoder's `bps` and `loss`.
  auto send = [&](AudioSendStreamStatsSource& source, uint32_t bps, float loss) {
    ++sent;
    c.transmitted = Counter(12ull * sent, 100ull * sent, 0, sent);
    c.encoder_target_bps = bps;
    c.encoder_loss_rate = loss;
    source.OnPacketSent(0x1111, c, false, Level(30, true));
  };
  {
    Rig off;
    send(*off.source, 16000, 0.5f);
    off.now += 1000;
    const StatsEvent stats = off.CollectStatsEvent();
    EXPECT_FALSE(stats.attributes.isMember("attr_audio_codec_target_bps"));
    EXPECT_FALSE(stats.attributes.isMember("attr_audio_codec_fb_lossrate"));
    EXPECT_FALSE(off.items.Extras(18005).at(0).isMember("target_bps"));
    EXPECT_FALSE(off.items.Extras(18005).at(0).isMember("encode_loss"));
  }
  Rig on(R"({"audioPreloadConfig":{"opusStatsUp":true}})");
  ASSERT_TRUE(on.config->GetAudioPreloadConfig().opus_stats_update);
  on.now += 1000;
  StatsEvent stats = on.CollectStatsEvent();  // no packet, no rate
  EXPECT_EQ(Attr(stats, "audio_codec_target_bps").asUInt(), 64000u);
  EXPECT_EQ(Attr(stats, "audio_codec_fb_lossrate").asUInt(), 0u);
  Json::Value summary = on.items.Extras(18005).at(0);
  EXPECT_EQ(summary["target_bps"].asUInt(), 64000u);
  EXPECT_EQ(summary["encode_loss"].asUInt(), 0u);

  // Lowest target, highest loss; a target above the start changes nothing,
  // and a packet whose target is not known is no target sample.
  for (auto [bps, loss] : {std::pair{32000u, 0.05f}, {24000u, 0.20f}, {90000u, 0.10f}, {0u, 0.0f}}) {
    send(*on.source, bps, loss);
  }
  on.now += 1000;
  stats = on.CollectStatsEvent();
  EXPECT_EQ(Attr(stats, "audio_codec_target_bps").asUInt(), 24000u);
  EXPECT_EQ(Attr(stats, "audio_codec_fb_lossrate").asUInt(), 20u);
  summary = on.items.Extras(18005).at(1);
  EXPECT_EQ(summary["target_bps"].asUInt(), 24000u);
  EXPECT_EQ(summary["encode_loss"].asUInt(), 20u);
  // Reset for the next period: its packets alone count.
  on.now += 1000;
  EXPECT_EQ(Attr(on.CollectStatsEvent(), "audio_codec_target_bps").asUInt(), 64000u);
  send(*on.source, 40000, 0.0f);
  on.now += 1000;
  EXPECT_EQ(Attr(on.CollectStatsEvent(), "audio_codec_target_bps").asUInt(), 40000u);
}

TEST(AudioSendStreamStatsSourceTest, VolumeTableFollowsItsFormula) {
  for (int level = 0; level <= 90; ++level) {
    const int expected = level < 9 ? 100 : static_cast<int>(std::floor(100 * std::pow(10.0, -(level - 9) / 30.0)));
    EXPECT_EQ(AudioSendStreamStatsSource::VolumeOfLevel(level), expected) << level;
  }
  EXPECT_EQ(AudioSendStreamStatsSource::VolumeOfLevel(127), 0);
  EXPECT_EQ(AudioSendStreamStatsSource::VolumeOfLevel(-5), 100);
}

// The three request windows and the collection's each run on their own: none
// disturbs the others' lowest level or voice share.
TEST(AudioSendStreamStatsSourceTest, RequestsKeepTheirOwnWindows) {
  Rig rig;
  AudioSendCounters c;
  c.transmitted = Counter(12, 88, 0, 1);
  rig.source->OnPacketSent(0x1111, c, false, Level(20, true));  // a -20 dBov tone

  StatsAttr level;
  rig.registry.QueryVolume("audio_send_stream", "1111", &level);
  EXPECT_EQ(level.value["volume"].asInt(), 42);
  EXPECT_EQ(level.value["vad"].asInt(), 100);
  StatsAttr level_again;
  rig.registry.QueryVolume("audio_send_stream", "1111", &level_again);
  EXPECT_EQ(level_again.value["volume"].asInt(), 0) << "window reset: 90 maps to 0";
  EXPECT_EQ(level_again.value["vad"].asInt(), 0);

  rig.now += 1000;
  StatsAttr summary("1111");
  rig.registry.UpdateModuleSources("audio_send_stream", "1111", &summary);
  EXPECT_EQ(summary.value["type"].asString(), "upload");
  EXPECT_EQ(summary.value["b_r"].asInt(), 800);
  EXPECT_EQ(summary.value["dB"].asInt(), 20);

  // The collection still sees the tone.
  const StatsEvent stats = rig.CollectStatsEvent();
  EXPECT_EQ(Attr(stats, "max_volume").asInt(), 20);
  EXPECT_EQ(Attr(stats, "vad_ratio").asInt(), 100);

  // And the summary, reset by its own request only.
  rig.source->OnPacketSent(0x1111, c, false, Level(9, false));
  StatsAttr loud;
  rig.registry.QueryVolume("audio_send_stream", "", &loud);
  EXPECT_EQ(loud.value["volume"].asInt(), 100);
  rig.now += 500;
  StatsAttr summary2("1111");
  rig.registry.UpdateModuleSources("audio_send_stream", "1111", &summary2);
  EXPECT_EQ(summary2.value["dB"].asInt(), 9);
  EXPECT_EQ(summary2.value["b_r"].asInt(), 0);
}

// Rate request: a request 100 ms or less after the previous one gives zeros and
// still restarts the window, as does one without a record.
TEST(AudioSendStreamStatsSourceTest, RateRequestNeedsMoreThan100Ms) {
  Rig rig;
  AudioSendCounters c;
  struct Step {
    int64_t advance_ms;
    uint64_t payload;         // cumulative
    uint64_t retransmitted;   // cumulative payload of retransmissions
    bool with_record;
    uint32_t send_bps, nack_bps;
  };
  const Step steps[] = {
      {1000, 988, 0, true, 8000, 0},     // 1000 bytes in 1 s
      {100, 1988, 488, true, 0, 0},      // too soon: zero, window restarted
      {200, 2988, 988, true, 40000, 20000},
      {500, 3988, 988, false, 0, 0},     // no record: only restarts
      {250, 4988, 1488, true, 32000, 16000},
  };
  for (const Step& s : steps) {
    c.transmitted = Counter(12, s.payload, 0, 1);
    c.retransmitted = Counter(12, s.retransmitted, 0, 1);
    if (s.retransmitted == 0) c.retransmitted = AudioRtpCounter{};
    rig.source->OnPacketSent(0x1111, c, false, AudioPacketLevel{});
    rig.now += s.advance_ms;
    if (!s.with_record) {
      rig.source->QueryAttr(nullptr);
      continue;
    }
    StatsAttr rate;
    rig.registry.SetSourcesValue(&rate, "audio_send_stream", "1111");
    EXPECT_EQ(rate.value["audio_send_bps"].asUInt(), s.send_bps) << s.advance_ms << " " << s.payload;
    EXPECT_EQ(rate.value["audio_nack_bps"].asUInt(), s.nack_bps) << s.advance_ms << " " << s.payload;
  }
}

// Cumulative counters that wrap past 32 bits or go backwards (a restarted
// stream) give wrapped differences, never a fault; huge intervals saturate.
TEST(AudioSendStreamStatsSourceTest, ExtremeCountersNeitherAbortNorOverflow) {
  Rig rig;
  AudioSendCounters c;
  c.transmitted = Counter(0, 0xFFFFFFF0ull, 0, 0xFFFFFFF0u);
  rig.source->OnPacketSent(1, c, false, Level(255, true));
  rig.now += 1000;
  (void)rig.Collect();
  c.transmitted = Counter(0, 0x1'0000'0010ull, 0, 0x10u);  // 32 more bytes, 32 more packets
  rig.source->OnPacketSent(1, c, false, Level(0, false));
  rig.now += 1000;
  StatsEvent stats = rig.CollectStatsEvent();
  EXPECT_EQ(Attr(stats, "bytes").asUInt(), 32u);
  EXPECT_EQ(Attr(stats, "packets").asUInt(), 32u);
  EXPECT_EQ(Attr(stats, "max_volume").asInt(), 0);
  // Clock jumps of whole days between packets.
  for (int i = 0; i < 10000; ++i) {
    rig.now += int64_t{1} << 40;
    rig.source->OnPacketSent(1, c, false, Level(90, false));
  }
  stats = rig.CollectStatsEvent();
  EXPECT_EQ(Attr(stats, "packets").asUInt(), 0u);
}

}  // namespace
}  // namespace audio_send_stream_test
}  // namespace vela::media
