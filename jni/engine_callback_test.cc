/*
 * Raises engine events on an EngineCallback and checks what a Java listener received. The tests
 * build a listener object, create the adapter for it, fire events from a native thread named like
 * the engine's dispatcher, and read the listener's event log back as text. The thread is joined
 * before the log is read, so the log needs no polling. The last test instead holds one callback
 * open at a Java gate, to check how long the adapter lives once its owner has let go.
 */
#include "jni/engine_callback.h"

#include <sys/prctl.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "jni/jni_runtime.h"
#include "jni/jni_test_vm.h"

namespace vela::jni {
namespace {

using testing::Env;

// A Java listener object of a test class and its event log.
class JavaListener {
 public:
  // Runs the no-argument constructor, then keeps global references to the object and its log,
  // since local references do not outlast the frame while the tests use both until their end. The
  // class needs a field named log of exactly the EventLog type, or the lookup fails.
  explicit JavaListener(const char* cls_name) {
    JNIEnv* env = Env();
    LocalFrame frame(env, 4);
    jclass cls = env->FindClass(cls_name);
    EXPECT_NE(cls, nullptr) << cls_name;
    jobject obj = env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
    EXPECT_FALSE(env->ExceptionCheck());
    object_ = env->NewGlobalRef(obj);
    jobject log = env->GetObjectField(obj, env->GetFieldID(cls, "log", "Lcom/vela/rtc/test/EventLog;"));
    log_ = env->NewGlobalRef(log);
  }
  ~JavaListener() {
    Env()->DeleteGlobalRef(object_);
    Env()->DeleteGlobalRef(log_);
  }
  jobject object() const { return object_; }

  // "name|arg|..." of the last such event, "" when none came.
  std::string Line(const char* name) const { return Call("line", name); }
  std::string Thread(const char* name) const { return Call("thread", name); }
  int Count(const char* name) const {
    JNIEnv* env = Env();
    LocalFrame frame(env, 4);
    jclass cls = env->GetObjectClass(log_);
    int n = env->CallIntMethod(log_, env->GetMethodID(cls, "count", "(Ljava/lang/String;)I"), as_jstring(env, name));
    EXPECT_FALSE(env->ExceptionCheck());
    return n;
  }

 private:
  // The log's text getters share one signature, String to String, so only the method name varies.
  // A Java exception fails the test here rather than upsetting a later JNI call.
  std::string Call(const char* method, const char* name) const {
    JNIEnv* env = Env();
    LocalFrame frame(env, 4);
    jclass cls = env->GetObjectClass(log_);
    auto s = static_cast<jstring>(env->CallObjectMethod(
        log_, env->GetMethodID(cls, method, "(Ljava/lang/String;)Ljava/lang/String;"), as_jstring(env, name)));
    EXPECT_FALSE(env->ExceptionCheck());
    return as_std_string(env, s);
  }
  jobject object_ = nullptr;
  jobject log_ = nullptr;
};

// Runs `events` on a native thread named as the engine's dispatcher.
void OnDispatcher(const std::function<void()>& events) {
  // A new native thread starts out unattached to the VM, so the adapter has to obtain its own
  // JNIEnv. Joining before the return keeps what the lambda captured by reference alive, and lets
  // the caller read the log at once.
  std::thread([&] {
    // Linux keeps 15 characters of a thread name, so these 19 read back as "kiso-rtc-messag".
    prctl(PR_SET_NAME, "kiso-rtc-message-cb", 0, 0, 0);
    events();
  }).join();
}

TEST(EngineCallback, StatsCarryTwentyOneDistinctValuesWithReceivedPacketsTenth) {
  JavaListener listener("com/vela/rtc/test/RecordingEngineListener");
  auto cb = EngineCallback::Create(Env(), listener.object());
  ASSERT_NE(cb, nullptr);
  for (int m = 0; m < EngineCallback::kMethodCount; ++m) {
    EXPECT_TRUE(cb->has_method(static_cast<EngineCallback::Method>(m))) << EngineCallback::kMethods[m].name;
  }
  // Nearly every field holds its own position in the Java argument list, so a swapped or dropped
  // argument changes the line. The second and fifth hold large values instead: cut to 32 bits,
  // sentBytes would arrive as 2.
  vela::rtc::RtcEngineStats s;
  s.duration = 1;
  s.sentBytes = 0x100000002ULL;  // above 32 bits
  s.sentAudioBytes = 3;
  s.sentVideoBytes = 4;
  s.sentBitrate = 65535;  // the top of a 16-bit field
  s.sentAudioBitrate = 6;
  s.sentVideoBitrate = 7;
  s.sendLossRate = 8;
  s.receivedBytes = 9;
  s.receivedPackets = 10;
  s.receivedAudioBytes = 11;
  s.receivedVideoBytes = 12;
  s.receivedBitrate = 13;
  s.receivedAudioBitrate = 14;
  s.receivedVideoBitrate = 15;
  s.receiveLossRate = 16;
  s.lostPackets = 17;
  s.lastmileDelay = 18;
  s.joinTimeOffset = 19;
  s.systemCpu = 20;
  s.appCpu = 21;
  OnDispatcher([&] { cb->OnStats(s); });
  EXPECT_EQ(listener.Line("onStats"),
            "onStats|1|4294967298|3|4|65535|6|7|8|9|10|11|12|13|14|15|16|17|18|19|20|21");
  EXPECT_EQ(listener.Thread("onStats"), "kiso-rtc-messag");

  // Cutting this to its low 32 bits would give -1; the expected line shows 2147483647, with the
  // other twenty values as before.
  s.receivedPackets = 0x1FFFFFFFFULL;  // does not fit the int: clamped
  OnDispatcher([&] { cb->OnStats(s); });
  EXPECT_EQ(listener.Line("onStats"),
            "onStats|1|4294967298|3|4|65535|6|7|8|9|2147483647|11|12|13|14|15|16|17|18|19|20|21");
}

TEST(EngineCallback, TextsReachJavaAsStrictUtf8) {
  JavaListener listener("com/vela/rtc/test/RecordingEngineListener");
  auto cb = EngineCallback::Create(Env(), listener.object());
  ASSERT_NE(cb, nullptr);
  OnDispatcher([&] {
    // The second text ends in a four-byte character, which Java stores as two chars. JNI's own
    // modified UTF-8 spells such a character differently, so this covers the conversion both ways.
    cb->OnJoinChannelResult(0, "ch\xC3\xA9", "u\xF0\x9F\x98\x80", 42);
    // 0x80 is a continuation byte with no lead byte before it. The whole text is dropped, not just
    // the bad byte, while the two quality values still arrive.
    cb->OnNetworkQualityChanged("a\x80z", vela::rtc::RtcEngineNetworkQuality(1), vela::rtc::RtcEngineNetworkQuality(2));
    cb->OnOccurError(7, nullptr);
    cb->OnLeaveChannelResult(0, vela::rtc::RtcEngineStats{});
  });
  EXPECT_EQ(listener.Line("onJoinChannelResult"), "onJoinChannelResult|0|ch\xC3\xA9|u\xF0\x9F\x98\x80|42");
  EXPECT_EQ(listener.Line("onNetworkQualityChanged"), "onNetworkQualityChanged||1|2") << "invalid UTF-8 gives \"\"";
  EXPECT_EQ(listener.Line("onError"), "onError|7|");
  EXPECT_EQ(listener.Line("onLeaveChannelResult"), "onLeaveChannelResult|0");
}

TEST(EngineCallback, VolumeIndicationArraysAndEmptyList) {
  JavaListener listener("com/vela/rtc/test/RecordingEngineListener");
  auto cb = EngineCallback::Create(Env(), listener.object());
  ASSERT_NE(cb, nullptr);
  vela::rtc::AudioVolumeInfo infos[3];
  infos[0].uid = "0";
  infos[0].volume = 10;
  infos[0].vad = 1;
  infos[1].uid = "b\xF0\x9F\x98\x80";
  infos[1].volume = 200;
  infos[2].uid = "c";
  infos[2].volume = 30;
  infos[2].vad = 1;
  OnDispatcher([&] {
    // A zero count with a real array and a null array with a count of 3 must both raise no event,
    // so they run before the valid call adds to the count.
    cb->OnAudioVolumeIndication(infos, 0);
    cb->OnAudioVolumeIndication(nullptr, 3);
  });
  EXPECT_EQ(listener.Count("onAudioVolumeIndication"), 0);
  OnDispatcher([&] { cb->OnAudioVolumeIndication(infos, 3); });
  // Entries read uid:volume:vad. The second entry never had its vad set and shows the default 0.
  EXPECT_EQ(listener.Line("onAudioVolumeIndication"), "onAudioVolumeIndication|0:10:1,b\xF0\x9F\x98\x80:200:0,c:30:1|3");
}

TEST(EngineCallback, MissingWrongAndThrowingMethodsLeaveOtherEventsFlowing) {
  JavaListener listener("com/vela/rtc/test/OddEngineListener");
  auto cb = EngineCallback::Create(Env(), listener.object());
  ASSERT_NE(cb, nullptr);
  EXPECT_FALSE(Env()->ExceptionCheck()) << "failed lookups are cleared";
  EXPECT_FALSE(cb->has_method(EngineCallback::kOnError)) << "another signature";
  EXPECT_FALSE(cb->has_method(EngineCallback::kOnWarning)) << "missing";
  EXPECT_TRUE(cb->has_method(EngineCallback::kOnBye));
  // These run in order on one thread, so an exception left pending by the first onBye would
  // disturb the two events after it.
  OnDispatcher([&] {
    cb->OnOccurError(1, "skipped");
    cb->OnOccurWarning(2, "skipped");
    cb->OnBye(vela::rtc::RtcEngineOnByeType(3));  // throws in Java
    cb->OnConnectionStatusChanged(vela::rtc::RtcEngineConnectionStatus(4),
                                  vela::rtc::RtcEngineConnectionStatusChangeReason(5));
    cb->OnBye(vela::rtc::RtcEngineOnByeType(6));
  });
  EXPECT_EQ(listener.Count("onError"), 0);
  EXPECT_EQ(listener.Count("onBye"), 2) << "the event after the throwing one arrives";
  EXPECT_EQ(listener.Line("onBye"), "onBye|6");
  EXPECT_EQ(listener.Line("onConnectionStatusChanged"), "onConnectionStatusChanged|4|5");
}

TEST(EngineCallback, RunningCallbackKeepsItsAdapterAfterTheLastOwnerLetsGo) {
  JavaListener listener("com/vela/rtc/test/OddEngineListener");
  auto cb = EngineCallback::Create(Env(), listener.object());
  ASSERT_NE(cb, nullptr);
  // Watches the lifetime without owning a share; the thread gets only a raw pointer, so it adds no
  // owner either.
  std::weak_ptr<EngineCallback> watch = cb;
  EngineCallback* raw = cb.get();
  // OnDispatcher would not do here: it joins before returning, and this callback cannot finish
  // until the gate opens below.
  std::thread dispatcher([raw] {
    prctl(PR_SET_NAME, "kiso-rtc-message-cb", 0, 0, 0);
    raw->OnChannelRemainingTimeNotify(30);  // waits at the Java gate
  });
  JNIEnv* env = Env();
  jclass cls = env->GetObjectClass(listener.object());
  jobject entered = env->GetObjectField(listener.object(),
                                        env->GetFieldID(cls, "entered", "Ljava/util/concurrent/CountDownLatch;"));
  jobject gate =
      env->GetObjectField(listener.object(), env->GetFieldID(cls, "gate", "Ljava/util/concurrent/CountDownLatch;"));
  jclass latch = env->GetObjectClass(gate);
  // Waits until the callback is inside Java. Without this, the reset below could free the adapter
  // before the thread had used its raw pointer.
  env->CallVoidMethod(entered, env->GetMethodID(latch, "await", "()V"));
  ASSERT_FALSE(env->ExceptionCheck());
  cb.reset();  // setListener(other) or destroy inside the callback
  EXPECT_FALSE(watch.expired()) << "the running callback holds its adapter";
  env->CallVoidMethod(gate, env->GetMethodID(latch, "countDown", "()V"));
  EXPECT_FALSE(env->ExceptionCheck());
  // The callback gives up its own hold as it returns, so only after the join is the expiry check
  // free of a race.
  dispatcher.join();
  EXPECT_TRUE(watch.expired()) << "freed once its callback returned";
  EXPECT_EQ(listener.Line("onChannelRemainingTimeNotify"), "onChannelRemainingTimeNotify|30");
  env->DeleteLocalRef(entered);
  env->DeleteLocalRef(gate);
  env->DeleteLocalRef(latch);
  env->DeleteLocalRef(cls);
}

}  // namespace
}  // namespace vela::jni
