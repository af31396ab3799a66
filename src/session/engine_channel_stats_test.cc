/*
 * Checks `EngineStats` by feeding it JSON texts assembled from small string helpers and reading
 * the outcome back from `records()`, from `GetRtcEngineStats()` or from a listener's log. The
 * fixture supplies a clock that moves when a test assigns to it, which makes durations and join
 * costs exact. Parsing tests call `ParseChannelStats` directly on the test's thread. Dispatch
 * tests send events through an `EventDispatcher` and must collect the log with `Take`, which first
 * waits for the posted callbacks to run. State carries over between calls within one test, so the
 * order of the parsed texts is part of what several tests check.
 */
#include "src/session/engine_channel_stats.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {
namespace {

// One channel-stats element of a "statistics_for_app" text.
std::string Element(const std::string& reports, const std::string& owner = "") {
  // `owner` is pasted in raw right after the category, so it has to be empty or start with its own
  // comma, as the result of `Remote` does. `reports` is one or more `Report` results, which the
  // caller joins with commas.
  return R"({"logCatgory":"channel_stats")" + owner + R"(,"reports":[)" + reports + "]}";
}
// `attr` holds the bare members of the object without braces; an empty string still gives valid
// JSON, a report with no attributes.
std::string Report(const std::string& module, const std::string& attr) {
  return R"({"event":"stats","module":")" + module + R"(","attr":{)" + attr + "}}";
}
// The ids are not escaped, so tests must pass plain text without quotes or backslashes.
std::string Remote(const std::string& participant, const std::string& user) {
  return R"(,"remoteParticipantId":")" + participant + R"(","remoteUserId":")" + user + R"(")";
}

class EngineStatsTest : public ::testing::Test {
 protected:
  // The clock lambda reads `now_ms_` at the time of the call, so a test moves time by assigning to
  // it. `now_ms_` is declared before `stats_` and therefore already holds 1000 if the constructor
  // calls the clock. Joins in the tests are measured from 1000.
  EngineStatsTest() : stats_([this] { return now_ms_; }) { stats_.ResetSession(1000); }
  int64_t now_ms_ = 1000;
  EngineStats stats_;
};

TEST_F(EngineStatsTest, SendReportsFillTheLocalRecordsAndTheSummary) {
  stats_.SetJoinSuccess(1200);  // 200 ms after the join start
  now_ms_ = 5000;
  // 50 frames over 2000 ms give the 25 frames per second expected below. The report is made once
  // but both rounds expect the rate, so parsing a statistics text must not clear it.
  stats_.OnLocalRenderReport(EngineStats::kRenderCamera, 2000, 50);
  // The `_sim` attributes are strings that themselves contain JSON, hence the escaped quotes: the
  // parser has to decode them a second time. The bitrate 1499500 lies between two kilobit values
  // to show how the summary rounds.
  const std::string text =
      "[" +
      Element(Report("audio_send_stream", R"("attr_bitrate":32000,"attr_bytes":4000,"attr_average_volume":30)") + "," +
              Report("video_send_stream",
                     R"("attr_bitrate":1499500,"attr_bytes":187000,"attr_duration_ms":1000,)"
                     R"("attr_capture_frames":30,"attr_network_send_frames":29,)"
                     R"("attr_stream_options":"audio:mic,video:camera",)"
                     R"("attr_enc_frames_sim":"[{\"0\":0},{\"1\":12},{\"2\":5}]",)"
                     R"("attr_enc_bitrates_sim":"[{\"0\":100},{\"1\":700}]",)"
                     R"("attr_encoded_framerate_sim":"[{\"0\":7}]",)"
                     R"("attr_resolution_sim":"[{\"resolution\":\"640*360\"}]","attr_cap_resolution":"1280*720")")) +
      "]";
  // Parsing the same text twice separates running totals from figures of the last report:
  // `sentBytes` goes from 191000 to 382000 while the bitrates stay as they were.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    stats_.ParseChannelStats(text);
    const auto r = stats_.records();
    EXPECT_EQ(r.audio.audioTrack, 1);
    EXPECT_EQ(r.audio.sentBitrate, 32000);
    EXPECT_EQ(r.audio.averageVolume, 30);
    EXPECT_EQ(r.camera.videoTrack, 1);
    // The record keeps bits per second as reported, whereas the summary counts kilobits.
    EXPECT_EQ(r.camera.sentBitrate, 1499500);
    EXPECT_EQ(r.camera.captureFrameRate, 30);
    EXPECT_EQ(r.camera.sentFrameRate, 29);
    EXPECT_EQ(r.camera.renderFrameRate, 25);
    // Layer "2" encoded frames too, but its 5 are fewer than the 12 of layer "1".
    EXPECT_EQ(r.camera.encoderBitrate, 700);   // layer "1" is the one sending
    // A list that lacks the active layer reads -1, which keeps it distinct from an attribute that
    // is absent and reads 0.
    EXPECT_EQ(r.camera.encodeFrameRate, -1);   // no entry for layer "1"
    EXPECT_EQ(r.camera.encodeQp, 0);           // attribute absent
    EXPECT_EQ(r.camera.encodeWidth, 640);
    EXPECT_EQ(r.camera.encodeHeight, 360);
    EXPECT_EQ(r.camera.captureWidth, 1280);
    EXPECT_EQ(r.camera.captureHeight, 720);
    EXPECT_EQ(r.screen.videoTrack, 0);
    const RtcEngineStats s = stats_.GetRtcEngineStats();
    // 1499500 bits per second round to 1500 kilobits; cutting off the fraction would give 1499.
    EXPECT_EQ(s.sentBitrate, 32 + 1500);
    EXPECT_EQ(s.sentAudioBitrate, 32);
    EXPECT_EQ(s.sentVideoBitrate, 1500);
    // Byte counters accumulate over the session; rates do not.
    EXPECT_EQ(s.sentBytes, 191000u * round);
    EXPECT_EQ(s.sentAudioBytes, 4000u * round);
    EXPECT_EQ(s.sentVideoBytes, 187000u * round);
    // 3800 ms: the clock at 5000 less the join success at 1200, not less the join start at 1000.
    EXPECT_EQ(s.duration, 5000 - 1000 - 200);
    EXPECT_EQ(s.joinTimeOffset, 200);
  }
}

// The sent video's statistics come from readings on a timer of their own: a
// report whose video source had no new reading (no entry) keeps the stream's
// last bitrate in the summary once; a second such report, the stream gone
// quiet, reads 0; each track holds its own.
TEST_F(EngineStatsTest, ASentStreamWithoutANewReadingKeepsItsBitrateOneReport) {
  const std::string audio = Report("audio_send_stream", R"("attr_bitrate":32000)");
  const std::string camera = Report("video_send_stream", R"("attr_bitrate":800000,"attr_stream_options":"video:camera")");
  // Without stream options the report counts as the screen's, so this stream and the camera's are
  // held separately.
  const std::string screen = Report("video_send_stream", R"("attr_bitrate":300000)");
  struct Step {
    std::string reports;
    int video_kbps;
  } steps[] = {
      {audio, 0},                                  // nothing sent yet: nothing to hold
      {audio + "," + camera + "," + screen, 1100},
      {audio + "," + camera, 1100},                // the screen's reading late
      {audio, 800},                                // the camera's late; the screen's twice
      {audio, 0},
      {audio + "," + screen, 300},
  };
  // The steps share one `stats_` and depend on their order. In the fourth, the camera misses its
  // first reading and still counts 800, while the screen misses its second and drops out, so 1100
  // becomes 800.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reports);
    stats_.ParseChannelStats("[" + Element(step.reports) + "]");
    const RtcEngineStats s = stats_.GetRtcEngineStats();
    EXPECT_EQ(s.sentVideoBitrate, step.video_kbps);
    // The held bitrate has to enter the total as well, or the total would disagree with its audio
    // and video parts.
    EXPECT_EQ(s.sentBitrate, 32 + step.video_kbps);
  }
  // A new session holds nothing of the last.
  stats_.ParseChannelStats("[" + Element(audio + "," + camera) + "]");
  // The camera's 800 would still be held for the next report here, so the 0 expected below comes
  // from the reset alone.
  stats_.ResetSession(2000);
  stats_.ParseChannelStats("[" + Element(audio) + "]");
  EXPECT_EQ(stats_.GetRtcEngineStats().sentVideoBitrate, 0);
}

// The active layer and the per-layer values, and which record a send
// report fills.
TEST_F(EngineStatsTest, LayerAndKindOfAVideoSendReport) {
  // The first case has no layer with frames and the last has no frame counts at all; both fall
  // back to layer "0". Text that is not JSON reads -1, like a list without the layer.
  struct Case {
    const char* attr;
    // 1 stands for the camera record and 2 for the screen record, the values `videoTrack` takes.
    int kind;
    int encoder_bitrate;
  } cases[] = {
      {R"("attr_enc_frames_sim":"[{\"0\":0}]","attr_enc_bitrates_sim":"[{\"0\":9}]")", 2, 9},
      {R"("attr_enc_frames_sim":"[{\"0\":0},{\"1\":3}]","attr_enc_bitrates_sim":"[{\"0\":9},{\"1\":4}]")", 2, 4},
      {R"("attr_enc_bitrates_sim":"not json")", 2, -1},
      {R"("attr_stream_options":"video:camera","attr_enc_bitrates_sim":"[{\"0\":5}]")", 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr);
    stats_.ParseChannelStats("[" + Element(Report("video_send_stream", c.attr)) + "]");
    const auto r = stats_.records();
    const LocalVideoStats& v = c.kind == 1 ? r.camera : r.screen;
    EXPECT_EQ(v.videoTrack, c.kind);
    // The last case fills the camera after three screen cases, so this also shows that a new
    // report clears the record left by the one before.
    EXPECT_EQ((c.kind == 1 ? r.screen : r.camera).videoTrack, 0);
    EXPECT_EQ(v.encoderBitrate, c.encoder_bitrate);
  }
}

// Alice's audio arrives in two elements, which tells apart what is replaced per user (her record)
// from what is summed over the reports (the summary).
TEST_F(EngineStatsTest, ReceiveReportsEstimateLossAndKeepOneEntryPerUser) {
  const std::string text =
      "[" + Element(Report("audio_recv_stream", R"("attr_bitrate":24000,"attr_bytes":100,"attr_packets":800,"attr_recv_lossrate":0.2)"),
                    Remote("p1", "alice")) +
      "," +
      Element(Report("audio_recv_stream", R"("attr_bitrate":30000,"attr_bytes":50,"attr_packets":10,"attr_recv_lossrate":1)"),
              Remote("p2", "bob")) +
      "," +
      Element(Report("audio_recv_stream", R"("attr_bitrate":26000,"attr_bytes":10,"attr_packets":0,"attr_recv_lossrate":0)") + "," +
                  Report("audio_neteq", R"("attr_frozen_time":7,"attr_speech_expand_rate":3)"),
              Remote("p1", "alice")) +
      "," +
      Element(Report("audio_recv_stream", R"("attr_bitrate":1)"), Remote("p3", "")) + "," +  // no owner: skipped
      Element(Report("video_recv_stream",
                     R"("attr_bitrate":500000,"attr_bytes":1000,"attr_packets":100,"attr_duration_ms":2000,)"
                     R"("attr_dec_frames":30,"attr_render_frames":28,"attr_stream_options":"video:camera",)"
                     R"("attr_resolution":"[{\"resolution\":\"320*180\"}]","attr_stuck_time":12,"attr_fec_recovered_packets":9)"),
              Remote("p1", "alice")) +
      "," + Element(Report("bwe", R"("attr_rtt":41,"attr_lossrate":3)")) + "]";
  stats_.ParseChannelStats(text);
  const auto r = stats_.records();
  // The two elements of alice share one entry, and the report with an empty user id makes none.
  ASSERT_EQ(r.remote_audio.size(), 2u);
  EXPECT_STREQ(r.remote_audio[0].userId.c_str(), "alice");
  EXPECT_EQ(r.remote_audio[0].receivedBitrate, 26000);  // the later report's values
  EXPECT_EQ(r.remote_audio[0].audioLossRate, 0);
  EXPECT_EQ(r.remote_audio[0].totalFrozenTime, 7);
  EXPECT_EQ(r.remote_audio[0].speechExpandRate, 3);
  EXPECT_STREQ(r.remote_audio[1].userId.c_str(), "bob");
  // The report gives loss as a fraction, the record as a percentage: 1 becomes 100.
  EXPECT_EQ(r.remote_audio[1].audioLossRate, 100);
  ASSERT_EQ(r.remote_video.size(), 1u);
  const RemoteVideoStats& v = r.remote_video[0];
  EXPECT_STREQ(v.userId.c_str(), "alice");
  EXPECT_EQ(v.videoTrack, 1);
  EXPECT_EQ(v.width, 320);
  EXPECT_EQ(v.height, 180);
  // Frame counts cover the report's period, here 2000 ms, so 30 decoded frames are 15 per second
  // and 28 rendered ones are 14.
  EXPECT_EQ(v.decoderOutputFrameRate, 15);
  EXPECT_EQ(v.rendererOutputFrameRate, 14);
  EXPECT_EQ(v.totalFrozenTime, 12);
  EXPECT_EQ(v.fecRecoveredPackets, 9);
  const RtcEngineStats s = stats_.GetRtcEngineStats();
  // Loss 0.2 of 800 packets: 200 lost of 1000 expected; loss 1 adds
  // neither; the video stream's 100 packets without loss.
  EXPECT_EQ(s.lostPackets, 200u);
  // The count includes the estimated lost packets: 800 / (1 - 0.2) = 1000 for alice, plus 100 of
  // video. At loss 1 the divisor is zero and no estimate exists, so bob's 10 packets are left out.
  EXPECT_EQ(s.receivedPackets, 1100u);
  // Integer division: 20000 / 1100 gives 18.
  EXPECT_EQ(s.receiveLossRate, 200 * 100 / 1100);
  // Bytes need no loss estimate, so bob's 50 count here: 100 + 50 + 10 + 1000.
  EXPECT_EQ(s.receivedBytes, 1160u);
  EXPECT_EQ(s.receivedAudioBytes, 160u);
  EXPECT_EQ(s.receivedVideoBytes, 1000u);
  // Both of alice's reports count, 24 and 26, although her record keeps just the later one.
  EXPECT_EQ(s.receivedAudioBitrate, 24 + 30 + 26);
  EXPECT_EQ(s.receivedVideoBitrate, 500);
  // Half the round trip of 41 ms, with the fraction dropped.
  EXPECT_EQ(s.lastmileDelay, 20);
  EXPECT_EQ(s.sendLossRate, 3);
}

// Texts that are not statistics leave the rates at zero and keep the
// duration and loss of the last good report; wrongly typed members read 0.
TEST_F(EngineStatsTest, UnreadableOrWronglyTypedInputChangesNothingElse) {
  // A delay other than zero has to be in place first; otherwise the zeros expected in the loop
  // would prove nothing.
  stats_.ParseChannelStats("[" + Element(Report("bwe", R"("attr_rtt":100)")) + "]");
  ASSERT_EQ(stats_.GetRtcEngineStats().lastmileDelay, 50);
  // The texts range from empty through valid JSON of the wrong shape to an unfinished, deeply
  // nested array, which the parser must reject without failing.
  for (const char* text : {"", "not json", "{}", "[1,2]", R"([{"logCatgory":"other","reports":[]}])",
                           "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]"}) {
    SCOPED_TRACE(text);
    stats_.ParseChannelStats(text);
    EXPECT_EQ(stats_.GetRtcEngineStats().lastmileDelay, 0);
    EXPECT_TRUE(stats_.records().remote_video.empty());
  }
  stats_.ParseChannelStats("[" +
                           Element(Report("audio_send_stream", R"("attr_bitrate":"32000","attr_bytes":[1],"attr_average_volume":{})")) +
                           "]");
  const auto r = stats_.records();
  // The report itself is well formed, so the audio record is still made; the string "32000" is not
  // converted to a number.
  EXPECT_EQ(r.audio.audioTrack, 1);
  EXPECT_EQ(r.audio.sentBitrate, 0);
  EXPECT_EQ(r.audio.averageVolume, 0);
  EXPECT_EQ(stats_.GetRtcEngineStats().sentBytes, 0u);
}

// Collects the statistics callbacks in order.
class StatsListener : public RtcEngineEventListener {
 public:
  // Each callback logs its kind and one telling field, so a single comparison of lines checks the
  // order as well as the content.
  void OnLocalAudioStats(const LocalAudioStats& s) override { Add("local-audio:" + std::to_string(s.sentBitrate)); }
  void OnLocalVideoStats(const LocalVideoStats& s) override { Add("local-video:" + std::to_string(s.videoTrack)); }
  void OnRemoteAudioStats(const RemoteAudioStats& s) override { Add(std::string("remote-audio:") + s.userId.c_str()); }
  void OnRemoteVideoStats(const RemoteVideoStats& s) override { Add(std::string("remote-video:") + s.userId.c_str()); }
  void OnStats(const RtcEngineStats& s) override { Add("stats:" + std::to_string(s.lastmileDelay)); }
  void OnQualityReport(const tagQualityReport& q) override {
    Add("quality:" + std::to_string(q.rtt) + ":" + q.networkType + ":" + std::to_string(q.cameraUpWidth) + "x" +
        std::to_string(q.cameraUpHeight) + ":" + std::to_string(q.cameraUpBitrate) + ":" +
        std::to_string(q.cameraDownWidth) + ":" + std::to_string(q.cameraDownHardware));
  }
  // The wait must come before the lock: `Add` needs the same mutex on the dispatcher's thread, and
  // holding it while waiting would block both. Moving the vector out leaves it empty, so the next
  // call returns new lines only.
  std::vector<std::string> Take(EventDispatcher& dispatcher) {
    dispatcher.SetVideoTrackEventListener(nullptr);  // returns once earlier posts ran
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(lines_);
  }

 private:
  // Callbacks run on the dispatcher's thread while the test reads on its own, hence the lock.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(EngineStatsTest, EventsReachTheListenerInOrderAndTheMixedAudioAlone) {
  EventDispatcher dispatcher;
  StatsListener listener;
  dispatcher.SetEventListener(&listener);
  const std::string audio = Report("audio_recv_stream", R"("attr_bitrate":1000)");
  // The video send report has no attributes and so goes out as the screen, "local-video:2"; the
  // camera record stays unfilled and is not posted. The delay of 15 is half of `attr_max_rtt`,
  // taken here from an "ice_channel" report.
  const std::string text =
      "[" + Element(Report("audio_send_stream", R"("attr_bitrate":32000)") + "," + Report("video_send_stream", "")) +
      "," + Element(audio, Remote("p1", "alice")) + "," + Element(Report("video_recv_stream", ""), Remote("p1", "alice")) +
      "," + Element(Report("ice_channel", R"("attr_max_rtt":30)")) + "]";
  stats_.OnMvxEvent(vela::media::StatsItem(EngineStats::kChannelStatsEvent, 1, 0, "combine", text), &dispatcher);
  EXPECT_EQ(listener.Take(dispatcher), (std::vector<std::string>{"local-audio:32000", "local-video:2",
                                                                  "remote-audio:alice", "remote-video:alice",
                                                                  "stats:15"}));
  // With the media service's mix present, only the mix goes out as remote
  // audio.
  const std::string mixed = "[" + Element(audio, Remote("p1", "alice")) + "," + Element(audio, Remote("mcu", "")) + "]";
  // The participant "mcu" is accepted with an empty user id and appears as "<mcu>". The text holds
  // no round trip and no send reports, so the delay is back to 0 and no local records follow.
  stats_.OnMvxEvent(vela::media::StatsItem(EngineStats::kChannelStatsEvent, 1, 0, "combine", mixed), &dispatcher);
  EXPECT_EQ(listener.Take(dispatcher), (std::vector<std::string>{"remote-audio:<mcu>", "stats:0"}));
  // Other events change nothing.
  stats_.OnMvxEvent(vela::media::StatsItem("video_device", 1, 12005, "0", ""), &dispatcher);
  EXPECT_TRUE(listener.Take(dispatcher).empty());
  // Without a dispatcher nothing is posted and nothing breaks.
  stats_.OnMvxEvent(vela::media::StatsItem(EngineStats::kChannelStatsEvent, 1, 0, "combine", text), nullptr);
  // Locals are destroyed in reverse order, the listener before the dispatcher, so the dispatcher
  // has to let go of its pointer first.
  dispatcher.SetEventListener(nullptr);
}

TEST_F(EngineStatsTest, QualityReportFieldsAndTheCpuOfTheSummary) {
  EventDispatcher dispatcher;
  StatsListener listener;
  dispatcher.SetEventListener(&listener);
  // Uplink bitrates add up over members and streams, 900 + 300 + 100 = 1300, while the size comes
  // from member "b". On the downlink, the second stream's 1920 must not show up.
  const std::string text = R"({"system":{"c_c":1249,"o_c":2051},"network":{"rtt":42,"n_t":"wifi"},)"
                           R"("video_up":{"a":{"mode":"camera","streams":[{"r":"1280*720","b_r":900},{"r":"640*360","b_r":300}]},)"
                           R"("b":{"mode":"camera","streams":[{"r":"320*180","b_r":100}]}},)"
                           R"("video_down":{"x":{"mode":"camera","streams":[{"r":"640*360","hw":1},{"r":"1920*1080"}]}}})";
  stats_.OnMvxEvent(vela::media::StatsItem(EngineStats::kQualityEvent, 1, 0, "combine", text), &dispatcher);
  // The later member's largest camera replaces the size; the downlink counts
  // each member's first stream only.
  EXPECT_EQ(listener.Take(dispatcher), (std::vector<std::string>{"quality:42:wifi:320x180:1300:640:1"}));
  const RtcEngineStats s = stats_.GetRtcEngineStats();
  // The CPU figures arrive in hundredths of a percent: 1249 reads as 12.
  EXPECT_EQ(s.appCpu, 12);
  // The system figure includes the application's own share: 1249 + 2051 = 3300, which is 33
  // percent.
  EXPECT_EQ(s.systemCpu, 33);
  // A "c_c" that is not an integer leaves the CPU figures.
  stats_.ProcessQualityReport(R"({"system":{"c_c":"x","o_c":1}})", nullptr);
  EXPECT_EQ(stats_.GetRtcEngineStats().appCpu, 12);
  // A long network type is cut to the field.
  stats_.ProcessQualityReport(R"({"network":{"n_t":")" + std::string(40, 'n') + R"("}})", &dispatcher);
  // 31 of the 40 characters remain, and the sections absent from the text read 0 instead of
  // keeping the previous report's values.
  EXPECT_EQ(listener.Take(dispatcher), (std::vector<std::string>{"quality:0:" + std::string(31, 'n') + ":0x0:0:0:0"}));
  dispatcher.SetEventListener(nullptr);
}

TEST_F(EngineStatsTest, ANewSessionStartsFromZero) {
  stats_.ParseChannelStats("[" + Element(Report("audio_send_stream", R"("attr_bytes":10)")) + "]");
  // Makes the join cost 5 ms, so the zero expected after the reset is a real change.
  stats_.SetJoinSuccess(1005);
  ASSERT_EQ(stats_.GetRtcEngineStats().sentBytes, 10u);
  stats_.ResetSession(2000);
  const RtcEngineStats s = stats_.GetRtcEngineStats();
  EXPECT_EQ(s.sentBytes, 0u);
  EXPECT_EQ(s.joinTimeOffset, 0);
  EXPECT_EQ(stats_.records().audio.audioTrack, 0);
}

}  // namespace
}  // namespace vela::rtc
