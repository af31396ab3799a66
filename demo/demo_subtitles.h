// The call demo's subtitles. The loopback link server's subtitle service
// (its data sync's own member) plays a scripted transcript of alice's speech
// into the source-language group once a second (ScriptedSubtitles, in the
// demo's own process); bob's engine enables subtitles once joined and prints
// each line its subtitle manager hands its observer (SubtitleViewer, in
// bob's process).
//
// Threads: ScriptedSubtitles runs its own pushing thread; construct and
// destroy it on one thread, before the link server goes. SubtitleViewer's
// observer runs on the engine's callback thread; the rest on the caller's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "include/vela/rtc_engine.h"

namespace vela::testing {
class DsSubtitleService;
class LinkTestServer;
}  // namespace vela::testing

namespace vela::demo {

// The subtitle service of `server`, pushing the next line of the script,
// attributed to `speaker`, a second apart from construction on.
class ScriptedSubtitles {
 public:
  ScriptedSubtitles(vela::testing::LinkTestServer& server, std::string speaker);
  ~ScriptedSubtitles();
  ScriptedSubtitles(const ScriptedSubtitles&) = delete;
  ScriptedSubtitles& operator=(const ScriptedSubtitles&) = delete;

  // Lines pushed, and deliveries to group members (a line pushed while no
  // member is in the group reaches no one).
  int pushed() const { return pushed_.load(); }
  int delivered() const { return delivered_.load(); }

  // The script's line of a sentence index (1, 2, ...), cycling.
  static std::string Line(int index);

 private:
  void Run();

  const std::string speaker_;
  std::unique_ptr<vela::testing::DsSubtitleService> service_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> pushed_{0};
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

// Prints every subtitle line of `speaker` the engine's observer hears, as
// "subtitle of <speaker>: "<text>" (sentence <n>)".
class SubtitleViewer : public vela::rtc::RtcEngineSubtitleObserver {
 public:
  SubtitleViewer(std::string user, std::string speaker) : user_(std::move(user)), speaker_(std::move(speaker)) {}

  // Registers the observer with the engine's subtitle manager; false (and
  // says why) when the engine has none or refuses.
  bool Attach(vela::rtc::RtcEngine* engine);
  // Once joined: subtitles on (their groups are joined as the service's
  // session allows). False when refused.
  bool Enable();
  // Unregisters the observer (before the engine goes).
  void Detach();

  // Lines of the speaker heard so far, each its own script line.
  int heard() const { return heard_.load(); }
  // Lines whose text was not the script's line of their index.
  int garbled() const { return garbled_.load(); }

  void OnSubtitleMessage(const vela::rtc::SubtitleMessage* message) override;
  void OnSubtitleServiceStatusChanged(int status) override;

 private:
  const std::string user_, speaker_;
  vela::rtc::RtcEngineSubtitleManager* manager_ = nullptr;
  std::atomic<int> heard_{0};
  std::atomic<int> garbled_{0};
};

}  // namespace vela::demo
