// The one audio device event real devices raise here, end to end: a WAV file
// played through the device control (the playout device test) on a private
// PulseAudio server ends with the private play-ended event carrying the
// file's play id, before the public OnAudioPlayoutEnded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine_private.h"
#include "src/devices/engine_devices_test_util.h"

namespace vela::devices_testing {
namespace {

// The private and the public listener's end-of-file calls, in the order the
// dispatcher thread made them.
class EndLog {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  // Waits until `count` entries are in; all of them.
  std::vector<std::string> Wait(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class PublicEnd : public DeviceListener {
 public:
  explicit PublicEnd(EndLog* log) : log_(log) {}
  void OnAudioPlayoutEnded() override { log_->Add("public"); }

 private:
  EndLog* log_;
};

class PrivateEnd : public vela::rtc::priv::RtcPrivateEventListener {
 public:
  explicit PrivateEnd(EndLog* log) : log_(log) {}
  void OnAudioPlayEnded(int32_t play_id) override { log_->Add("private " + std::to_string(play_id)); }

 private:
  EndLog* log_;
};

TEST(PrivateAudioDeviceEventsTest, APlayedFileEndsWithThePrivateEventFirst) {
  std::string why;
  std::unique_ptr<EngineDeviceRig> rig = EngineDeviceRig::Start(&why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  EngineDeviceRig::Engine* e = rig->NewEngine();
  ASSERT_TRUE(e && e->devices);
  EndLog log;
  PublicEnd public_end(&log);
  e->engine->SetEngineEventListener(&public_end);
  PrivateEnd private_end(&log);
  vela::rtc::priv::RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(e->engine);
  ASSERT_NE(priv, nullptr);
  // The listener makes the device manager synchronous: the start answers
  // its own code.
  priv->SetPrivateEventListener(&private_end);
  const std::string wav = rig->MakeWav("ends.wav", 700, 300);

  std::vector<int> ids;
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(e->devices->StartPlayoutDeviceTest(wav.c_str()), 0);
    const std::vector<std::string> entries = log.Wait(2 * round, std::chrono::seconds(10));
    ASSERT_EQ(entries.size(), 2 * round);
    const std::string& first = entries[2 * round - 2];
    ASSERT_EQ(first.rfind("private ", 0), 0u) << first;
    EXPECT_EQ(entries[2 * round - 1], "public");
    ids.push_back(std::stoi(first.substr(8)));
    EXPECT_GE(ids.back(), 1);
    ASSERT_EQ(e->devices->StopPlayoutDeviceTest(), 0);
  }
  EXPECT_NE(ids[0], ids[1]) << "each file has its own play id";
  priv->SetPrivateEventListener(nullptr);
  e->engine->SetEngineEventListener(e->listener.get());
  rig->Destroy(e);
}

}  // namespace
}  // namespace vela::devices_testing
