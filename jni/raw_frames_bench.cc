// The cost of one 10 ms audio frame (1920 bytes) to a Java observer from a
// native thread: with the library's attachment, made once per thread and
// kept, against attaching and detaching the thread around every frame (under
// its kernel name read each time), which this bench alone keeps for the
// comparison. Both run in the same VM, one after the other; then, on two
// such threads, in alternating rounds (3000 frames against 300) on each
// thread's CPU clock, checking that the cached attachment costs at most
// 10 us a frame and at most a tenth of attaching around it. Under a
// sanitizer both limits are judged in the plain build only: a frame's time
// is the JVM's (its copies through the sanitizer's interceptors) and our
// instrumented code's (17.2 us under ThreadSanitizer), while the cost the
// tenth is taken of, the attachment, is the JVM's own, not instrumented.
// There the side attaching around each frame also makes fewer attachments
// (300 in the benchmark, 30 a round): under ThreadSanitizer each costs more
// the more the VM made before (BM_AttachPerCall's 8,000-10,000 averaged
// 9-11 ms, where its first 300 take some 0.1 ms, and the bench ran past
// its 120 s).
//
// The VM's heap is fixed (256 MiB, as an application sizes its own). With
// the default heap the attaching side's threads, each taking a fresh
// allocation buffer of its own for one frame, drove the young generation to
// 1.6 GiB, collected every 33 ms, and the cached side's arrays then landed on
// pages never touched before: 1,417 page faults a round of 3000 frames (one a
// 4 KiB page of array) once the attaching rows had run, none before, and the
// cached frame cost 1.2-1.3 us against 0.45, the faults' kernel time slower
// still beside memory-copying load. Both sides allocate the same array a
// frame; the faults were the attaching side's doing, charged to the other.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "jni/jni_runtime.h"
#include "jni/jni_test_vm.h"
#include "jni/raw_frames.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace {

using vela::jni::AudioFrameCallback;

// Attach-per-call: the thread is attached for the scope of one frame and
// detached at its end, as a handle without the per-thread cache does.
class PerCallAttachment {
 public:
  explicit PerCallAttachment(JavaVM* vm) : vm_(vm) {
    void* env = nullptr;
    if (vm_->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) return;
    char* name = static_cast<char*>(calloc(17, 1));
    if (prctl(PR_GET_NAME, name, 0, 0, 0) == 0) {
      name[16] = '\0';
    } else {
      snprintf(name, 17, "%s", "<name unknown>");
    }
    JavaVMAttachArgs args{JNI_VERSION_1_6, name, nullptr};
    attached_ = vm_->AttachCurrentThread(&env, &args) == JNI_OK;
    free(name);
  }
  ~PerCallAttachment() {
    if (attached_) vm_->DetachCurrentThread();
  }
  PerCallAttachment(const PerCallAttachment&) = delete;
  PerCallAttachment& operator=(const PerCallAttachment&) = delete;
  bool attached() const { return attached_; }

 private:
  JavaVM* vm_;
  bool attached_ = false;
};

struct Fixture {
  std::shared_ptr<AudioFrameCallback> audio;
  jobject counter = nullptr;
  std::vector<int16_t> pcm = std::vector<int16_t>(480 * 2, 1000);
  vela::rtc::RtcEngineAudioFrame frame;

  Fixture() {
    JNIEnv* env = vela::jni::testing::Env();
    jclass cls = env->FindClass("com/vela/rtc/test/CountingAudioObserver");
    if (cls == nullptr) {
      env->ExceptionDescribe();
      std::abort();
    }
    jobject local = env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
    counter = env->NewGlobalRef(local);
    audio = AudioFrameCallback::Create(env, local);
    env->DeleteLocalRef(local);
    env->DeleteLocalRef(cls);
    frame.samples = 480;
    frame.channels = 2;
    frame.bytesPerSample = 2;
    frame.samplesPerSec = 48000;
    frame.buffer = pcm.data();
  }
  long long Frames() {
    JNIEnv* env = vela::jni::testing::Env();
    jclass cls = env->GetObjectClass(counter);
    const long long n = env->GetLongField(counter, env->GetFieldID(cls, "frames", "J"));
    env->DeleteLocalRef(cls);
    return n;
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// Runs the timed loop on a fresh native thread of the engine's kind.
template <typename F>
void OnAudioThread(F&& body) {
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "vela-audio-rec");
    body();
  });
  t.join();
}

void BM_CachedAttachment(benchmark::State& state) {
  Fixture& f = Shared();
  const long long before = f.Frames();
  OnAudioThread([&] {
    f.audio->OnCapturedAudioFrame(f.frame);  // the one attach of this thread
    for (auto _ : state) f.audio->OnCapturedAudioFrame(f.frame);
  });
  state.counters["java_frames"] = static_cast<double>(f.Frames() - before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920);
}
BENCHMARK(BM_CachedAttachment)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_AttachPerCall(benchmark::State& state) {
  Fixture& f = Shared();
  JavaVM* vm = vela::jni::testing::Vm();
  const long long before = f.Frames();
  bool attached = true;
  OnAudioThread([&] {
    for (auto _ : state) {
      PerCallAttachment scope(vm);
      attached = attached && scope.attached();
      f.audio->OnCapturedAudioFrame(f.frame);
    }
  });
  if (!attached) state.SkipWithError("the thread could not be attached");
  state.counters["java_frames"] = static_cast<double>(f.Frames() - before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920);
}
BENCHMARK(BM_AttachPerCall)
    ->Unit(benchmark::kMicrosecond)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (vela::testing::kSanitizedBuild) {
        b->Iterations(300);
      } else {
        b->MinTime(1.0);
      }
    })
    ->UseRealTime();

// A native thread of the engine's kind that runs batches of a call on
// request and gives the batch's seconds per call on its own CPU clock.
class BatchThread {
 public:
  explicit BatchThread(std::function<void()> call) : call_(std::move(call)), thread_([this] { Loop(); }) {}
  ~BatchThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  double Run(int calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_ = calls;
    done_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return done_; });
    return seconds_;
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "vela-audio-rec");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || calls_ > 0; });
      if (quit_) return;
      const int calls = calls_;
      lock.unlock();
      const double start = vela::testing::ThreadCpuSeconds();
      for (int i = 0; i < calls; ++i) call_();
      const double seconds = (vela::testing::ThreadCpuSeconds() - start) / calls;
      lock.lock();
      seconds_ = seconds;
      calls_ = 0;
      done_ = true;
      wake_.notify_all();
    }
  }

  std::function<void()> call_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int calls_ = 0;
  bool done_ = false;
  bool quit_ = false;
  double seconds_ = 0;
  std::thread thread_;
};

int CheckCachedAgainstPerCall() {
  Fixture& f = Shared();
  JavaVM* vm = vela::jni::testing::Vm();
  bool attached = true;
  BatchThread cached([&] { f.audio->OnCapturedAudioFrame(f.frame); });
  BatchThread per_call([&] {
    PerCallAttachment scope(vm);
    attached = attached && scope.attached();
    f.audio->OnCapturedAudioFrame(f.frame);
  });
  // Rounds of a few milliseconds a side: 3000 frames with the cached
  // attachment, 300 attached around (30 under a sanitizer).
  constexpr int kCachedCalls = 3000;
  constexpr int kCalls = vela::testing::kSanitizedBuild ? 30 : 300;
  cached.Run(kCachedCalls);  // the one attach of that thread, and the Java side's warm-up
  per_call.Run(kCalls);
  std::vector<double> tops, bottoms;
  for (int round = 0; round < 41; ++round) {
    if (round % 2 == 0) {
      tops.push_back(cached.Run(kCachedCalls));
      bottoms.push_back(per_call.Run(kCalls));
    } else {
      bottoms.push_back(per_call.Run(kCalls));
      tops.push_back(cached.Run(kCachedCalls));
    }
  }
  if (!attached) {
    std::printf("FAIL: the per-call thread could not be attached\n");
    return 1;
  }
  vela::testing::CallCost cost;
  cost.median = vela::testing::Quantile(tops, 0.5);
  cost.low_quartile = vela::testing::Quantile(tops, 0.25);
  cost.high_quartile = vela::testing::Quantile(tops, 0.75);
  cost.rounds = static_cast<int>(tops.size());
  cost.calls = kCachedCalls;
  int failed = vela::testing::CheckCallCost("a frame to Java with the cached attachment", cost, 10e-6);
  if (!vela::testing::JudgesPlainLimit("the limit of 10 us a frame",
                                       "the JVM's time through the sanitizer's interceptors and our instrumented code's"))
    failed = 0;
  int ratio_failed = vela::testing::CheckPairedRatio(
      "cached attachment / attaching around each frame",
      vela::testing::SummarizePairs(std::move(tops), std::move(bottoms), kCalls), 0.1);
  if (!vela::testing::JudgesPlainLimit("the limit of a tenth of attaching around each frame",
                                       "our instrumented code against the JVM's own attachment, not instrumented"))
    ratio_failed = 0;
  return failed | ratio_failed;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return CheckCachedAgainstPerCall();
}
