/*
 * Runs the conversions, thread handles, load hooks, debug line and handle registry against a live
 * virtual machine reached through Env and Vm. The text tests are tables of cases, one for each
 * direction, and a round trip joins the two. The thread tests start native threads and then
 * question java.lang.Thread about them from the main thread. The stored machine pointer is shared
 * by the whole process, so a test that clears it must call Init again before it ends, or later
 * handles would come out empty.
 */
#include "jni/jni_runtime.h"

#include <sys/prctl.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jni/jni_test_vm.h"

namespace vela::jni {
namespace {

using testing::Env;

// Reads the raw UTF-16 units without as_std_string, so a fault in the encoder cannot hide one in
// the decoder.
std::u16string JavaUnits(JNIEnv* env, jstring s) {
  std::u16string out(static_cast<size_t>(env->GetStringLength(s)), u'\0');
  env->GetStringRegion(s, 0, static_cast<jsize>(out.size()), reinterpret_cast<jchar*>(out.data()));
  return out;
}

struct ToJavaCase {
  const char* name;
  const char* utf8;  // null: a null text
  std::u16string expected;
};

class ToJava : public ::testing::TestWithParam<ToJavaCase> {};

TEST_P(ToJava, DecodesStrictly) {
  JNIEnv* env = Env();
  // Frees the strings of this case at its end; the expectations must therefore run inside the
  // scope.
  LocalFrame frame(env, 4);
  jstring s = as_jstring(env, GetParam().utf8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(JavaUnits(env, s), GetParam().expected);
  EXPECT_FALSE(env->ExceptionCheck());
}

// Malformed text gives "" as a whole, while a sequence cut at the end loses only itself. C0 AF and
// E0 80 AF would both decode to U+002F, ED A0 80 to the surrogate D800, and F4 90 80 80 to
// 0x110000, one above the highest code point, which max_code_point shows is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, ToJava,
    ::testing::Values(ToJavaCase{"ascii", "channel-1", u"channel-1"},
                      ToJavaCase{"bmp", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
                      ToJavaCase{"emoji_pair", "a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
                      ToJavaCase{"null", nullptr, u""}, ToJavaCase{"empty", "", u""},
                      ToJavaCase{"lone_continuation", "a\x80z", u""},
                      ToJavaCase{"cut_lead_byte", "ab\xF0", u"ab"},
                      ToJavaCase{"cut_after_two_bytes", "ab\xE2\x82", u"ab"},
                      ToJavaCase{"overlong", "\xC0\xAF", u""},
                      ToJavaCase{"overlong_three_bytes", "\xE0\x80\xAF", u""},
                      ToJavaCase{"encoded_surrogate", "x\xED\xA0\x80", u""},
                      ToJavaCase{"above_max", "\xF4\x90\x80\x80", u""},
                      ToJavaCase{"max_code_point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                      ToJavaCase{"bad_byte_before_cut", "\xFF\xF0", u""}),
    [](const ::testing::TestParamInfo<ToJavaCase>& info) { return std::string(info.param.name); });

struct ToEngineCase {
  const char* name;
  std::u16string units;
  // Separate from `units`, because empty units still make a real Java string and not a null
  // reference.
  bool null_string;
  std::string expected;
};

class ToEngine : public ::testing::TestWithParam<ToEngineCase> {};

TEST_P(ToEngine, EncodesStandardUtf8) {
  JNIEnv* env = Env();
  LocalFrame frame(env, 4);
  const ToEngineCase& c = GetParam();
  jstring s = c.null_string ? nullptr
                            : env->NewString(reinterpret_cast<const jchar*>(c.units.data()),
                                             static_cast<jsize>(c.units.size()));
  EXPECT_EQ(as_std_string(env, s), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ToEngine,
    ::testing::Values(ToEngineCase{"ascii", u"user-7", false, "user-7"},
                      ToEngineCase{"bmp", u"\u00E9\u20AC", false, "\xC3\xA9\xE2\x82\xAC"},
                      ToEngineCase{"emoji_one_sequence", u"a\U0001F600", false, "a\xF0\x9F\x98\x80"},
                      ToEngineCase{"lone_high_surrogate", std::u16string(u"x") + char16_t(0xD83D) + u"y", false,
                                   "x\xEF\xBF\xBDy"},
                      ToEngineCase{"lone_low_surrogate", std::u16string(1, char16_t(0xDE00)), false, "\xEF\xBF\xBD"},
                      ToEngineCase{"high_at_end", std::u16string(u"q") + char16_t(0xD83D), false, "q\xEF\xBF\xBD"},
                      ToEngineCase{"nul_ends_text", std::u16string(u"ab\0cd", 5), false, "ab"},
                      ToEngineCase{"null", u"", true, ""}, ToEngineCase{"empty", u"", false, ""}),
    [](const ::testing::TestParamInfo<ToEngineCase>& info) { return std::string(info.param.name); });

// Each emoji must come back as one 4-byte sequence; JNI's modified UTF-8 would give two 3-byte
// surrogates and fail the comparison.
TEST(TextRoundTrip, NonBmpSurvivesBothWays) {
  JNIEnv* env = Env();
  LocalFrame frame(env, 4);
  const std::string name = "\xF0\x9F\x98\x80 Zo\xC3\xAB \xF0\x9F\x8E\x89";
  EXPECT_EQ(as_std_string(env, as_jstring(env, name.c_str())), name);
}

// The Java name and liveness of the current thread, through java.lang.Thread.
struct JavaThread {
  std::string name;
  // Outlives the thread it names, so another thread can query it; whoever receives the struct
  // deletes it.
  jobject thread = nullptr;  // global reference
};

// Must run on the thread in question, with that thread's environment.
JavaThread CurrentJavaThread(JNIEnv* env) {
  LocalFrame frame(env, 4);
  jclass cls = env->FindClass("java/lang/Thread");
  jobject t = env->CallStaticObjectMethod(cls, env->GetStaticMethodID(cls, "currentThread", "()Ljava/lang/Thread;"));
  EXPECT_FALSE(env->ExceptionCheck());
  auto name = static_cast<jstring>(env->CallObjectMethod(t, env->GetMethodID(cls, "getName", "()Ljava/lang/String;")));
  EXPECT_FALSE(env->ExceptionCheck());
  // The global reference is made before the frame's destructor frees the local `t`.
  return JavaThread{as_std_string(env, name), env->NewGlobalRef(t)};
}

// Takes the environment of the asking thread, which need not be `thread` itself. For an attached
// native thread, the answer turns false once it has detached.
bool IsAlive(JNIEnv* env, jobject thread) {
  LocalFrame frame(env, 2);
  jclass cls = env->FindClass("java/lang/Thread");
  bool alive = env->CallBooleanMethod(thread, env->GetMethodID(cls, "isAlive", "()Z"));
  EXPECT_FALSE(env->ExceptionCheck());
  return alive;
}

bool IsDaemon(JNIEnv* env, jobject thread) {
  LocalFrame frame(env, 2);
  jclass cls = env->FindClass("java/lang/Thread");
  bool daemon = env->CallBooleanMethod(thread, env->GetMethodID(cls, "isDaemon", "()Z"));
  EXPECT_FALSE(env->ExceptionCheck());
  return daemon;
}

TEST(JniThreadHandle, NativeThreadAttachesOnceAsDaemonUnderItsNameAndDetachesAtExit) {
  JNIEnv* main_env = Env();
  // Each flag starts at the opposite of what is expected, so a worker that stops early fails the
  // test.
  bool first_attached = false, second_attached = true, third_attached = true;
  JavaThread seen;
  std::thread worker([&] {
    // Set before the first handle, since the name is read at the attach. The 19 characters are cut
    // to "kiso-rtc-messag".
    prctl(PR_SET_NAME, "kiso-rtc-message-cb", 0, 0, 0);  // the kernel keeps 15 bytes
    {
      JniThreadHandle first;
      // Leaves only the lambda on failure; the flags and the null `seen.thread` then fail the
      // checks after the join.
      ASSERT_TRUE(first);
      first_attached = first.attached();
      seen = CurrentJavaThread(first);
      // Finds the environment the outer handle attached, so it reports false.
      JniThreadHandle nested;
      second_attached = nested.attached();
    }
    // Both handles above are gone by now. If their destructors detached the thread, this one would
    // attach again and report true.
    JniThreadHandle later;  // a later callback on the same thread
    third_attached = later.attached();
    EXPECT_TRUE(later);
  });
  // The join returns after the worker's thread-local destructors have run, so the detach is
  // complete before IsAlive asks.
  worker.join();
  EXPECT_TRUE(first_attached);
  EXPECT_FALSE(second_attached);
  EXPECT_FALSE(third_attached) << "the attachment is cached for the thread's life";
  EXPECT_EQ(seen.name, "kiso-rtc-messag");
  // Stops here on null, as the calls below need a real thread object.
  ASSERT_NE(seen.thread, nullptr);
  EXPECT_TRUE(IsDaemon(main_env, seen.thread));
  EXPECT_FALSE(IsAlive(main_env, seen.thread)) << "the exiting thread was detached";
  main_env->DeleteGlobalRef(seen.thread);
}

TEST(JniThreadHandle, JavaThreadIsNeverAttachedByAHandle) {
  JNIEnv* env = Env();
  {
    JniThreadHandle h;
    ASSERT_TRUE(h);
    EXPECT_FALSE(h.attached());
    // The handle must hand out the very environment the thread already had.
    EXPECT_EQ(static_cast<JNIEnv*>(h), env);
  }
  void* again = nullptr;
  // GetEnv answers JNI_OK only on an attached thread, so this shows that the handle's end did not
  // detach it.
  EXPECT_EQ(testing::Vm()->GetEnv(&again, JNI_VERSION_1_6), JNI_OK) << "still attached after the handle";
}

TEST(JniThreadHandle, EmptyWithoutStoredVm) {
  Env();
  // From here until Init, handles on every thread are empty.
  jni_helper::Uninit(nullptr);
  // Starts true so that only a handle found empty can turn it false.
  bool has_env = true;
  std::thread([&] {
    JniThreadHandle h;
    has_env = static_cast<bool>(h);
  }).join();
  // Runs after the join, so the worker cannot see the restored pointer.
  jni_helper::Init(Env());
  EXPECT_FALSE(has_env);
  EXPECT_EQ(jni_helper::GetJvm(), testing::Vm());
}

TEST(JniOnLoad, StoresTheVmAnswersVersionOneSixAndUnloadForgetsIt) {
  JavaVM* vm = testing::Vm();
  // Clears the pointer first, so the check after JNI_OnLoad proves that the hook stored it.
  jni_helper::Uninit(nullptr);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(JNI_OnLoad(vm, nullptr), 0x00010006);
  EXPECT_EQ(jni_helper::GetJvm(), vm);
  JNI_OnUnload(vm, nullptr);
  EXPECT_EQ(jni_helper::GetJvm(), nullptr);
  // The hooks log before they call Init and Uninit, which fixes the order of the four lines. The
  // blank before each line end is the one that follows an item.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "JNI - JNI_OnLoad \nJniHelper - Init \nJNI - JNI_OnUnload \nJniHelper - Uninit \n");
  // JNI_OnUnload left the pointer null, and later tests need it.
  jni_helper::Init(Env());
}

TEST(Logdd, ItemsEachFollowedByABlankAndOneLineEnd) {
  ::testing::internal::CaptureStdout();
  // The first item ends in a blank of its own, so two stand before the 1. A jboolean is an
  // unsigned char and would print as a raw character if it were not turned into 1 or 0.
  LOGDD("[JNI]-muteLocalCamera : ", static_cast<jboolean>(JNI_TRUE), 2);
  LOGDD("x", -5LL, false);
  // Without items nothing is written, not even a line end.
  LOGDD();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[JNI]-muteLocalCamera :  1 2 \nx -5 0 \n");
}

TEST(HandleRegistry, IdsAreNonZeroNeverReusedAndHeldObjectsOutliveRemove) {
  HandleRegistry<int> registry;
  std::vector<jlong> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(registry.Add(std::make_shared<int>(i)));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], 0);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
  // A second owner beside the registry. The pointer Remove returns below is a temporary that dies
  // with its statement, so `held` alone keeps the object afterwards.
  std::shared_ptr<int> held = registry.Find(ids[2]);
  std::weak_ptr<int> watch = held;
  EXPECT_NE(registry.Remove(ids[2]), nullptr);
  EXPECT_EQ(registry.Find(ids[2]), nullptr) << "a destroyed handle";
  EXPECT_EQ(registry.Remove(ids[2]), nullptr) << "a second destroy";
  EXPECT_FALSE(watch.expired()) << "the holder keeps it";
  held.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(registry.Find(ids.back() + 1000), nullptr) << "a forged handle";
  jlong next = registry.Add(std::make_shared<int>(9));
  // The counter only goes up, so an id freed by Remove is not given out again.
  EXPECT_GT(next, ids.back()) << "never reused";
}

}  // namespace
}  // namespace vela::jni
