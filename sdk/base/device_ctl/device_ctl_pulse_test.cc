// The device control over the platform audio device on a private PulseAudio
// server the tests start and stop: selection by PulseAudio name, snapshots,
// device changes through pactl, a killed server.
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/audio_device/platform_audio_device.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/device_ctl/audio_device_collection.h"
#include "sdk/base/device_ctl/device_ctl_test_util.h"
#include "testing/pulse_rig/pulse_rig.h"

namespace zuv::base {
namespace {

using vela::testing::PulseRig;

// Gives the ids in position order, so index i of the result is position i of the collection;
// APlayoutSwitchReportsItsSteps uses that to turn an id back into an index. The caller keeps
// ownership and still has to call Release.
std::vector<std::string> Ids(AudioDeviceCollection* c) {
  std::vector<std::string> ids;
  for (int i = 0; i < c->GetCount(); ++i) {
    char name[128], id[128];
    EXPECT_EQ(c->GetDevice(static_cast<uint16_t>(i), name, id), 0);
    ids.push_back(id);
  }
  return ids;
}

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Reads the length of each character from its lead byte and then wants every following byte to be
// of the form 10xxxxxx. For E2 82 AC the lead gives n = 3 and both 82 and AC shift down to 2, so i
// moves on by 3.
bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
    // A stray continuation byte gives n = 0, and a character cut off at the end of the string runs
    // past s.size(). The second case is the one a careless truncation would produce.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

class DeviceCtlPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A null rig means the server could not be started. The test is then skipped rather than
    // failed, with ctl_ and adm_ still null.
    rig_ = PulseRig::Start(
        {.sinks = {"spkA", "spkB"}, .sine_sources = {{"micA", 440}, {"micB", 660}}}, &why);
    if (!rig_) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
    // The defaults are fixed before the module is created, so what "default" means does not depend
    // on the order in which the server loaded its devices.
    ASSERT_TRUE(rig_->SetDefaultSink("spkA"));
    ASSERT_TRUE(rig_->SetDefaultSource("micA"));
    adm_ = vela::media::CreateInitializedPlatformAudioDevice();
    ASSERT_TRUE(adm_);
    ctl_rig_.adm = nullptr;
    DeviceCtlParts parts;
    // The control gets the worker as a raw pointer, and keep_alive below holds the same worker, so
    // the thread outlives the control's use of it.
    parts.worker_thread = ctl_rig_.worker.get();
    parts.module = adm_;
    parts.keep_alive = ctl_rig_.worker;
    statistics_->SetRegistry(registry_);
    parts.statistics = statistics_;
    // Takes SetDeviceById down its cache path instead of the plain search of the module's listing.
    // Both switches are set before the control is created from this config.
    ctl_rig_.Set("audio_device_optimize");
    ctl_rig_.Set("enable_optimize_audio_device");
    ctl_ = DeviceCtlImpl::CreateWithParts(ctl_rig_.config, std::move(parts));
    ASSERT_EQ(ctl_->Init(), 0);
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too, so ctl_ may be null here.
    if (ctl_) {
      ctl_->StopAudioPlayout();
      ctl_->StopAudioRecording();
      ctl_->Uninit();
    }
    // The order matters: the control goes before the module it drives, and the server goes last,
    // so that stopping and closing the streams still has a server to talk to.
    ctl_.reset();
    adm_ = nullptr;
    rig_.reset();
  }

  // The sink our playout stream plays into, by name ("" when none).
  std::string SinkOfOurStream() {
    // Joins two listings. A sink input line starts with its own index and then the index of its
    // sink; a sink line starts with the index and then the name. With "5 1 ..." and "1 spkB ...",
    // the first search gives "1" and the second gives "spkB".
    const auto inputs = rig_->Pactl({"list", "short", "sink-inputs"});
    const auto sinks = rig_->Pactl({"list", "short", "sinks"});
    if (!inputs || !sinks) return "";
    std::smatch m;
    // Takes the first sink input listed, which relies on our playout being the only stream on this
    // private server.
    if (!std::regex_search(*inputs, m, std::regex(R"(^\d+\s+(\d+))"))) return "";
    const std::string sink_index = m[1];
    std::smatch s;
    // The line start before the index and the whitespace after it keep index 1 from matching a
    // sink numbered 11 or 21. Group 1 is that line start, so the name is group 2.
    if (!std::regex_search(*sinks, s, std::regex("(^|\\n)" + sink_index + R"(\s+(\S+))")))
      return "";
    return s[2];
  }

  // The playout switch steps reported since the last call.
  std::vector<std::pair<std::string, int32_t>> PlayoutSteps() {
    std::vector<std::pair<std::string, int32_t>> steps;
    // Collecting is what moves the starting point on, so a call whose result is dropped still
    // serves to discard earlier events.
    for (vela::media::StatsEvent& e : vela::media::CollectEvents(*registry_, "connection", "shared")) {
      if (e.event == "set_playout_device")
        steps.emplace_back(e.attributes["attr_name"].asString(), e.attributes["attr_error_code"].asInt());
    }
    return steps;
  }

  std::shared_ptr<vela::media::WebrtcStatistics> registry_ = std::make_shared<vela::media::WebrtcStatistics>();
  std::shared_ptr<vela::media::FactoryStatsSources> statistics_ = std::make_shared<vela::media::FactoryStatsSources>();
  std::unique_ptr<PulseRig> rig_;
  test::DeviceCtlRig ctl_rig_{/*with_module=*/false};
  rtc::scoped_refptr<vela::media::ExtendedAudioDeviceModule> adm_;
  std::shared_ptr<DeviceCtlImpl> ctl_;
};

TEST_F(DeviceCtlPulseTest, DevicesAreListedByPulseAudioNameWithTheDefaultFirst) {
  AudioDeviceCollection* playout = ctl_->EnumeratePlayoutDevices();
  AudioDeviceCollection* recording = ctl_->EnumerateRecordDevices();
  ASSERT_TRUE(playout && recording);
  const auto sinks = Ids(playout);
  const auto sources = Ids(recording);
  ASSERT_FALSE(sinks.empty());
  // DeviceCtlImpl::GetDefaultDevice reads index 0 of the module's listing, so the default entry
  // has to come first.
  EXPECT_EQ(sinks[0], kDefaultDeviceId);
  EXPECT_TRUE(Contains(sinks, "spkA") && Contains(sinks, "spkB"));
  EXPECT_TRUE(Contains(sources, "micA") && Contains(sources, "micB"));
  char name[128], id[128];
  EXPECT_EQ(playout->GetDefaultDevice(name, id), 0);
  EXPECT_STREQ(id, kDefaultDeviceId);
  playout->Release();
  recording->Release();

  // Selected by name, started, switched while playing.
  EXPECT_EQ(ctl_->SetPlayoutDevice(std::string("spkB")), 0);
  EXPECT_EQ(ctl_->SetRecordingDevice(std::string("micB")), 0);
  EXPECT_EQ(ctl_->StartAudioPlayout(), 0);
  EXPECT_EQ(ctl_->StartAudioRecording(), 0);
  EXPECT_EQ(SinkOfOurStream(), "spkB");
  // With playout started, the switch stops the stream, selects the sink, then initialises and
  // starts again. That is why Playing() holds without another StartAudioPlayout.
  EXPECT_EQ(ctl_->SetPlayoutDevice(std::string("spkA")), 0);
  EXPECT_TRUE(ctl_->Playing());
  EXPECT_EQ(SinkOfOurStream(), "spkA");
  std::string current;
  // The id comes back only because selecting by id cleared use_default; while the default is
  // followed, the answer is kDefaultDeviceId instead.
  EXPECT_EQ(ctl_->GetCurrentPlayoutDevice(current), 0);
  EXPECT_EQ(current, "spkA");
  EXPECT_EQ(ctl_->SetPlayoutDevice(std::string("spk")), -1);  // a prefix is no id
}

TEST_F(DeviceCtlPulseTest, ALongDescriptionEndsOnACharacterBoundary) {
  std::string description = "ab";
  // The bytes add up as 2 + 66 * 3 = 200, more than a 128-byte name buffer holds. With 127 bytes
  // for text, 41 whole characters end at 2 + 123 = 125 and the next would end at 128, so a cut at
  // 127 would split a character.
  for (int i = 0; i < 66; ++i) description += "\xE2\x82\xAC";  // 200 bytes
  const auto out = rig_->Pactl({"load-module", "module-null-sink", "sink_name=vela_long",
                                "sink_properties=device.description=" + description});
  ASSERT_TRUE(out);
  const int16_t count = ctl_->PlayoutDevices();
  bool found = false;
  for (int i = 0; i < count; ++i) {
    char name[128] = {}, id[128] = {};
    ASSERT_EQ(ctl_->PlayoutDeviceName(static_cast<uint16_t>(i), name, id), 0);
    if (std::string(id) != "vela_long") continue;
    found = true;
    EXPECT_LE(strlen(name), 127u);
    EXPECT_TRUE(ValidUtf8(name));
    EXPECT_EQ(description.rfind(name, 0), 0u);  // a prefix of the description
  }
  EXPECT_TRUE(found);
}

TEST_F(DeviceCtlPulseTest, ChangesThroughPactl) {
  AudioDeviceCollection* before = ctl_->EnumeratePlayoutDevices();
  const auto ids_before = Ids(before);
  // Loaded after Init, so selecting "spkC" below also covers the case where the id is missing from
  // the cache and the cache has to be rebuilt.
  const auto module = rig_->LoadNullSink("spkC");
  ASSERT_TRUE(module);
  AudioDeviceCollection* after = ctl_->EnumeratePlayoutDevices();
  EXPECT_TRUE(Contains(Ids(after), "spkC"));
  EXPECT_EQ(Ids(before), ids_before);  // a snapshot, never refreshed
  EXPECT_FALSE(Contains(Ids(before), "spkC"));
  before->Release();
  after->Release();

  // The sink in use goes away while playing: defined answers, then a new
  // selection works.
  ASSERT_EQ(ctl_->SetPlayoutDevice(std::string("spkC")), 0);
  ASSERT_EQ(ctl_->StartAudioPlayout(), 0);
  ASSERT_TRUE(rig_->UnloadModule(*module));
  std::string current;
  EXPECT_EQ(ctl_->GetCurrentPlayoutDevice(current), 0);
  EXPECT_EQ(current, "spkC");  // no device message on this platform
  EXPECT_TRUE(rig_->LoadNullSink("spkD"));
  // The unknown id is still missing after the cache is rebuilt, so the call fails before
  // SwitchDevice and leaves the current selection as it was.
  EXPECT_EQ(ctl_->SetPlayoutDevice(std::string("spkX")), -1);
  EXPECT_EQ(ctl_->SetPlayoutDevice(std::string("spkB")), 0);
  // The started flag is still set from the first start, so the switch to spkB has already
  // restarted playout. StartAudio then skips whatever is initialised or running.
  EXPECT_EQ(ctl_->StartAudioPlayout(), 0);
  EXPECT_EQ(SinkOfOurStream(), "spkB");

  // Following the default: the entry "default" plays on the server's default.
  ASSERT_TRUE(rig_->SetDefaultSink("spkA"));
  EXPECT_EQ(ctl_->SetDefaultPlayoutDevice(), 0);
  EXPECT_TRUE(ctl_->IsDefaultPlayoutDevice());
  EXPECT_EQ(SinkOfOurStream(), "spkA");
}

// Playout switched while playing: to a second null sink "begin" then "end";
// to a sink whose module was unloaded first "begin", then the failing step
// with its code and no "end".
TEST_F(DeviceCtlPulseTest, APlayoutSwitchReportsItsSteps) {
  ASSERT_EQ(ctl_->SetPlayoutDevice(std::string("spkA")), 0);
  ASSERT_EQ(ctl_->StartAudioPlayout(), 0);
  // Discards what was reported so far, so the next call returns the steps of the switch to spkC
  // alone.
  PlayoutSteps();
  const auto second = rig_->LoadNullSink("spkC");
  ASSERT_TRUE(second);
  ASSERT_EQ(ctl_->SetPlayoutDevice(std::string("spkC")), 0);
  EXPECT_EQ(PlayoutSteps(), (std::vector<std::pair<std::string, int32_t>>{{"begin", 0}, {"end", 0}}));
  EXPECT_EQ(SinkOfOurStream(), "spkC");

  const auto gone = rig_->LoadNullSink("spkD");
  ASSERT_TRUE(gone);
  // The position is looked up while the sink still exists. It serves as a module index below, so
  // the collection and the module have to number their devices alike.
  AudioDeviceCollection* listed = ctl_->EnumeratePlayoutDevices();
  const std::vector<std::string> ids = Ids(listed);
  listed->Release();
  const auto at = std::find(ids.begin(), ids.end(), "spkD");
  ASSERT_NE(at, ids.end());
  // The switch to its index, which names no sink once the module is gone
  // (a choice by id looks the sink up again first and stops before).
  ASSERT_TRUE(rig_->UnloadModule(*gone));
  EXPECT_NE(ctl_->SetPlayoutDeviceInternal(static_cast<uint16_t>(at - ids.begin())), 0);
  const auto steps = PlayoutSteps();
  // SetDeviceInternal returns at the first failing step after the stop, which leaves "begin" and
  // one error. Which of the three errors it is depends on when the missing sink is noticed.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], (std::pair<std::string, int32_t>{"begin", 0}));
  EXPECT_TRUE(steps[1].first == "set_playout_error" || steps[1].first == "init_playout_error" ||
              steps[1].first == "start_playout_error")
      << steps[1].first;
  EXPECT_NE(steps[1].second, 0);
}

TEST_F(DeviceCtlPulseTest, SystemVolumeReadsBackThroughPactl) {
  ASSERT_EQ(ctl_->SetPlayoutDevice(std::string("spkB")), 0);
  EXPECT_EQ(ctl_->SetSystemSpeakerVolume(vela::media::kNormalSystemVolume / 2), 0);
  const auto out = rig_->Pactl({"get-sink-volume", "spkB"});
  ASSERT_TRUE(out);
  // PulseAudio's normal volume is 65536, so half of it is 32768, the raw value pactl prints next
  // to the percentage.
  EXPECT_NE(out->find("32768"), std::string::npos) << *out;
  uint32_t volume = 0;
  EXPECT_EQ(ctl_->GetSystemSpeakerVolume(&volume), 0);
  EXPECT_EQ(volume, vela::media::kNormalSystemVolume / 2);
}

TEST_F(DeviceCtlPulseTest, AKilledServerGivesDefinedAnswersAndARestartResumes) {
  ASSERT_EQ(ctl_->SetPlayoutDevice(std::string("spkA")), 0);
  ASSERT_EQ(ctl_->StartAudioPlayout(), 0);
  rig_->Kill();
  // Whatever they answer, these return.
  ctl_->PlayoutDevices();
  ctl_->SetPlayoutDevice(std::string("spkB"));
  ctl_->StartAudioPlayout();
  AudioDeviceCollection* none = ctl_->EnumeratePlayoutDevices();
  // A collection is handed out even with the server dead, so callers can read and release it as
  // usual.
  ASSERT_NE(none, nullptr);
  none->Release();
  std::string why;
  ASSERT_TRUE(rig_->Restart(&why)) << why;
  int32_t reselected = -1;
  // The module may need time to find the restarted server. A failed attempt waits 100 ms, so 20
  // attempts add at most about 2 seconds of sleep.
  for (int attempt = 0; attempt < 20 && reselected != 0; ++attempt) {
    reselected = ctl_->SetPlayoutDevice(std::string("spkB"));
    if (reselected != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(reselected, 0);
  EXPECT_EQ(ctl_->StartAudioPlayout(), 0);
  EXPECT_EQ(SinkOfOurStream(), "spkB");
}

// No PulseAudio server: the platform device falls back to ALSA (or there is
// none); the device control gives defined answers either way.
TEST(DeviceCtlNoServerTest, DefinedAnswersWithoutAServer) {
  const char* saved = getenv("PULSE_SERVER");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("PULSE_SERVER", "unix:/nonexistent/vela-no-server/native", 1);
  auto adm = vela::media::CreateInitializedPlatformAudioDevice();
  // Put back right after the module is created and before the first assertion, so an ASSERT that
  // leaves the test early cannot pass the bogus server on to later tests.
  if (previous)
    setenv("PULSE_SERVER", previous->c_str(), 1);
  else
    unsetenv("PULSE_SERVER");

  test::DeviceCtlRig rig(/*with_module=*/false);
  DeviceCtlParts parts;
  parts.worker_thread = rig.worker.get();
  parts.module = adm;  // null when ALSA does not initialise either
  parts.keep_alive = rig.worker;
  rig.Set("audio_device_optimize");
  auto ctl = DeviceCtlImpl::CreateWithParts(rig.config, std::move(parts));
  ASSERT_EQ(ctl->Init(), 0);
  EXPECT_GE(ctl->PlayoutDevices(), 0);
  EXPECT_GE(ctl->RecordingDevices(), 0);
  // With or without a module there is no device of this name, so a failed lookup and a missing
  // module have to give the same answer.
  EXPECT_EQ(ctl->SetPlayoutDevice(std::string("spkA")), -1);
  EXPECT_EQ(ctl->SetRecordingDevice(std::string("micA")), -1);
  AudioDeviceCollection* devices = ctl->EnumeratePlayoutDevices();
  ASSERT_NE(devices, nullptr);
  EXPECT_FALSE(Contains(Ids(devices), "spkA"));
  devices->Release();
  ctl->StartAudioPlayout();  // whatever it answers, it returns
  ctl->StopAudioPlayout();
  EXPECT_EQ(ctl->Uninit(), 0);
}

}  // namespace
}  // namespace zuv::base
