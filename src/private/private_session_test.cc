// The join-shaping settings and the audio device events of the private
// interface object, over a real event dispatcher and no engine.
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>
#include "src/dispatcher/event_dispatcher.h"
#include "src/private/private_config.h"
#include "src/private/rtc_private_interface_impl.h"
#include "testing/common/log_lines.h"

namespace vela::rtc::priv {
namespace {

// Raises events and settings on the private interface object and checks what a recording listener
// saw or what the merged JSON holds. In the fixture, an event raised on the test thread is posted
// to a real dispatcher, and the listener notes the call and the thread name when that task runs. A
// test therefore sets the listener before raising events it expects, and flushes the dispatcher
// before reading the record. The PrivateConfig tests need neither fixture nor dispatcher and
// exercise the text merge and its log line directly.
std::string ThreadName() {
  // A Linux thread name takes at most 16 bytes with its terminator, so 32 is enough; the zero fill
  // leaves an empty name if the call fails.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Every call as text, with the thread it came on.
class RecordingListener : public RtcPrivateEventListener {
 public:
  void OnAudioDefaultDeviceChanged(int32_t type, const char* id) override {
    Add("default(" + std::to_string(type) + "," + Text(id) + ")");
  }
  void OnAudioDeviceException(int32_t type, const char* id, const char* message) override {
    Add("exception(" + std::to_string(type) + "," + Text(id) + "," + Text(message) + ")");
  }
  void OnAudioMicMute(bool mute) override { Add("mic-mute(" + Flag(mute) + ")"); }
  void OnAudioMicVol(int32_t v) override { Add("mic-vol(" + std::to_string(v) + ")"); }
  void OnAudioSpeakerMute(bool mute) override { Add("speaker-mute(" + Flag(mute) + ")"); }
  void OnAudioSpeakerVol(int32_t v) override { Add("speaker-vol(" + std::to_string(v) + ")"); }
  void OnAudioLoopbackMute(bool mute) override { Add("loopback-mute(" + Flag(mute) + ")"); }
  void OnAudioLoopbackVol(int32_t v) override { Add("loopback-vol(" + std::to_string(v) + ")"); }
  void OnAudioPlayEnded(int32_t id) override { Add("play-ended(" + std::to_string(id) + ")"); }

  // Hands out a copy taken under the lock, because the dispatcher thread may still be adding calls
  // while the test compares.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  // A null text is shown as such, so that "" and null differ.
  static std::string Text(const char* t) { return t ? "'" + std::string(t) + "'" : "null"; }
  // Exactly true or false: any other byte shows as itself.
  static std::string Flag(bool b) {
    // Copies the raw byte instead of testing the bool, since a bool holding anything but 0 or 1
    // has no defined value to test. A 7 passed through unconverted would show as "byte7" and not
    // match "true".
    unsigned char raw;
    memcpy(&raw, &b, 1);
    return raw == 1 ? "true" : raw == 0 ? "false" : "byte" + std::to_string(raw);
  }
  void Add(std::string call) {
    // One lock covers both pushes, so entry i of threads_ belongs to entry i of calls_.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    threads_.push_back(ThreadName());
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> threads_;
};

class PrivateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_ = std::make_shared<EventDispatcher>();
    RtcPrivateInterfaceImpl::Host host;
    // The lambda keeps its own reference to the dispatcher, so the object can reach it for as long
    // as it holds the host.
    host.dispatcher = [d = dispatcher_] { return d; };
    object_ = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, host);
  }
  void TearDown() override {
    // The object goes before the dispatcher stops, so that it cannot post to a stopped one.
    object_.reset();
    dispatcher_->Stop();
    dispatcher_.reset();
  }
  // Waits until everything posted before has run on the dispatcher thread.
  void Flush() {
    // The promise is shared because the task must be copyable and may outlive this call: on a
    // time-out the assertion returns from here while the task is still queued.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    ASSERT_TRUE(dispatcher_->PostTask(RTC_FROM_HERE, [done] { done->set_value(); }));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  std::shared_ptr<EventDispatcher> dispatcher_;
  std::shared_ptr<RtcPrivateInterfaceImpl> object_;
};

// Each audio device handler and its listener operation, with its values.
TEST_F(PrivateSessionTest, AudioDeviceEventsReachTheirListenerOperations) {
  struct Row {
    std::function<void(RtcPrivateInterfaceImpl&)> raise;
    std::string expected;
  };
  // Kinds 0, 2 and 4 are flags, where any non-zero value becomes true (7 gives "mic-mute(true)").
  // Kinds 1, 3, 5 and 6 pass the number on unchanged, including -4 and 65535.
  const std::vector<Row> rows = {
      {[](auto& o) { o.HandleOnAudioDeviceValue(0, 1); }, "mic-mute(true)"},
      {[](auto& o) { o.HandleOnAudioDeviceValue(0, 0); }, "mic-mute(false)"},
      {[](auto& o) { o.HandleOnAudioDeviceValue(0, 7); }, "mic-mute(true)"},
      {[](auto& o) { o.HandleOnAudioDeviceValue(1, 255); }, "mic-vol(255)"},
      {[](auto& o) { o.HandleOnAudioDeviceValue(2, 1); }, "speaker-mute(true)"},
      {[](auto& o) { o.HandleOnAudioDeviceValue(3, -4); }, "speaker-vol(-4)"},
      {[](auto& o) { o.HandleOnAudioDeviceValue(4, 0); }, "loopback-mute(false)"},
      {[](auto& o) { o.HandleOnAudioDeviceValue(5, 65535); }, "loopback-vol(65535)"},
      {[](auto& o) { o.HandleOnAudioDeviceValue(6, 42); }, "play-ended(42)"},
      {[](auto& o) { o.HandleOnAudioDefaultDeviceChanged(1, "alsa_output.usb"); }, "default(1,'alsa_output.usb')"},
      {[](auto& o) { o.HandleOnAudioDefaultDeviceChanged(0, ""); }, "default(0,'')"},
      {[](auto& o) { o.HandleOnAudioDeviceException(2, "mic-1", "device lost"); }, "exception(2,'mic-1','device lost')"},
      {[](auto& o) { o.HandleOnAudioDeviceException(0, "", ""); }, "exception(0,'','')"},
  };
  RecordingListener listener;
  object_->SetPrivateEventListener(&listener);
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    row.raise(*object_);
    expected.push_back(row.expected);
  }
  // One kind past each end of the range 0 to 6. Neither adds to the expected list, so the
  // comparison of whole lists below fails if one of them reaches the listener.
  object_->HandleOnAudioDeviceValue(7, 1);  // no such kind
  object_->HandleOnAudioDeviceValue(-1, 1);
  Flush();
  EXPECT_EQ(listener.calls(), expected);
  // The kernel keeps 15 bytes of a thread's name.
  for (const std::string& thread : listener.threads())
    EXPECT_EQ(thread, std::string(EventDispatcher::kThreadName).substr(0, 15));
}

// Without a listener nothing is posted (a listener set afterwards gets
// nothing); a listener cleared before the task runs gets nothing; an object
// gone before its task ran makes the task do nothing.
TEST_F(PrivateSessionTest, AudioDeviceEventsNeedAListenerWhenPostedAndWhenRun) {
  RecordingListener listener;
  object_->HandleOnAudioDeviceValue(6, 1);
  object_->HandleOnAudioDefaultDeviceChanged(1, "x");
  object_->SetPrivateEventListener(&listener);
  Flush();
  EXPECT_TRUE(listener.calls().empty());

  // The dispatcher thread is held, so that the tasks wait behind it.
  auto hold = [this] {
    // Blocks the dispatcher thread until the returned promise is set. Destroying the promise unset
    // also ends the wait, so a test that returns early does not leave the thread stuck. The future
    // is shared because the task must be copyable.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    EXPECT_TRUE(dispatcher_->PostTask(RTC_FROM_HERE, [released] { released.wait(); }));
    return release;
  };
  auto release = hold();
  object_->HandleOnAudioDeviceValue(6, 2);
  // Event 2 is already queued behind the held thread here, so this checks the listener lookup at
  // run time, while event 3 checks the one at posting.
  object_->SetPrivateEventListener(nullptr);
  object_->HandleOnAudioDeviceValue(6, 3);  // not posted
  release->set_value();
  Flush();
  EXPECT_TRUE(listener.calls().empty());

  // The listener is registered again and stays so, which leaves the missing object as the reason
  // for the silence below.
  object_->SetPrivateEventListener(&listener);
  release = hold();
  object_->HandleOnAudioDeviceValue(6, 4);
  object_->HandleOnAudioDeviceException(1, "d", "m");
  // Expiry right after the reset shows that the two queued tasks hold no owning reference to the
  // object.
  std::weak_ptr<RtcPrivateInterfaceImpl> weak = object_;
  object_.reset();
  ASSERT_TRUE(weak.expired());
  release->set_value();
  Flush();
  EXPECT_TRUE(listener.calls().empty());
}

TEST(PrivateConfigTest, MergeOrderAndMaskedLine) {
  struct Row {
    const char* name;
    const char* settings;
    const char* private_text;  // null: none set
    // Expected members of the result, as "section.key=value" (JSON values).
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // The rows fix the order of precedence: settings first, then the fixed text, then the private
  // text. For "enable", true then false gives false in the first row, and a private true on top
  // gives true in the second; "level" is untouched and stays 3.
  const std::vector<Row> rows = {
      {"the fixed text turns the beauty base off",
       R"({"lumibeautybaseConfig":{"enable":true,"level":3},"a":1})", nullptr,
       {{"lumibeautybaseConfig.enable", "false"}, {"lumibeautybaseConfig.level", "3"}, {"a", "1"}}},
      {"a private text turning it on wins",
       R"({"lumibeautybaseConfig":{"enable":false}})", R"({"lumibeautybaseConfig":{"enable":true}})",
       {{"lumibeautybaseConfig.enable", "true"}}},
      {"private members merge key by key",
       R"({"audio":{"aec":true,"ns":true}})", R"({"audio":{"ns":false},"extra":"x"})",
       {{"audio.aec", "true"}, {"audio.ns", "false"}, {"extra", "\"x\""}, {"lumibeautybaseConfig.enable", "false"}}},
      {"an empty private text is no text", R"({"b":2})", "",
       {{"b", "2"}, {"lumibeautybaseConfig.enable", "false"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateConfig config;
    if (row.private_text) config.Set(row.private_text);
    Json::Value merged;
    ASSERT_TRUE(Json::Reader().parse(config.Merge(row.settings), merged));
    for (const auto& [path, value] : row.expected) {
      // Splits at the first dot: "audio.ns" reads merged["audio"]["ns"], while "a" has no dot and
      // reads merged["a"]. A missing member reads as null and so fails the comparison.
      const size_t dot = path.find('.');
      const Json::Value& v =
          dot == std::string::npos ? merged[path] : merged[path.substr(0, dot)][path.substr(dot + 1)];
      // The writer ends its text with a newline, hence the added one. Comparing JSON text also
      // tells false from 0 and keeps the quotes of a string.
      EXPECT_EQ(Json::FastWriter().write(v), value + "\n") << path;
    }
  }
  // Null clears a previous text.
  PrivateConfig config;
  config.Set(R"({"x":1})");
  config.Set(nullptr);
  EXPECT_EQ(config.Get(), "");
}

TEST(PrivateConfigTest, LogLineMasksCredentialsTheResultKeepsThem) {
  const std::string settings =
      R"({"iceConfig":{"uis":{"username":"turn-user","password":"turn-password-c0ffee"}},)"
      R"("logService":{"credentials":{"accessKeySecret":"log-key-secret-77aa","securityToken":"tok-31bd"}}})";
  PrivateConfig config;
  config.Set(R"({"token":"private-token-1"})");
  vela::testing::LineRecorder lines;
  const std::string merged = config.Merge(settings);
  const std::vector<std::string> logged = lines.Matching("after merge priv cfg: ");
  // Exactly one line is required before logged[0] is read below.
  ASSERT_EQ(logged.size(), 1u);
  for (const char* secret : {"turn-password-c0ffee", "log-key-secret-77aa", "tok-31bd", "private-token-1"}) {
    EXPECT_EQ(logged[0].find(secret), std::string::npos) << secret;
    EXPECT_NE(merged.find(secret), std::string::npos) << secret;
  }
  // The mask must be present, so dropping the credentials from the line altogether would not pass;
  // the next check shows that the line holds the merged result, not just the input.
  EXPECT_NE(logged[0].find("******"), std::string::npos);
  EXPECT_NE(logged[0].find("lumibeautybaseConfig"), std::string::npos);
}

// The object merges only while a listener is registered.
TEST_F(PrivateSessionTest, MergeSettingsOnlyWithAListener) {
  const std::string settings = R"({"a":1})";
  object_->SetPrivateConfig(R"({"p":2})");
  // Without a listener the text comes back unchanged, without even the fixed text, although a
  // private text is already set.
  EXPECT_EQ(object_->MergeSettings(settings), settings);
  RecordingListener listener;
  object_->SetPrivateEventListener(&listener);
  Json::Value merged;
  ASSERT_TRUE(Json::Reader().parse(object_->MergeSettings(settings), merged));
  EXPECT_EQ(merged["a"].asInt(), 1);
  EXPECT_EQ(merged["p"].asInt(), 2);
  EXPECT_FALSE(merged["lumibeautybaseConfig"]["enable"].asBool());
  // A missing member would also read as false above, so its type is checked too.
  EXPECT_TRUE(merged["lumibeautybaseConfig"]["enable"].isBool());
  // The leave reset forgets the private text (the fixed text stays).
  object_->ResetJoinState();
  ASSERT_TRUE(Json::Reader().parse(object_->MergeSettings(settings), merged));
  EXPECT_FALSE(merged.isMember("p"));
  EXPECT_TRUE(merged["lumibeautybaseConfig"].isObject());
  // The listener is a local and dies before TearDown releases the object, so it is taken out
  // first.
  object_->SetPrivateEventListener(nullptr);
}

}  // namespace
}  // namespace vela::rtc::priv
