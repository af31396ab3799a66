/*
 * Holds the script shared by both ends of the subtitle demo and the observer that checks what
 * arrives. The pushing side sends Line(index) with that index, and the viewer computes the same
 * line again to tell intact text from altered text. Attach comes before Enable, and Detach before
 * the engine is destroyed.
 */
#include "demo/demo_subtitles.h"

#include <chrono>
#include <cstdio>
#include <vector>


namespace vela::demo {
namespace {

void SayAs(const std::string& user, const std::string& text) {
  std::printf("[%-5s] %s\n", user.c_str(), text.c_str());
  std::fflush(stdout);
}

const std::vector<std::string>& Script() {
  static const std::vector<std::string> lines = {
      "Hello Bob, can you hear me?",
      "The tone you hear is my microphone.",
      "And the counter in the picture is my camera.",
      "These words come from the subtitle service.",
      "Talk to you in a second.",
  };
  return lines;
}

}  // namespace

// The second modulo keeps indices below 1 in range: with five lines, 1 and 6 give the first line,
// and 0 gives (-1 + 5) % 5 = 4, the last.
std::string ScriptedSubtitles::Line(int index) {
  const auto& lines = Script();
  const int n = static_cast<int>(lines.size());
  return lines[((index - 1) % n + n) % n];
}

bool SubtitleViewer::Attach(vela::rtc::RtcEngine* engine) {
  manager_ = engine ? engine->GetSubtitleManager() : nullptr;
  if (!manager_) {
    SayAs(user_, "the engine has no subtitle manager");
    return false;
  }
  const int rc = manager_->RegisterSubtitleObserver(this);
  if (rc != 0) {
    SayAs(user_, "the subtitle observer was refused: " + std::to_string(rc));
    // Makes Enable return false and Detach do nothing after a refusal.
    manager_ = nullptr;
    return false;
  }
  return true;
}

bool SubtitleViewer::Enable() {
  if (!manager_) return false;
  const int rc = manager_->EnableSubtitle(true);
  SayAs(user_, rc == 0 ? "subtitles on" : "EnableSubtitle refused: " + std::to_string(rc));
  return rc == 0;
}

void SubtitleViewer::Detach() {
  if (manager_) manager_->RegisterSubtitleObserver(nullptr);
  manager_ = nullptr;
}

void SubtitleViewer::OnSubtitleMessage(const vela::rtc::SubtitleMessage* message) {
  // The null test must precede the comparison, which reads userId as a C string.
  if (!message || !message->userId || speaker_ != message->userId) return;
  const std::string text = message->text ? message->text : "";
  const bool scripted = text == ScriptedSubtitles::Line(static_cast<int>(message->sentenceIndex));
  SayAs(user_, "subtitle of " + speaker_ + ": \"" + text + "\" (sentence " + std::to_string(message->sentenceIndex) +
                 (message->language && *message->language ? std::string(", ") + message->language : "") + ")");
  (scripted ? heard_ : garbled_).fetch_add(1);
}

void SubtitleViewer::OnSubtitleServiceStatusChanged(int status) {
  SayAs(user_, "subtitle service status " + std::to_string(status));
}

}  // namespace vela::demo
