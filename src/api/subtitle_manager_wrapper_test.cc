#include "src/api/subtitle_manager_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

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

bool Collect(void* user_data, const char* language) {
  static_cast<std::vector<std::string>*>(user_data)->push_back(language);
  return true;
}

class SubtitleManagerWrapperTest : public ::testing::Test {
 protected:
  std::recursive_mutex mutex_;
  StrictMock<MockSubtitleManager> impl_;
  SubtitleManagerWrapper wrapper_{nullptr, &mutex_};
};

TEST_F(SubtitleManagerWrapperTest, SlotOrderOfTheInterface) {
  using M = RtcEngineSubtitleManager;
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
  auto* observer = reinterpret_cast<RtcEngineSubtitleObserver*>(0x5550);
  std::vector<std::string> seen;
  EXPECT_CALL(impl_, EnumerateSpeakLanguages(&Collect, &seen))
      .WillOnce(Invoke([](RtcEngineSubtitleLanguageCallback callback, void* user_data) {
        callback(user_data, "multilingual");
      }));
  EXPECT_CALL(impl_, EnumerateTranslateLanguages(&Collect, &seen))
      .WillOnce(Invoke([](RtcEngineSubtitleLanguageCallback callback, void* user_data) {
        callback(user_data, "source");
      }));
  EXPECT_CALL(impl_, SetCurrentSpeakLanguage(StrEq("cn"))).WillOnce(Return(0));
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

// The observer registration may wait for the manager's thread, which may be
// delivering a subtitle whose observer calls into the engine: it runs
// without the shared lock. The other operations hold it.
TEST_F(SubtitleManagerWrapperTest, ObserverRegistrationRunsWithoutTheSharedLock) {
  wrapper_.SetTarget(&impl_);
  bool lock_free_during_registration = false;
  bool lock_free_during_enable = true;
  EXPECT_CALL(impl_, RegisterSubtitleObserver(_)).WillOnce(Invoke([&](RtcEngineSubtitleObserver*) {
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
