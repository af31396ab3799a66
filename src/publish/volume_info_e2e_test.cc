// Volume indication through a whole engine: an engine made by
// RtcEngine::Create, switched on through the public API, fed volume items in
// the conference statistics' own form (their names, codes and JSON writer)
// through the engine's statistics path, and heard by the application's
// listener at the real pace.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "include/vela/rtc_engine.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/statistics/conference_statistics_measurement.h"
#include "sdk/base/statistics/conference_statistics_names.h"
#include "sdk/base/statistics/conference_statistics_util.h"
#include "src/api/engine_core_interface.h"
#include "src/engine/engine_collaborators.h"
#include "src/engine/engine_impl.h"
#include "src/publish/engine_audio_volume_info.h"
#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

using Clock = std::chrono::steady_clock;
namespace stats_names = zuv::conference::stats_names;

// Engines made through RtcEngine::Create with the process's collaborators;
// the volume indication is added when the process has none installed. The
// engine behind the latest Create is kept weakly.
class VolumeEngineTap {
 public:
  static void Install() {
    if (GetEngineCoreFactory() != &Make) previous_ = SetEngineCoreFactory(&Make);
  }
  static void Uninstall() { SetEngineCoreFactory(previous_); }
  static std::weak_ptr<RtcEngineImpl> Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  static std::shared_ptr<EngineCore> Make(const char* extras) {
    EngineCollaborators collaborators = ProcessEngineCollaborators();
    if (!collaborators.volume) collaborators.volume = [](RtcEngineImpl& e) { return MakeEngineVolumeIndication(e); };
    std::shared_ptr<RtcEngineImpl> engine = RtcEngineImpl::Create(extras, std::move(collaborators));
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = engine;
    return engine;
  }
  static inline std::mutex mutex_;
  static inline std::weak_ptr<RtcEngineImpl> last_;
  static inline EngineCoreFactory previous_ = nullptr;
};

// Each report as "uid:volume:vad|..." with its arrival time.
class VolumeListener : public RtcEngineEventListener {
 public:
  struct Report {
    std::string text;
    Clock::time_point at;
  };
  void OnAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int count) override {
    std::string line;
    for (unsigned int i = 0; speakers && i < count; ++i) {
      line += (i ? "|" : "") + std::string(speakers[i].uid.c_str()) + ":" + std::to_string(speakers[i].volume) +
              ":" + std::to_string(speakers[i].vad);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({line, Clock::now()});
    changed_.notify_all();
  }
  // Waits for a report equal to `text` that arrived after `after` reports.
  // Its index; -1 on time-out.
  int WaitFor(const std::string& text, size_t after = 0, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (size_t i = after; i < reports_.size(); ++i) {
        if (reports_[i].text == text) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

// The statistics' remote item: {"remote_audio_volume_info":[{"uid","vad","volume"}...]}.
vela::media::StatsItem RemoteItem(const std::vector<std::tuple<std::string, int, int>>& users) {
  Json::Value list(Json::arrayValue);
  for (const auto& [uid, volume, vad] : users) {
    Json::Value v(Json::objectValue);
    v["uid"] = uid;
    v["volume"] = volume;
    v["vad"] = vad;
    list.append(std::move(v));
  }
  Json::Value content(Json::objectValue);
  content[stats_names::kItemRemoteVolume] = std::move(list);
  return vela::media::StatsItem(stats_names::kItemRemoteVolume, 1, zuv::conference::kItemCodeRemoteVolume,
                                stats_names::kItemNameCombine, zuv::conference::CompactJson(content));
}

vela::media::StatsItem LocalItem(int volume, int vad) {
  Json::Value v(Json::objectValue);
  v["volume"] = volume;
  v["vad"] = vad;
  Json::Value content(Json::objectValue);
  content[stats_names::kItemLocalVolume] = std::move(v);
  return vela::media::StatsItem(stats_names::kItemLocalVolume, 1, zuv::conference::kItemCodeLocalVolume,
                                stats_names::kItemNameCombine, zuv::conference::CompactJson(content));
}

class VolumeInfoE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vela-volume-e2e-XXXXXX";
    const char* made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    work_dir_ = made;
    RtcEngine::SetLogDirPath(work_dir_.c_str());
    VolumeEngineTap::Install();
  }
  static void TearDownTestSuite() {
    VolumeEngineTap::Uninstall();
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
  }
  void SetUp() override {
    engine_ = RtcEngine::Create(nullptr);
    ASSERT_NE(engine_, nullptr);
    impl_ = VolumeEngineTap::Last();
    ASSERT_FALSE(impl_.expired());
    engine_->SetEngineEventListener(&listener_);
  }
  void TearDown() override {
    if (engine_) RtcEngine::Destroy(engine_);
  }
  // The engine's statistics path.
  void Deliver(const vela::media::StatsItem& item) {
    auto impl = impl_.lock();
    ASSERT_NE(impl, nullptr);
    impl->OnMvxEvent(item);
  }

  static inline std::string work_dir_;
  RtcEngine* engine_ = nullptr;
  std::weak_ptr<RtcEngineImpl> impl_;
  VolumeListener listener_;
};

TEST_F(VolumeInfoE2eTest, StatisticsItemsReachTheApplication) {
  vela::testing::LineRecorder log;
  ASSERT_EQ(engine_->EnableAudioVolumeIndication(50, 5, 1), 0);
  EXPECT_EQ(log.Count("[audio]::volume callback interval must bigger than 50 ms."), 1u);

  // The first values of a user are taken as measured; the next ones are
  // smoothed half and half; the local user is "0".
  Deliver(RemoteItem({{"u1", 40, 60}, {"u2", 10, 0}}));
  Deliver(LocalItem(30, 0));
  const int first = listener_.WaitFor("0:30:0|u1:40:1|u2:10:0");
  ASSERT_GE(first, 0);
  Deliver(RemoteItem({{"u1", 80, 60}, {"u2", 20, 0}}));
  Deliver(LocalItem(50, 0));
  const int second = listener_.WaitFor("0:40:0|u1:60:1|u2:15:0", first + 1);
  ASSERT_GE(second, 0);

  // Nothing more: each user is reported until its lifetime is used up, then
  // once as an empty entry in its place, then no more.
  size_t seen = listener_.count();
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  do {
    seen = listener_.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  } while (listener_.count() != seen && Clock::now() < deadline);
  const std::vector<VolumeListener::Report> reports = listener_.Reports();
  ASSERT_GT(reports.size(), static_cast<size_t>(second) + 2);
  size_t empties = 0;
  for (size_t i = second + 1; i < reports.size(); ++i) {
    const std::string& text = reports[i].text;
    for (size_t at = text.find(":0:0"); at != std::string::npos; at = text.find(":0:0", at + 1))
      empties += (at == 0 || text[at - 1] == '|') ? 1 : 0;
    // The 100 ms floor: passes about 100 ms apart.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reports[i].at - reports[i - 1].at);
    EXPECT_GE(gap.count(), 60) << text;
    EXPECT_LE(gap.count(), 400) << text;
  }
  EXPECT_EQ(empties, 3u);
  const std::string& last = reports.back().text;
  EXPECT_TRUE(last == ":0:0" || last == ":0:0|:0:0" || last == ":0:0|:0:0|:0:0") << last;

  // Items of other names or codes change nothing.
  vela::media::StatsItem wrong_code = LocalItem(70, 0);
  wrong_code.code = zuv::conference::kItemCodeRemoteVolume;
  Deliver(wrong_code);
  vela::media::StatsItem name_as_detail = LocalItem(70, 0);
  std::swap(name_as_detail.module, name_as_detail.name);
  Deliver(name_as_detail);
  Deliver(vela::media::StatsItem("audio", 1, zuv::conference::kItemCodeFirstAudioPacket, "recv_first_packet",
                                 R"({"uid":"u1"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listener_.count(), reports.size());
}

TEST_F(VolumeInfoE2eTest, SmoothOutOfRangeIsRefusedAndIntervalZeroStops) {
  EXPECT_EQ(engine_->EnableAudioVolumeIndication(100, -1, 0), -1);
  EXPECT_EQ(engine_->EnableAudioVolumeIndication(100, 11, 0), -1);
  // Refused: still off, so items change nothing.
  Deliver(LocalItem(30, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listener_.count(), 0u);

  ASSERT_EQ(engine_->EnableAudioVolumeIndication(100, 0, 0), 0);
  Deliver(LocalItem(30, 70));
  ASSERT_GE(listener_.WaitFor("0:30:0"), 0);
  vela::testing::LineRecorder log;
  ASSERT_EQ(engine_->EnableAudioVolumeIndication(0, 0, 0), 0);
  EXPECT_EQ(log.Count("[audio]::volume callback thread joined"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const size_t stopped_at = listener_.count();
  Deliver(LocalItem(30, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listener_.count(), stopped_at);
}

TEST_F(VolumeInfoE2eTest, DestroyStopsTheReportingThread) {
  ASSERT_EQ(engine_->EnableAudioVolumeIndication(100, 0, 0), 0);
  Deliver(RemoteItem({{"u1", 40, 0}}));
  ASSERT_GE(listener_.WaitFor("u1:40:0"), 0);
  vela::testing::LineRecorder log;
  RtcEngine::Destroy(engine_);
  engine_ = nullptr;
  EXPECT_EQ(log.Count("[audio]::volume callback thread joined"), 1u);
  EXPECT_TRUE(impl_.expired());
}

}  // namespace
}  // namespace vela::rtc
