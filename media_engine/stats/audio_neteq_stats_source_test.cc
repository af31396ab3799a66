/*
 * Checks the audio jitter-buffer statistics source with scripted input, and its scoring functions
 * and frame counter on their own. The table tests call the static functions or the counter
 * directly. The report and voice tests go through a rig: figures placed in a fake channel, or
 * frames handed to the source, come back as registry events or as items in a recorder. Time is a
 * plain number that a test advances by hand, so period lengths are exact. Reading the recorder
 * empties it, so the order of reads decides which period an item belongs to.
 */
#include "media_engine/stats/audio_neteq_stats_source.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace audio_neteq_test {
namespace {

using Frame = webrtc::AudioFrame;
constexpr char kId[] = "777";

// Copies its fields out on each read and leaves them as they are, so scripted figures repeat in
// later reports until the test overwrites them. A quiet period therefore has to be scripted by
// assigning fresh structs.
class ScriptedChannel : public AudioNetEqStatsChannel {
 public:
  void GetNetworkStatistics(AudioNetworkStatistics* out) override { *out = network; }
  void GetDecodingStatistics(AudioDecodingStatistics* out) override { *out = decoding; }
  AudioNetworkStatistics network;
  AudioDecodingStatistics decoding;
};

// Wires one source to a registry, a recorder and a scripted channel for the length of a test. The
// source, its clock and the registry work with addresses of members, so the rig has to stay where
// it was built; its destructor undoes the wiring while those members are still alive.
struct Rig {
  explicit Rig(const std::string& config_text = "") : config(CreateNewMvxConfig()) {
    // Empty text skips the update, so such a rig runs on the configuration just as it was created.
    if (!config_text.empty()) config->UpdateConfig(config_text);
    registry.SetEventObserver(&items);
    // The clock reads `now` through `this` at call time, so adding to `now` in a test is enough to
    // lengthen the current period.
    source = std::make_unique<AudioNEQ>(&registry, config, [this] { return now; });
    source->AttachChannel(&channel);
    source->RegisterStatsSource(kId);
  }
  using AudioNEQ = AudioNetEQStatsSource;
  // Undoes the constructor's steps in reverse order, before any member is destroyed.
  ~Rig() {
    source->DeregisterStatsSource();
    source->AttachChannel(nullptr);
    registry.SetEventObserver(nullptr);
  }
  // One report and collection through the registry.
  std::vector<StatsEvent> ReportAndCollect() {
    registry.StartSources(AudioNetEQStatsSource::kModule, kId);
    return CollectEvents(registry, AudioNetEQStatsSource::kModule, kId);
  }
  // Runs a whole report, so each call closes a period; two calls in a row read two different
  // periods. Without a "stats" event the test is marked failed and a null value comes back, which
  // lets the caller's checks run on instead of crashing.
  Json::Value Stats() {
    for (StatsEvent& e : ReportAndCollect()) {
      if (e.event == "stats") return e.attributes;
    }
    ADD_FAILURE() << "no stats event";
    return Json::Value();
  }
  // The "vad" values of the voice items so far, leaving none.
  std::vector<int> VadItems() {
    // Take() empties the recorder of every code, not just 18103, so items of other codes are lost
    // here. A test that needs those must call items.Take() itself. The session check below also
    // ties callers to enabling the notifier with "session-1".
    std::vector<int> out;
    for (const StatsItem& item : items.Take()) {
      if (item.code != 18103) continue;
      EXPECT_EQ(item.module, "remote_audio_vad_info");
      EXPECT_EQ(item.type, 1);
      EXPECT_EQ(item.name, "");
      Json::Value v;
      EXPECT_TRUE(Json::Reader().parse(item.extra, v));
      EXPECT_EQ(v["session_id"].asString(), "session-1");
      out.push_back(v["vad"].asInt());
    }
    return out;
  }

  // Starting value of the fake clock, and the start of the first period: adding 2000 before the
  // first report gives a duration of 2000 ms.
  int64_t now = 100000;
  std::shared_ptr<MvxConfig> config;
  WebrtcStatistics registry;
  StatsItemRecorder items;
  ScriptedChannel channel;
  // Declared last so that it is destroyed first, ahead of the registry and channel it was given.
  std::unique_ptr<AudioNetEQStatsSource> source;
};

// A 10 ms mono frame of constant samples (16 kHz, where the release's
// post-decode VAD runs, unless `rate` says otherwise).
std::unique_ptr<Frame> MakeFrame(Frame::VADActivity vad, int16_t sample,
                                 Frame::SpeechType type = Frame::kNormalSpeech, int rate = 16000) {
  auto f = std::make_unique<Frame>();
  // A hundredth of a second of samples: 160 at 16000 Hz, 480 at 48000 Hz.
  const size_t samples = static_cast<size_t>(rate / 100);
  f->UpdateFrame(0, nullptr, samples, rate, type, vad, 1);
  // UpdateFrame with null data leaves the frame marked muted; asking for mutable data clears that
  // mark. A frame of zero samples is therefore silent by content, not by the frame's own muted
  // state.
  int16_t* data = f->mutable_data();
  for (size_t i = 0; i < samples; ++i) data[i] = sample;
  return f;
}

TEST(AudioNetEqSmoothLevelTest, VariantOneTable) {
  using In = AudioNetEQStatsSource::SmoothInputs;
  struct Case {
    const char* name;
    In in;
    int32_t level;
  };
  // Starts each case from a default input with a 1000 ms interval, so a frame count in the case is
  // also its rate per second. Cases that need another interval overwrite it.
  auto with = [](auto set) {
    In in;
    in.interval_ms = 1000;
    set(in);
    return in;
  };
  // Level 1 is the worst and 5 the best. Several cases come in pairs on either side of a limit,
  // such as 800 and 801 ms frozen. An interval of 0 is taken as half a second: 11 frames make 22
  // per second and level 1, while 10 make exactly 20 and stay at level 2.
  const Case cases[] = {
      {"all zero", with([](In&) {}), 5},
      {"0 ms counts as 0.5 s", with([](In& i) { i.interval_ms = 0, i.active_plc = 11; }), 1},
      {"0 ms, 10 frames is 20 per s", with([](In& i) { i.interval_ms = 0, i.active_plc = 10; }), 2},
      {"frozen 800", with([](In& i) { i.frozen_time = 800; }), 2},
      {"frozen 801", with([](In& i) { i.frozen_time = 801; }), 1},
      {"loss run 30", with([](In& i) { i.max_continue_loss_packets = 30; }), 2},
      {"loss run 31", with([](In& i) { i.max_continue_loss_packets = 31; }), 1},
      {"ratio 1.92 with rate 61", with([](In& i) { i.max_accelerate_ratio = 1.92f, i.active_accelerate_rate = 61; }),
       2},
      {"ratio 1.92 with rate 60", with([](In& i) { i.max_accelerate_ratio = 1.92f, i.active_accelerate_rate = 60; }),
       3},
      {"concealment run 3", with([](In& i) { i.max_continue_active_plc = 3; }), 3},
      {"one concealment frame", with([](In& i) { i.active_plc = 1; }), 4},
      {"loss run 1", with([](In& i) { i.max_continue_loss_packets = 1; }), 4},
      {"ratio 1.4 with any rate", with([](In& i) { i.max_accelerate_ratio = 1.4f, i.active_accelerate_rate = 1; }),
       4},
  };
  for (const Case& c : cases) EXPECT_EQ(AudioNetEQStatsSource::SmoothLevel(c.in), c.level) << c.name;
}

TEST(AudioNetEqSmoothLevelTest, VariantTwoTable) {
  using In = AudioNetEQStatsSource::SmoothInputs;
  const AudioNetEQStatsSource::SmoothThresholds defaults;
  struct Case {
    const char* name;
    std::vector<int32_t> runs;
    int32_t max_run;
    uint32_t frozen;
    int32_t level;
  };
  // Variant two looks at how many long runs there were, not just the longest: 10, 11 and 12 give
  // level 2, but with only 10 and 11 the level is 3, the run of 3 being too short to count.
  const Case cases[] = {
      {"three long runs", {10, 11, 12, 3}, 12, 0, 2},
      {"two long runs", {10, 11, 3}, 11, 0, 3},
      {"run 29 is not level 1", {29}, 29, 0, 2},
      {"run 30 is level 1", {30}, 30, 0, 1},
      {"frozen 340 stays above 2", {}, 0, 340, 3},
      {"frozen 341", {}, 0, 341, 2},
      {"nothing", {}, 0, 0, 5},
  };
  for (const Case& c : cases) {
    In in;
    in.interval_ms = 1000;
    in.continue_active_plc_vec = c.runs;
    // The longest run is passed separately from the list, so each case has to keep the two
    // consistent.
    in.max_continue_active_plc = c.max_run;
    in.frozen_time = c.frozen;
    EXPECT_EQ(AudioNetEQStatsSource::SmoothLevelV2(in, defaults), c.level) << c.name;
  }
  // Configured thresholds replace the defaults; 0 keeps them.
  In in;
  in.interval_ms = 1000;
  in.frozen_time = 200;
  AudioNetEQStatsSource::SmoothThresholds strict;
  // 200 ms frozen is under the default limit, which lets 340 pass, but over this one, so the level
  // drops to 2.
  strict.frozen_time_ms = 150;
  EXPECT_EQ(AudioNetEQStatsSource::SmoothLevelV2(in, strict), 2);
  // Were 0 taken literally, 200 ms would exceed it and give 2 again; level 3 shows that the
  // default is back in force.
  strict.frozen_time_ms = 0;
  EXPECT_EQ(AudioNetEQStatsSource::SmoothLevelV2(in, strict), 3);
}

TEST(AudioNetEqEModelTest, Table) {
  struct Case {
    uint16_t q;
    int32_t w, rtt;
    int32_t value;
  };
  // A round trip of 400 gives the same 72 as a second argument of 200, in line with half the round
  // trip counting as one-way delay.
  const Case cases[] = {
      {0, 0, 0, 73},      {0, 200, 0, 72},  {0, 0, 400, 72},  {0, 100, 0, 73},
      {16383, 0, 0, 9},   {82, 0, 0, 70},   {16383, 100000, 0, 0},  // clamped at 0
      {0, 0, -400, 73},  // a negative round trip only shortens the delay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioNetEQStatsSource::EModelValue(c.q, c.w, c.rtt), c.value) << c.q << " " << c.w << " " << c.rtt;
  }
  // More loss never raises the value.
  int32_t previous = 100;
  // The step of 97 samples the range at 169 points, the last being 16296; the end value 16383 is
  // covered by the table above.
  for (int q = 0; q <= 16383; q += 97) {
    const int32_t v = AudioNetEQStatsSource::EModelValue(static_cast<uint16_t>(q), 50, 60);
    EXPECT_LE(v, previous) << q;
    previous = v;
  }
}

// Feeds scripted frame sequences to the counter and compares its totals with its list of closed
// concealment runs. The two can differ: concealment is counted frame by frame, while a run is
// listed only once a suitable frame closes it.
TEST(AudioDecodingStatsCounterTest, FrameSequences) {
  struct Step {
    Frame::SpeechType type;
    int code;
    int times;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int32_t active_plc, max_run, bad_case;
    std::vector<int32_t> runs;
  };
  const Frame::SpeechType N = Frame::kNormalSpeech, P = Frame::kPLC, C = Frame::kCNG, PC = Frame::kPLCCNG,
                          U = Frame::kUndefined;
  // In the bad case a run of 3, one voiced frame and a run of 1 make the pattern; with a first run
  // of 2 they do not. That shorter sequence also ends inside its second run, so 3 frames are
  // counted but only {2} is listed. Faded frames close a run without adding to the concealment
  // count.
  const Case cases[] = {
      {"a voiced concealment run closed by voice", {{N, 2, 3}, {P, 2, 4}, {N, 2, 1}}, 4, 4, 0, {4}},
      {"closed by comfort noise", {{N, 2, 1}, {P, 2, 5}, {C, 1, 1}}, 5, 5, 0, {5}},
      {"unvoiced normal drops the run", {{N, 2, 1}, {P, 2, 5}, {N, 1, 1}}, 5, 0, 0, {}},
      {"undefined drops the run", {{N, 2, 1}, {P, 2, 5}, {U, 2, 1}, {N, 2, 1}}, 5, 0, 0, {}},
      {"bad case", {{N, 2, 1}, {P, 2, 3}, {N, 2, 1}, {P, 2, 1}, {N, 2, 1}}, 4, 3, 1, {3, 1}},
      {"two concealments before are not a bad case", {{N, 2, 1}, {P, 2, 2}, {N, 2, 1}, {P, 2, 1}}, 3, 2, 0, {2}},
      {"code 3 counts as active but not in runs", {{N, 3, 1}, {P, 3, 4}, {N, 3, 1}}, 4, 0, 0, {}},
      {"faded concealment", {{N, 2, 1}, {P, 2, 2}, {PC, 2, 2}}, 2, 2, 0, {2}},
  };
  for (const Case& c : cases) {
    AudioDecodingStatsCounter counter;
    int frames = 0;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.times; ++i, ++frames) counter.OnFrame(s.type, s.code, false);
    }
    const AudioDecodingStatistics st = counter.Take();
    EXPECT_EQ(st.calls_to_neteq, frames) << c.name;
    EXPECT_EQ(st.decoded_active_plc, c.active_plc) << c.name;
    EXPECT_EQ(st.max_continue_active_plc, c.max_run) << c.name;
    EXPECT_EQ(st.bad_case_pattern_count, c.bad_case) << c.name;
    EXPECT_EQ(st.continue_active_plc_vec, c.runs) << c.name;
    // No frame is fed between the two reads, so anything still non-zero here is a running total.
    const AudioDecodingStatistics next = counter.Take();
    EXPECT_EQ(next.decoded_active_plc, 0) << c.name << ": per period";
    EXPECT_EQ(next.calls_to_neteq, frames) << c.name << ": since the start";
  }
}

TEST(AudioDecodingStatsCounterTest, RunsAreBoundedPerPeriod) {
  AudioDecodingStatsCounter counter;
  // Each voiced frame closes the one-frame run before it, and the extra one after the loop closes
  // the last, making 500 runs. The check on the cap means something only while kMaxRuns is below
  // 500.
  for (int i = 0; i < 500; ++i) {
    counter.OnFrame(Frame::kNormalSpeech, 2, false);
    counter.OnFrame(Frame::kPLC, 2, false);
  }
  counter.OnFrame(Frame::kNormalSpeech, 2, false);
  EXPECT_EQ(counter.Take().continue_active_plc_vec.size(), AudioDecodingStatsCounter::kMaxRuns);
}

TEST(AudioNetEqReportTest, StatsFrozenEventsAndPoorLevel) {
  Rig rig(R"({"statsConfig":{"emodelEnable":true},"sdkTrialConfig":{"slPoorReport":true}})");
  rig.registry.SetRtt(0, 60);
  AudioNetworkStatistics& n = rig.channel.network;
  n.packet_lossrate = 8192;
  // This loss figure, not the 8192 above, is the one expected to feed the E-model value, which is
  // why the two are set far apart.
  n.packet_seq_lossrate = 82;
  n.frozen_time = 500;
  n.max_continue_loss_packets = 7;
  // Has to be non-zero for the E-model to be worked out; the quiet period below leaves it at zero
  // and reads 1.
  n.activity_counter = 10;
  n.frozen_episodes = {{1767000000123456789, 200}, {1767000000923456789, 300}};
  rig.channel.decoding.decoded_active_plc = 6;
  rig.channel.decoding.decoded_active_normal = 90;
  rig.now += 2000;
  const std::vector<StatsEvent> events = rig.ReportAndCollect();
  std::vector<const StatsEvent*> frozen;
  // Both this and `frozen` point into `events`, which must stay unchanged while they are in use.
  const StatsEvent* stats = nullptr;
  for (const StatsEvent& e : events) {
    if (e.event == "frozen") frozen.push_back(&e);
    if (e.event == "stats") stats = &e;
  }
  ASSERT_EQ(frozen.size(), 2u);
  // Too large for a double to hold exactly, so a match to the last digit shows that the time
  // stayed an integer all the way.
  EXPECT_EQ(frozen[0]->create_time, 1767000000123456789);
  EXPECT_EQ(frozen[0]->attributes["attr_frozen_duration"].asUInt(), 200u);
  EXPECT_EQ(frozen[1]->create_time, 1767000000923456789);
  ASSERT_NE(stats, nullptr);
  const Json::Value& a = stats->attributes;
  EXPECT_EQ(a["attr_packet_lossrate"].asInt(), 8192);
  // 8192 reads as one half, which fits a raw scale where 16384 would be total loss.
  EXPECT_DOUBLE_EQ(a["attr_formatted_lossrate"].asDouble(), 0.5);
  EXPECT_EQ(a["attr_frozen_time"].asUInt(), 500u);
  EXPECT_EQ(a["attr_duration_ms"].asInt(), 2000);
  EXPECT_EQ(a["attr_audio_smooth_level"].asInt(), 2);  // frozen 500 > 300
  EXPECT_EQ(a["attr_emodel_value"].asInt(), AudioNetEQStatsSource::EModelValue(82, 0, 60));
  EXPECT_EQ(a["attr_decoded_plc"].asInt(), 6);
  EXPECT_EQ(a["attr_decoded_normal"].asInt(), 90);
  EXPECT_FALSE(a.isMember("attr_deep_expand_enabled"));
  EXPECT_FALSE(a.isMember("attr_audio_frame_vad_details"));
  std::vector<StatsItem> poor;
  // Also clears the recorder, so the 18031 check at the end of the test sees the quiet period
  // alone.
  for (StatsItem& item : rig.items.Take()) {
    if (item.code == 18031) poor.push_back(item);
  }
  ASSERT_EQ(poor.size(), 1u);
  EXPECT_EQ(poor[0].module, "remote_audio_smooth_level");
  EXPECT_EQ(poor[0].type, 2);
  EXPECT_EQ(poor[0].name, "remote_audio_smooth_level_poor");
  // Compared as text, so key order and the lack of spaces matter as well as the values.
  EXPECT_EQ(poor[0].extra, R"({"index":"777","smooth_level":2})");

  // A quiet period: level 5, no poor record, no activity gives E-model 1.
  rig.channel.network = AudioNetworkStatistics();
  rig.channel.decoding = AudioDecodingStatistics();
  rig.now += 1000;
  const Json::Value quiet = rig.Stats();
  EXPECT_EQ(quiet["attr_audio_smooth_level"].asInt(), 5);
  EXPECT_EQ(quiet["attr_emodel_value"].asInt(), 1);
  EXPECT_EQ(quiet["attr_duration_ms"].asInt(), 1000);
  for (const StatsItem& item : rig.items.Take()) EXPECT_NE(item.code, 18031);
}

TEST(AudioNetEqReportTest, SwitchesOffLeaveTheirAttributesOut) {
  Rig rig;
  // Bad enough for level 1, so the missing poor-level record below is down to the switch and not
  // to a good score.
  rig.channel.network.frozen_time = 900;
  const Json::Value a = rig.Stats();
  EXPECT_EQ(a["attr_audio_smooth_level"].asInt(), 1);
  EXPECT_FALSE(a.isMember("attr_emodel_value"));
  for (const StatsItem& item : rig.items.Take()) EXPECT_NE(item.code, 18031) << "slPoorReport is off";
}

TEST(AudioNetEqReportTest, VariantTwoNeedsDeepConcealment) {
  Rig rig(R"({"statsTrialConfig":{"enSmoothLevelV2":true}})");
  rig.channel.decoding.continue_active_plc_vec = {10, 10, 10};
  // Variant one sees a longest run of at least 3 and gives level 3; variant two sees three runs of
  // 10 and gives level 2. The same input thus tells which variant ran.
  rig.channel.decoding.max_continue_active_plc = 10;
  Json::Value a = rig.Stats();
  EXPECT_EQ(a["attr_audio_smooth_level"].asInt(), 3) << "variant 1 without deep concealment";
  EXPECT_EQ(a["attr_deep_expand_enabled"].asString(), "false");
  // The channel keeps its other figures, so this flag is the only change between the two reports.
  rig.channel.network.deep_expand_enabled = true;
  a = rig.Stats();
  EXPECT_EQ(a["attr_audio_smooth_level"].asInt(), 2);
}

TEST(AudioNetEqVoiceTest, FormatVadFlags) {
  auto flags = [](std::initializer_list<int> v) {
    std::deque<uint8_t> d;
    for (int x : v) d.push_back(static_cast<uint8_t>(x));
    return d;
  };
  auto ones = [](size_t n) { return std::deque<uint8_t>(n, 1); };
  EXPECT_EQ(AudioNetEQStatsSource::FormatVadFlags({}), " ");
  // Four flags make one hex digit, oldest flag in the highest bit: 1011 is b and 0001 is 1. Flags
  // left over at the end follow a dash as plain bits, here 11.
  EXPECT_EQ(AudioNetEQStatsSource::FormatVadFlags(flags({1, 0, 1, 1, 0, 0, 0, 1, 1, 1})), "b1-11");
  // A space separates groups of ten digits, that is 40 flags, and appears only when another digit
  // follows: 40 flags end without one, and 81 put the dash straight after the second group.
  EXPECT_EQ(AudioNetEQStatsSource::FormatVadFlags(ones(44)), "ffffffffff f");
  EXPECT_EQ(AudioNetEQStatsSource::FormatVadFlags(ones(40)), "ffffffffff");
  EXPECT_EQ(AudioNetEQStatsSource::FormatVadFlags(flags({1, 0, 1})), "-101");
  EXPECT_EQ(AudioNetEQStatsSource::FormatVadFlags(ones(81)), "ffffffffff ffffffffff-1");
}

TEST(AudioNetEqVoiceTest, OneStartPerBurstAndOneEndAfterFourSilentTicks) {
  Rig rig;
  const auto voiced = MakeFrame(Frame::kVadActive, 3000);
  const auto silent = MakeFrame(Frame::kVadPassive, 0);
  // Disabled: nothing.
  for (int i = 0; i < 10; ++i) rig.source->OnPlayoutFrame(*voiced, false);
  EXPECT_TRUE(rig.VadItems().empty());
  rig.source->EnableVadNotifier("session-1", true);
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    rig.source->OnPlayoutFrame(*voiced, false);
    EXPECT_TRUE(rig.VadItems().empty()) << "the first voiced frame is not enough";
    rig.source->OnPlayoutFrame(*voiced, false);
    EXPECT_EQ(rig.VadItems(), std::vector<int>{1});
    // With the two frames above this makes 100 frames of 10 ms, one second of audio before the
    // tick.
    for (int i = 0; i < 98; ++i) rig.source->OnPlayoutFrame(*voiced, false);
    rig.source->Tick();
    EXPECT_TRUE(rig.VadItems().empty());
    // The fifth tick shows that the end is sent once, and the second burst shows that a new start
    // is possible after it.
    for (int tick = 1; tick <= 5; ++tick) {
      for (int i = 0; i < 100; ++i) rig.source->OnPlayoutFrame(*silent, false);
      rig.source->Tick();
      EXPECT_EQ(rig.VadItems(), tick == 4 ? std::vector<int>{0} : std::vector<int>{}) << "tick " << tick;
    }
  }
}

TEST(AudioNetEqVoiceTest, SilentFrameRestartsTheCountAndVoicedTickRestartsSilence) {
  Rig rig(R"({"simultaneousInterpretationConfig":{"vadActiveEventFrame":3,"vadInactiveEventSec":2}})");
  rig.source->EnableVadNotifier("session-1", true);
  // Samples and VAD verdict disagree on purpose: the voiced frame is all zeros and the silent one
  // is loud. At 16 kHz the verdict has to win for this test to pass.
  const auto voiced = MakeFrame(Frame::kVadActive, 0);
  const auto silent = MakeFrame(Frame::kVadPassive, 3000);
  rig.source->OnPlayoutFrame(*voiced, false);
  rig.source->OnPlayoutFrame(*voiced, false);
  // Resets the count at two, so the next two voiced frames reach only two of the three needed and
  // the one after them sends the start.
  rig.source->OnPlayoutFrame(*silent, false);
  rig.source->OnPlayoutFrame(*voiced, false);
  rig.source->OnPlayoutFrame(*voiced, false);
  EXPECT_TRUE(rig.VadItems().empty());
  rig.source->OnPlayoutFrame(*voiced, false);
  EXPECT_EQ(rig.VadItems(), std::vector<int>{1});
  rig.source->Tick();  // voiced
  // No frame arrived since the last tick, and such a tick counts as silent.
  rig.source->Tick();  // silent 1
  // One voiced frame is enough to make the next tick voiced, even though a start needs three. The
  // silent ticks around it are then not consecutive, and the end waits for two in a row.
  rig.source->OnPlayoutFrame(*voiced, false);
  rig.source->Tick();  // voiced again
  rig.source->Tick();  // silent 1
  EXPECT_TRUE(rig.VadItems().empty());
  rig.source->Tick();  // silent 2
  EXPECT_EQ(rig.VadItems(), std::vector<int>{0});
}

TEST(AudioNetEqVoiceTest, FrameVoiceDecisions) {
  struct Case {
    const char* name;
    const char* config;
    Frame::VADActivity vad;
    int16_t sample;  // constant: the RMS level
    Frame::SpeechType type;
    bool muted;
    bool voice;
  };
  // With fixVadAD on, comfort noise is not voice even when loud, and concealment is judged by its
  // level whatever the VAD says. Both configurations turn on enVadDetailStats because the decision
  // is read from the attribute it adds.
  const char* fix = R"({"simultaneousInterpretationConfig":{"fixVadAD":true,"enVadDetailStats":true}})";
  const char* plain = R"({"simultaneousInterpretationConfig":{"enVadDetailStats":true}})";
  const Case cases[] = {
      {"certain voice", plain, Frame::kVadActive, 0, Frame::kNormalSpeech, false, true},
      {"muted is never voice", plain, Frame::kVadActive, 3000, Frame::kNormalSpeech, true, false},
      {"passive is silent", plain, Frame::kVadPassive, 3000, Frame::kNormalSpeech, false, false},
      {"unknown at 327", plain, Frame::kVadUnknown, 327, Frame::kNormalSpeech, false, false},
      {"unknown at 328", plain, Frame::kVadUnknown, 328, Frame::kNormalSpeech, false, true},
      {"comfort noise without the fix", plain, Frame::kVadActive, 0, Frame::kCNG, false, true},
      {"comfort noise with the fix", fix, Frame::kVadActive, 3000, Frame::kCNG, false, false},
      {"concealment with the fix reads the level", fix, Frame::kVadActive, 100, Frame::kPLC, false, false},
      {"loud concealment with the fix", fix, Frame::kVadPassive, 3000, Frame::kPLC, false, true},
      {"muted with the fix", fix, Frame::kVadUnknown, 3000, Frame::kPLC, true, false},
  };
  // Above 16 kHz the release's VAD does not run: "active" reads the level.
  const Case wide[] = {
      {"active silence at 48 kHz", plain, Frame::kVadActive, 0, Frame::kNormalSpeech, false, false},
      {"active tone at 48 kHz", plain, Frame::kVadActive, 328, Frame::kNormalSpeech, false, true},
  };
  for (const Case& c : wide) {
    Rig rig(c.config);
    rig.source->EnableVadNotifier("session-1", true);
    rig.source->OnPlayoutFrame(*MakeFrame(c.vad, c.sample, c.type, 48000), c.muted);
    // Each case has its own rig and feeds a single frame, so the text is one leftover flag after a
    // dash.
    EXPECT_EQ(rig.Stats()["attr_audio_frame_vad_details"].asString(), c.voice ? "-1" : "-0") << c.name;
  }
  for (const Case& c : cases) {
    Rig rig(c.config);
    rig.source->EnableVadNotifier("session-1", true);
    rig.source->OnPlayoutFrame(*MakeFrame(c.vad, c.sample, c.type), c.muted);
    EXPECT_EQ(rig.Stats()["attr_audio_frame_vad_details"].asString(), c.voice ? "-1" : "-0") << c.name;
  }
}

TEST(AudioNetEqVoiceTest, FrameFlagsKeepTheNewestThousand) {
  Rig rig(R"({"simultaneousInterpretationConfig":{"enVadDetailStats":true}})");
  rig.source->EnableVadNotifier("session-1", true);
  // Had these four been kept in a row, they could have shown up as an f digit; the zeros-only
  // check below would catch them.
  for (int i = 0; i < 4; ++i) rig.source->OnPlayoutFrame(*MakeFrame(Frame::kVadActive, 0), false);
  for (int i = 0; i < 1000; ++i) rig.source->OnPlayoutFrame(*MakeFrame(Frame::kVadPassive, 0), false);
  const std::string text = rig.Stats()["attr_audio_frame_vad_details"].asString();
  EXPECT_EQ(text.find_first_not_of("0 "), std::string::npos) << "the four voiced frames were the oldest";
  // 1000 flags make 250 hex digits in 25 groups of ten, with 24 spaces between them.
  EXPECT_EQ(text.size(), 250u + 24u);
  EXPECT_EQ(rig.Stats()["attr_audio_frame_vad_details"].asString(), " ") << "emptied by the report";
}

}  // namespace
}  // namespace audio_neteq_test
}  // namespace vela::media
