/*
 * Drives SubtitleManagerWrapper over a mock manager and checks what it passes on, what it answers
 * without a target, and on which thread and under which lock the work happens. The fixture starts
 * the wrapper without a target, so a test that needs the manager calls SetTarget first and sets
 * its expectations before it calls the wrapper. The threading tests use helper threads, either to
 * play the manager's own thread or to probe the lock from outside.
 */
#include "src/api/subtitle_manager_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "src/api/engine_wrapper_sub_manager_test_support.h"

namespace vela::rtc {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrEq;
using ::testing::StrictMock;
using testing::MockSubtitleManager;
using testing::SlotOf;

// Appends to the vector passed as user data and asks for more. The language must not be null; the
// wrapper passes c_str() of its own strings, so it is not.
bool Collect(void* user_data, const char* language) {
  static_cast<std::vector<std::string>*>(user_data)->push_back(language);
  return true;
}

class SubtitleManagerWrapperTest : public ::testing::Test {
 protected:
  std::recursive_mutex mutex_;
  // Strict: a call that no test expected is a failure, which is how a test without expectations
  // proves that the manager was left alone.
  StrictMock<MockSubtitleManager> impl_;
  SubtitleManagerWrapper wrapper_{nullptr, &mutex_};
};

TEST_F(SubtitleManagerWrapperTest, SlotOrderOfTheInterface) {
  using M = RtcEngineSubtitleManager;
  // A caller compiled against the interface finds a virtual function by its slot, so a method
  // moved or inserted in the middle changes these numbers and fails here.
  EXPECT_EQ(SlotOf(&M::EnumerateSpeakLanguages), 0);
  EXPECT_EQ(SlotOf(&M::SetCurrentSpeakLanguage), 1);
  EXPECT_EQ(SlotOf(&M::EnumerateTranslateLanguages), 2);
  EXPECT_EQ(SlotOf(&M::SetCurrentTranslateLanguages), 3);
  EXPECT_EQ(SlotOf(&M::RegisterSubtitleObserver), 4);
  EXPECT_EQ(SlotOf(&M::EnableSubtitle), 5);
}

TEST_F(SubtitleManagerWrapperTest, ForwardsArgumentsAndResultsUnchanged) {
  wrapper_.SetTarget(&impl_);
  const char* languages[] = {"en", "ja"};
  // A made-up address: it is only passed on and compared, never dereferenced.
  auto* observer = reinterpret_cast<RtcEngineSubtitleObserver*>(0x5550);
  std::vector<std::string> seen;
  // The arguments stay open because the manager does not receive Collect and &seen: the wrapper
  // passes its own collecting callback and list, then calls Collect itself.
  EXPECT_CALL(impl_, EnumerateSpeakLanguages(_, _))
      .WillOnce(Invoke([](RtcEngineSubtitleLanguageCallback callback, void* user_data) {
        callback(user_data, "multilingual");
      }));
  EXPECT_CALL(impl_, EnumerateTranslateLanguages(_, _))
      .WillOnce(Invoke([](RtcEngineSubtitleLanguageCallback callback, void* user_data) {
        callback(user_data, "source");
      }));
  EXPECT_CALL(impl_, SetCurrentSpeakLanguage(StrEq("cn"))).WillOnce(Return(0));
  // The wrapper also answers -1 without a target; the expected call is what shows that this -1
  // came from the manager.
  EXPECT_CALL(impl_, SetCurrentTranslateLanguages(languages, 2)).WillOnce(Return(-1));
  EXPECT_CALL(impl_, RegisterSubtitleObserver(observer)).WillOnce(Return(0));
  EXPECT_CALL(impl_, EnableSubtitle(false)).WillOnce(Return(0));
  wrapper_.EnumerateSpeakLanguages(&Collect, &seen);
  wrapper_.EnumerateTranslateLanguages(&Collect, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"multilingual", "source"}));
  EXPECT_EQ(wrapper_.SetCurrentSpeakLanguage("cn"), 0);
  EXPECT_EQ(wrapper_.SetCurrentTranslateLanguages(languages, 2), -1);
  EXPECT_EQ(wrapper_.RegisterSubtitleObserver(observer), 0);
  EXPECT_EQ(wrapper_.EnableSubtitle(false), 0);
}

TEST_F(SubtitleManagerWrapperTest, WithoutATargetResultsAreMinusOneAndEnumerationsTouchNothing) {
  wrapper_.SetTarget(&impl_);
  wrapper_.SetTarget(&impl_);  // twice: harmless
  wrapper_.SetTarget(nullptr);
  std::vector<std::string> seen;
  const char* languages[] = {"en"};
  wrapper_.EnumerateSpeakLanguages(&Collect, &seen);
  wrapper_.EnumerateTranslateLanguages(&Collect, &seen);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(wrapper_.SetCurrentSpeakLanguage("en"), -1);
  EXPECT_EQ(wrapper_.SetCurrentTranslateLanguages(languages, 1), -1);
  EXPECT_EQ(wrapper_.RegisterSubtitleObserver(nullptr), -1);
  EXPECT_EQ(wrapper_.EnableSubtitle(true), -1);
}

// The manager runs an enumeration's callback on its own thread while the
// caller waits under the shared lock. The application's callback runs on the
// caller's thread instead, after the lock, so it may call into the engine
// (here: into the wrapper itself), and it still stops at its first false.
TEST_F(SubtitleManagerWrapperTest, EnumerationCallbacksRunOnTheCallersThreadAndMayCallBack) {
  wrapper_.SetTarget(&impl_);
  // Plays the manager: the callback runs on another thread while this one blocks in join, with the
  // shared lock still held by the wrapper.
  auto on_own_thread = [](RtcEngineSubtitleLanguageCallback callback, void* user_data) {
    std::thread manager_thread([&] {
      // The wrapper's collecting callback answers true each time, so all three languages are
      // taken; the application's false only ends the later walk over the list.
      for (const char* language : {"multilingual", "cn", "en"})
        if (!callback(user_data, language)) break;
    });
    manager_thread.join();
  };
  EXPECT_CALL(impl_, EnumerateSpeakLanguages(_, _)).WillOnce(Invoke(on_own_thread));
  EXPECT_CALL(impl_, SetCurrentSpeakLanguage(StrEq("cn"))).WillOnce(Return(0));
  struct Context {
    SubtitleManagerWrapper* wrapper;
    std::thread::id caller;
    std::vector<std::string> seen;
    bool on_caller_thread = true;
    // Neither 0 nor the wrapper's own -1, so a call that never happened stays visible.
    int set_result = -2;
  } context{&wrapper_, std::this_thread::get_id(), {}, true, -2};
  auto done = std::async(std::launch::async, [&] {
    context.caller = std::this_thread::get_id();
    wrapper_.EnumerateSpeakLanguages(
        [](void* c, const char* language) {
          auto* ctx = static_cast<Context*>(c);
          ctx->seen.push_back(language);
          ctx->on_caller_thread = ctx->on_caller_thread && std::this_thread::get_id() == ctx->caller;
          // At the second language, cn, call the wrapper and then return false: en was collected
          // but must not be delivered.
          if (ctx->seen.size() == 2) {
            ctx->set_result = ctx->wrapper->SetCurrentSpeakLanguage(language);
            return false;
          }
          return true;
        },
        &context);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlocked";
  EXPECT_EQ(context.seen, (std::vector<std::string>{"multilingual", "cn"}));
  EXPECT_TRUE(context.on_caller_thread);
  EXPECT_EQ(context.set_result, 0);
  // A null callback asks the manager nothing.
  wrapper_.EnumerateTranslateLanguages(nullptr, nullptr);
}

// The observer registration may wait for the manager's thread, which may be
// delivering a subtitle whose observer calls into the engine: it runs
// without the shared lock. The other operations hold it.
TEST_F(SubtitleManagerWrapperTest, ObserverRegistrationRunsWithoutTheSharedLock) {
  wrapper_.SetTarget(&impl_);
  // Both flags start at the value the test rejects, so a probe that did not run cannot pass.
  bool lock_free_during_registration = false;
  bool lock_free_during_enable = true;
  EXPECT_CALL(impl_, RegisterSubtitleObserver(_)).WillOnce(Invoke([&](RtcEngineSubtitleObserver*) {
    // Probe from another thread: the mutex is recursive, so its owner would get it again and learn
    // nothing.
    std::thread other([&] {
      lock_free_during_registration = mutex_.try_lock();
      if (lock_free_during_registration) mutex_.unlock();
    });
    other.join();
    return 0;
  }));
  EXPECT_CALL(impl_, EnableSubtitle(true)).WillOnce(Invoke([&](bool) {
    std::thread other([&] {
      lock_free_during_enable = mutex_.try_lock();
      if (lock_free_during_enable) mutex_.unlock();
    });
    other.join();
    return 0;
  }));
  wrapper_.RegisterSubtitleObserver(nullptr);
  wrapper_.EnableSubtitle(true);
  EXPECT_TRUE(lock_free_during_registration);
  EXPECT_FALSE(lock_free_during_enable);
}

}  // namespace
}  // namespace vela::rtc
