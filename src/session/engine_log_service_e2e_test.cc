// The statistics reporter end to end: engines of the call stage join with
// log-service credentials from the scheduling answer, and the loopback log
// service checks, decodes and keeps what they post.
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/e2e/engine_onepc_stage.h"
#include "testing/fake_v4l2/fake_v4l2.h"
// After the stage: its headers name the archive's rtc:: from within vela.
#include "src/linux/engine_device_monitor_linux.h"
#include "src/session/engine_event_reporter.h"

namespace vela::onepc_e2e {
namespace {

// The camera of a peer started with one (a fake V4L2 device).
constexpr char kLogCamera[] = "usb-log-cam";
void AddFakeCamera() {
  static const VelaFakeV4l2Size sizes[] = {{kWidth, kHeight}};
  vela_fake_v4l2_reset();
  VelaFakeV4l2Device camera{.card = "Log Cam", .bus_info = kLogCamera, .sizes = sizes, .size_count = 1};
  vela_fake_v4l2_add(0, &camera);
}

using vela::testing::DecodedLog;
using vela::testing::HttpsTestServer;

class LogServiceCallTest : public OnePcCallTest {
 protected:
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    options.scheduling.with_log_service = true;
    options.scheduling.log_lifetime_s = lifetime_s_;
  }
  HttpsTestServer& log_service() { return services_->scheduling().server(); }
  // The call's extras with the web-tracking host: the log service itself.
  std::string Extras() {
    Json::Value root;
    Json::Reader().parse(kDefaultPathExtras, root);
    root["logWebTrackingHost"] = log_service().address(0);
    return Json::FastWriter().write(root);
  }
  // The logs of every accepted group, in arrival order.
  std::vector<DecodedLog> Logs() {
    std::vector<DecodedLog> logs;
    for (const auto& post : log_service().LogPosts()) {
      if (post.error.empty()) logs.insert(logs.end(), post.logs.begin(), post.logs.end());
    }
    return logs;
  }
  static bool HasEvent(const std::vector<DecodedLog>& logs, const std::string& event) {
    return std::any_of(logs.begin(), logs.end(), [&](const DecodedLog& l) { return l.Get("event") == event; });
  }
  // The first record of `event`; null when none.
  static const DecodedLog* First(const std::vector<DecodedLog>& logs, const std::string& event) {
    for (const DecodedLog& log : logs)
      if (log.Get("event") == event) return &log;
    return nullptr;
  }
  // The records of the run once `event` has arrived.
  std::vector<DecodedLog> LogsOnce(const std::string& event) {
    std::vector<DecodedLog> logs;
    EXPECT_TRUE(Eventually(
        [&] {
          logs = Logs();
          return HasEvent(logs, event);
        },
        30000, 250))
        << event << ": " << log_service().LogPosts().size() << " posts";
    return logs;
  }
  static int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Every issued secret of the run, the log service's credentials included.
  std::vector<std::string> Secrets() {
    std::vector<std::string> secrets = RunSecrets();
    for (const auto& keys : log_service().LogKeys()) {
      for (const std::string& s : {keys.access_key_secret, keys.security_token})
        if (s.size() >= 8) secrets.push_back(s);
    }
    return secrets;
  }
  // Fails for each secret found in `text` (`where` names it).
  void ExpectNoSecret(const std::vector<std::string>& secrets, const std::string& text, const std::string& where) {
    for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << where;
  }
  void ExpectNoSecretAnywhere(Engine& e) {
    const std::vector<std::string> secrets = Secrets();
    ASSERT_FALSE(secrets.empty());
    for (const auto& post : log_service().LogPosts()) {
      for (const auto& log : post.logs)
        for (const auto& [k, v] : log.contents) ExpectNoSecret(secrets, v, "record " + k);
    }
    for (const auto& post : log_service().SessionPosts()) ExpectNoSecret(secrets, post.request.body, "session post");
    ExpectNoSecret(secrets, e.events.All(), "peer output");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work_dir_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ExpectNoSecret(secrets, text, entry.path().string());
    }
  }

  int lifetime_s_ = 3600;
};

TEST_F(LogServiceCallTest, RecordsOfACallArriveSignedInOrderWithTheirCommonFields) {
  ASSERT_TRUE(StartPeer(alice_, Extras().c_str()));
  ASSERT_TRUE(Join(alice_));
  ASSERT_EQ(alice_.process->Call("mute-audio 1", 5000), "0");
  ASSERT_EQ(alice_.process->Call("leave", 5000), "0");
  std::vector<DecodedLog> logs;
  ASSERT_TRUE(Eventually(
      [&] {
        logs = Logs();
        return HasEvent(logs, "LeaveChannel") && HasEvent(logs, "MuteLocalAudio");
      },
      30000, 250))
      << log_service().LogPosts().size() << " posts";
  const auto counts = log_service().LogCounts();
  EXPECT_EQ(counts.refused_signature, 0);
  EXPECT_EQ(counts.refused_group, 0);
  for (const char* event : {"join_mvx", "join_detail", "MuteLocalAudio", "LeaveChannel"})
    EXPECT_TRUE(HasEvent(logs, event)) << event;
  for (const DecodedLog& log : logs) {
    SCOPED_TRACE(log.Get("event"));
    EXPECT_EQ(log.Get("sdkvrs"), RtcEngine::GetSDKVersion());
    EXPECT_TRUE(log.Has("vxq"));
    EXPECT_TRUE(log.Has("logCatgory"));
    if (log.Has("date")) {
      const int64_t date = std::stoll(log.Get("date"));
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      EXPECT_LT(std::llabs(now - date), 120000) << date;
    }
  }
  for (const DecodedLog& log : logs) {
    if (log.Get("event") != "MuteLocalAudio") continue;
    EXPECT_EQ(log.Get("module"), "api");
    EXPECT_EQ(log.Get("attr_param"), "mute=true");
    EXPECT_EQ(log.Get("usrid"), "alice");
    EXPECT_EQ(log.Get("apid"), kApp);
    EXPECT_EQ(log.Get("roomName"), kChannel);
  }
  for (const DecodedLog& log : logs) {
    if (log.Get("event") == "join_mvx") {
      EXPECT_FALSE(log.Get("joinid").empty());
    }
  }
  // Sequence numbers: none missing, none twice, oldest first (the records
  // made before the keys arrived lead).
  const auto seq = log_service().LogField("qlsseq");
  EXPECT_EQ(seq.missing, 0);
  EXPECT_EQ(seq.gaps, 0);
  EXPECT_EQ(seq.duplicates, 0);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(std::stoll(logs.front().Get("qlsseq")), seq.min);
  for (size_t i = 1; i < logs.size(); ++i)
    EXPECT_LT(std::stoll(logs[i - 1].Get("qlsseq")), std::stoll(logs[i].Get("qlsseq")));
  // The peer's set-up calls came before its join brought the keys.
  auto first = [&](const std::string& event) {
    for (size_t i = 0; i < logs.size(); ++i)
      if (logs[i].Get("event") == event) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GE(first("SubscribeAllRemoteAudioStreams"), 0);
  EXPECT_LT(first("SubscribeAllRemoteAudioStreams"), first("join_mvx"));
  EXPECT_LT(first("SubscribeAllRemoteVideoStreams"), first("join_mvx"));

  // Session records of the join and the leave at the web-tracking path.
  std::vector<vela::testing::SessionPost> posts;
  ASSERT_TRUE(Eventually(
      [&] {
        posts = log_service().SessionPosts();
        return posts.size() >= 2;
      },
      20000, 250));
  bool leave = false;
  for (const auto& post : posts) {
    EXPECT_EQ(post.error, "") << post.request.body;
    EXPECT_EQ(post.topic, "session");
    EXPECT_EQ(post.request.query, "APIVersion=0.6.0");
    ASSERT_EQ(post.logs.size(), 1u);
    Json::Value record;
    ASSERT_TRUE(Json::Reader().parse(post.logs[0], record));
    EXPECT_EQ(record["sdkvrs"].asString(), RtcEngine::GetSDKVersion());
    EXPECT_TRUE(record.isMember("vxq"));
    if (record["event"].asString() == "leave") leave = true;
  }
  EXPECT_TRUE(leave) << posts.size();
  ExpectNoSecretAnywhere(alice_);
}

class ShortLivedKeysCallTest : public LogServiceCallTest {
 protected:
  ShortLivedKeysCallTest() { lifetime_s_ = 8; }
};

TEST_F(ShortLivedKeysCallTest, KeysAreRefreshedBeforeTheyExpireAndLaterPostsCarryTheNewOnes) {
  ASSERT_TRUE(StartPeer(alice_, Extras().c_str()));
  ASSERT_TRUE(Join(alice_));
  // Records keep coming while the keys age.
  int refreshed_index = -1;
  const bool rotated = Eventually(
      [&] {
        static int mute = 0;
        alice_.process->Call("mute-audio " + std::to_string(mute ^= 1), 5000);
        for (const auto& keys : log_service().LogKeys()) {
          if (keys.origin == "refresh") refreshed_index = std::max(refreshed_index, keys.index);
        }
        if (refreshed_index < 0) return false;
        for (const auto& post : log_service().LogPosts()) {
          if (post.error.empty() && post.key_set >= refreshed_index) return true;
        }
        return false;
      },
      40000, 500);
  ASSERT_TRUE(rotated) << log_service().LogKeys().size() << " key sets";
  const auto counts = log_service().LogCounts();
  EXPECT_EQ(counts.refused_signature, 0);
  EXPECT_GE(counts.refreshes, 1);
  // The refresh went out before the join's keys expired.
  const auto keys = log_service().LogKeys();
  const auto refreshes = log_service().Requests("/v1/users/alice/log-service/");
  ASSERT_FALSE(refreshes.empty());
  ASSERT_FALSE(keys.empty());
  EXPECT_LT(refreshes.front().arrival_ms, keys.front().valid_until_ms);
  EXPECT_EQ(log_service().LogField("qlsseq").gaps, 0);
  ExpectNoSecretAnywhere(alice_);
}


TEST_F(ShortLivedKeysCallTest, AnswersWithoutANewTokenLeaveTheEnginesTokenAsItWas) {
  // Due every loop pass once 3 s old; none of these answers renews them.
  ASSERT_TRUE(log_service().Script(0, "/v1/users/alice/log-service/", {{200, "not json"}, {200, "{}"}}));
  ASSERT_TRUE(StartPeer(alice_, Extras().c_str()));
  ASSERT_TRUE(Join(alice_));
  std::vector<vela::testing::RecordedRequest> refreshes;
  ASSERT_TRUE(Eventually(
      [&] {
        refreshes = log_service().Requests("/v1/users/alice/log-service/");
        return refreshes.size() >= 3;
      },
      30000, 250))
      << refreshes.size();
  const std::string token = refreshes.front().Header("Authorization");
  EXPECT_FALSE(token.empty());
  for (const auto& r : refreshes) {
    EXPECT_EQ(r.Header("Authorization"), token);
    Json::Value body;
    ASSERT_TRUE(Json::Reader().parse(r.body, body)) << r.body;
    EXPECT_EQ(body["securityToken"].asString(), token);
    EXPECT_EQ(body["appId"].asString(), kApp);
    EXPECT_EQ(body["channelId"].asString(), kChannel);
  }
  // One at a time: the loop's passes are 5 s apart.
  for (size_t i = 1; i < refreshes.size(); ++i)
    EXPECT_GE(refreshes[i].arrival_ms - refreshes[i - 1].arrival_ms, 4000);
  ExpectNoSecretAnywhere(alice_);
}

TEST_F(LogServiceCallTest, AFailedSessionPostIsRepeatedOnceFiveSecondsLater) {
  ASSERT_TRUE(log_service().Script(0, "/logstores/webtracking/track", {{500, "busy"}, {200, "{}"}}));
  ASSERT_TRUE(StartPeer(alice_, Extras().c_str()));
  ASSERT_TRUE(Join(alice_));
  // The first post (the join's record) is answered 500; the same body comes
  // once more 5 s later, and not a third time.
  std::vector<vela::testing::SessionPost> posts;
  auto same = [&](const std::string& body) {
    std::vector<int64_t> at;
    for (const auto& p : posts)
      if (p.request.body == body) at.push_back(p.request.arrival_ms);
    return at;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        posts = log_service().SessionPosts();
        return !posts.empty() && same(posts[0].request.body).size() >= 2;
      },
      20000, 250));
  EXPECT_EQ(posts[0].request.status, 500);
  const std::vector<int64_t> at = same(posts[0].request.body);
  const int64_t gap = at[1] - at[0];
  EXPECT_GE(gap, 5000);
  EXPECT_LT(gap, 8000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  posts = log_service().SessionPosts();
  EXPECT_EQ(same(posts[0].request.body).size(), 2u);
  // Every other post was answered at once: none repeated.
  for (const auto& p : posts) {
    if (p.request.body != posts[0].request.body) {
      EXPECT_EQ(same(p.request.body).size(), 1u) << p.request.body;
    }
  }
}


// The device monitor detects the network type once, when the engine starts,
// and reports it as the initial one: recorded, not sent as a record of its
// own, it names "vxq" of the records from then on. The records carry the
// device's description and the session's fields beside it, and the pre-room
// id until the media-service join.
TEST_F(LogServiceCallTest, TheStartingNetworkTypeAndTheDeviceNameTheRecords) {
  const std::string network = vela::rtc::NetworkTypeCodeName(vela::rtc::DeviceMonitorLinux().DetectNetworkType());
  const vela::rtc::DeviceHardwareInfo device = vela::rtc::DeviceMonitorLinux::CollectHardwareInfo();
  ASSERT_TRUE(StartPeer(alice_, Extras().c_str()));
  ASSERT_TRUE(Join(alice_));
  ASSERT_EQ(alice_.process->Call("mute-audio 1", 5000), "0");
  const std::vector<DecodedLog> logs = LogsOnce("MuteLocalAudio");
  EXPECT_EQ(log_service().LogCounts().refused_signature, 0);
  EXPECT_FALSE(HasEvent(logs, "network_type_change")) << "the initial type is recorded only";
  const DecodedLog* before = First(logs, "SubscribeAllRemoteAudioStreams");
  const DecodedLog* join = First(logs, "join_mvx");
  const DecodedLog* mute = First(logs, "MuteLocalAudio");
  ASSERT_TRUE(before && join && mute);
  // Every record from the join on, in arrival order.
  bool joined = false;
  int checked = 0;
  for (const DecodedLog& log : logs) {
    joined = joined || &log == join;
    if (!joined || log.Get("logCatgory") == "log") continue;
    SCOPED_TRACE(log.Get("event"));
    ++checked;
    EXPECT_EQ(log.Get("vxq"), network);
    EXPECT_EQ(log.Get("osn"), "Linux");
    EXPECT_EQ(log.Get("osv"), device.os_version);
    EXPECT_EQ(log.Get("udid"), device.udid);
    EXPECT_EQ(log.Get("sdkvrs"), RtcEngine::GetSDKVersion());
  }
  EXPECT_GE(checked, 2);
  // The pre-room id names the time before the join; the join's record is
  // its last.
  EXPECT_EQ(before->Get("preRoomId").size(), 32u);
  EXPECT_EQ(join->Get("preRoomId"), before->Get("preRoomId"));
  EXPECT_FALSE(join->Get("joinid").empty());
  EXPECT_FALSE(mute->Has("preRoomId"));
  EXPECT_FALSE(mute->Has("joinid")) << "an API record is no join record";
  EXPECT_FALSE(mute->Get("roomId").empty());
  EXPECT_EQ(mute->Get("usrid"), "alice");
  EXPECT_EQ(mute->Get("usrn"), "alice");
  EXPECT_EQ(mute->Get("apid"), kApp);
  EXPECT_EQ(mute->Get("roomName"), kChannel);
}

// The scheduling service's clock runs behind: the join measures the offset,
// and the records made from then on carry their dates shifted by it; those
// made before it stay on the local clock. "vxq" is still matched to the
// local date of the record.
class SkewedClockCallTest : public LogServiceCallTest {
 protected:
  static constexpr int64_t kSkewMs = -5400000;  // the service 90 minutes behind
  // The offset is taken from a time in whole seconds (rounded) over a
  // loopback round trip.
  static constexpr int64_t kToleranceMs = 1500;
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    LogServiceCallTest::AdjustServices(options);
    options.scheduling.clock_skew_ms = kSkewMs;
  }
};

TEST_F(SkewedClockCallTest, RecordDatesAreShiftedByTheServersClockOffset) {
  const std::string network = vela::rtc::NetworkTypeCodeName(vela::rtc::DeviceMonitorLinux().DetectNetworkType());
  const int64_t started = WallMs();
  ASSERT_TRUE(StartPeer(alice_, Extras().c_str()));
  const int64_t ready = WallMs();
  ASSERT_TRUE(Join(alice_));
  const int64_t mute_from = WallMs();
  ASSERT_EQ(alice_.process->Call("mute-audio 1", 5000), "0");
  const int64_t mute_to = WallMs();
  const std::vector<DecodedLog> logs = LogsOnce("MuteLocalAudio");
  EXPECT_EQ(log_service().LogCounts().refused_signature, 0);
  const DecodedLog* before = First(logs, "SubscribeAllRemoteAudioStreams");
  const DecodedLog* mute = First(logs, "MuteLocalAudio");
  ASSERT_TRUE(before && mute);
  const int64_t before_date = std::stoll(before->Get("date"));
  EXPECT_GE(before_date, started - kToleranceMs);
  EXPECT_LE(before_date, ready + kToleranceMs);
  const int64_t mute_date = std::stoll(mute->Get("date"));
  EXPECT_GE(mute_date, mute_from + kSkewMs - kToleranceMs) << mute_date - mute_from;
  EXPECT_LE(mute_date, mute_to + kSkewMs + kToleranceMs) << mute_date - mute_to;
  EXPECT_EQ(mute->Get("vxq"), network);
  // Every record after the join is shifted alike: none on the local clock.
  bool joined = false;
  for (const DecodedLog& log : logs) {
    joined = joined || log.Get("event") == "join_mvx";
    if (!joined || !log.Has("date") || log.Get("logCatgory") == "log") continue;
    EXPECT_LT(std::stoll(log.Get("date")), started + kSkewMs / 2) << log.Get("event");
  }
}

// The peer exits right after its engine's Destroy while the producer's
// sender waits for a late answer and a newer record waits behind it: exit
// waits for the producer's threads (its drain, at most 2 s), so the record
// still arrives, and the process ends by itself with status 0.
TEST_F(LogServiceCallTest, ExitRightAfterDestroyWaitsForTheProducersLastRecords) {
  const std::string posts = "/logstores/rtc/shards/lb";
  ASSERT_TRUE(log_service().Script(0, posts, {{200, "", 1500}}));
  ASSERT_TRUE(StartPeer(alice_, Extras().c_str()));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(Eventually([&] { return !log_service().Requests(posts).empty(); }, 30000, 50));
  ASSERT_EQ(alice_.process->Call("mute-audio 0", 5000), "0");
  // In the producer's group by now, behind the post in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_TRUE(alice_.process->Quit()) << "the peer did not exit by itself with status 0";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
  EXPECT_LT(took.count(), 10000);
  std::printf("peer exit with a post in flight: %lld ms\n", static_cast<long long>(took.count()));
  bool arrived = false;
  for (const DecodedLog& log : Logs())
    arrived = arrived || (log.Get("event") == "MuteLocalAudio" && log.Get("attr_param") == "mute=false");
  EXPECT_TRUE(arrived) << "the record made before the exit was lost";
}

// The capturer reports its start (12005) and stop (12011) to the conference
// client's registry, and from there they become the engine's records.
TEST_F(LogServiceCallTest, CameraStartAndStopRecordsComeFromTheCapturer) {
  ASSERT_TRUE(StartPeer(alice_, Extras().c_str(), false, {std::string(kCameraEnv) + "=" + kLogCamera}));
  ASSERT_TRUE(Join(alice_));
  auto device_record = [&](const std::string& event) {
    for (const DecodedLog& log : Logs()) {
      if (log.Get("module") == "video_device" && log.Get("event") == event) return std::optional<DecodedLog>(log);
    }
    return std::optional<DecodedLog>();
  };
  ASSERT_TRUE(Eventually([&] { return device_record("start").has_value(); }, 30000, 250));
  ASSERT_EQ(alice_.process->Call("camera 0", 5000), "0");
  ASSERT_TRUE(Eventually([&] { return device_record("stop").has_value(); }, 30000, 250));
  for (const char* event : {"start", "stop"}) {
    const DecodedLog log = *device_record(event);
    EXPECT_EQ(log.Get("logCatgory"), "channel_stats");
    EXPECT_FALSE(log.Get("participantId").empty()) << event;
    EXPECT_EQ(log.Get("usrid"), "alice");
    EXPECT_TRUE(log.Has("vxq"));
  }
  EXPECT_EQ(log_service().LogField("qlsseq").gaps, 0);
}

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) {
  if (getenv(vela::onepc_e2e::kPeerUserEnv) && !vela::onepc_e2e::Env(vela::onepc_e2e::kCameraEnv).empty())
    vela::onepc_e2e::AddFakeCamera();
  return vela::onepc_e2e::PeerOrTestsMain(argc, argv);
}
