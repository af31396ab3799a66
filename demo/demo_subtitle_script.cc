// The subtitle service's side of the demo's subtitles (the link server's).
#include <chrono>

#include "demo/demo_subtitles.h"
#include "testing/link_server/ds_actors.h"

namespace vela::demo {
namespace {

constexpr char kSpokenLanguage[] = "en";
constexpr char kSourceGroup[] = "source";

}  // namespace

ScriptedSubtitles::ScriptedSubtitles(vela::testing::LinkTestServer& server, std::string speaker)
    : speaker_(std::move(speaker)), service_(std::make_unique<vela::testing::DsSubtitleService>(server)) {
  thread_ = std::thread([this] { Run(); });
}

ScriptedSubtitles::~ScriptedSubtitles() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  service_.reset();
}

void ScriptedSubtitles::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (int index = 1;; ++index) {
    if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) return;
    // A finished sentence of the speaker's, as the service sends a source
    // result; its times are the script's second.
    const vela::testing::SubtitleSentence sentence{Line(index), static_cast<uint64_t>(index), true,
                                                   static_cast<uint64_t>(index - 1) * 1000,
                                                   static_cast<uint64_t>(index) * 1000};
    lock.unlock();
    const int members = service_->Push(kSourceGroup, vela::testing::SubtitleSourceJson(speaker_, kSpokenLanguage, sentence));
    lock.lock();
    pushed_.fetch_add(1);
    if (members > 0) delivered_.fetch_add(members);
  }
}

}  // namespace vela::demo
