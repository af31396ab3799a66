// Frames and messages across JNI: the size rules of both directions as
// tables, then crafted frames and messages fed to the adapters in a VM
// started in this process, read back from the recording Java observers.
#include "jni/raw_frames.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jni/jni_runtime.h"
#include "jni/jni_test_vm.h"
#include "jni/messaging.h"

namespace vela::jni {
namespace {

using vela::rtc::RtcEngineAudioFrame;
using vela::rtc::RtcEngineVideoFrame;

// Held in 64 bits so that sums and comparisons just past the 32-bit limit do not overflow
// themselves.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

// ---- Size rules ---------------------------------------------------------------

TEST(PushedSizes, AudioNeedsEverySampleAtTwoBytesAtLeast) {
  // A need of -1 means the frame is refused; -2 is this table's own mark for a result that only
  // has to exceed any Java array. The row of -480 and -2 has a positive product, 1920, so it
  // passes only if each factor's sign is checked.
  struct Row {
    int32_t samples, channels, bytes_per_sample;
    int64_t need;
  } rows[] = {
      {480, 2, 2, 1920},
      {480, 1, 2, 960},
      // The engine reads 16-bit samples whatever the record says.
      {480, 2, 1, 1920},
      {160, 1, 4, 640},
      {0, 2, 2, -1},
      {480, 0, 2, -1},
      {480, 2, 0, -1},
      {-480, -2, 2, -1},
      // 2^16 × 2^16 × 2 wraps to 0 in 32 bits.
      {65536, 65536, 2, int64_t{1} << 33},
      {kIntMax, kIntMax, kIntMax, -2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.samples) + "x" + std::to_string(r.channels) + "x" +
                 std::to_string(r.bytes_per_sample));
    const int64_t got = PushedAudioBytes(r.samples, r.channels, r.bytes_per_sample);
    // The cube of INT32_MAX, about 2^93, does not fit in 64 bits either, so no exact value is
    // expected, just one that no array length can reach.
    if (r.need == -2) {
      EXPECT_GT(got, kIntMax);  // beyond any Java array
    } else {
      EXPECT_EQ(got, r.need);
    }
  }
}

// Rows are counted at their stride, not their width, and chroma sides round up. For 641x361 in
// I420 the chroma planes have 181 rows of 321 bytes each: 641 * 361 + 2 * 321 * 181 = 347603. NV12
// and NV21 interleave both chroma values, so at width 641 a chroma row takes 642 bytes and a
// stride of 641 is one short.
TEST(PushedSizes, VideoNeedsEachPlaneAtItsStride) {
  using vela::rtc::RtcEngineVideoPixelFormatABGR;
  using vela::rtc::RtcEngineVideoPixelFormatARGB;
  using vela::rtc::RtcEngineVideoPixelFormatBGRA;
  using vela::rtc::RtcEngineVideoPixelFormatI420;
  using vela::rtc::RtcEngineVideoPixelFormatMJPEG;
  using vela::rtc::RtcEngineVideoPixelFormatNV12;
  using vela::rtc::RtcEngineVideoPixelFormatNV21;
  using vela::rtc::RtcEngineVideoPixelFormatRGBA;
  // The format is a plain integer so that a value outside the enum, 7, can be tried. A need of -1
  // means refused.
  struct Row {
    const char* what;
    int32_t format, width, height;
    int32_t stride[3];
    int64_t need;
  } rows[] = {
      {"i420", RtcEngineVideoPixelFormatI420, 640, 360, {640, 320, 320}, 640 * 360 + 640 * 180},
      {"i420 odd sides", RtcEngineVideoPixelFormatI420, 641, 361, {641, 321, 321}, 641 * 361 + 642 * 181},
      {"i420 padded rows", RtcEngineVideoPixelFormatI420, 640, 360, {704, 352, 352}, 704 * 360 + 704 * 180},
      {"i420 one stride", RtcEngineVideoPixelFormatI420, 640, 360, {640, 0, 0}, -1},
      {"i420 two strides", RtcEngineVideoPixelFormatI420, 640, 360, {640, 320, 0}, -1},
      {"i420 no strides", RtcEngineVideoPixelFormatI420, 640, 360, {0, 0, 0}, -1},
      {"i420 luma stride short", RtcEngineVideoPixelFormatI420, 640, 360, {639, 320, 320}, -1},
      {"i420 chroma stride short", RtcEngineVideoPixelFormatI420, 641, 360, {641, 320, 321}, -1},
      {"nv12", RtcEngineVideoPixelFormatNV12, 640, 360, {640, 640, 0}, 640 * 360 + 640 * 180},
      {"nv21 odd width", RtcEngineVideoPixelFormatNV21, 641, 360, {641, 642, 0}, 641 * 360 + 642 * 180},
      {"nv12 chroma row short", RtcEngineVideoPixelFormatNV12, 641, 360, {641, 641, 0}, -1},
      {"rgba", RtcEngineVideoPixelFormatRGBA, 320, 240, {1280, 0, 0}, 1280 * 240},
      {"bgra", RtcEngineVideoPixelFormatBGRA, 320, 240, {1280, 0, 0}, 1280 * 240},
      {"argb", RtcEngineVideoPixelFormatARGB, 320, 240, {1280, 0, 0}, 1280 * 240},
      {"abgr", RtcEngineVideoPixelFormatABGR, 320, 240, {1280, 0, 0}, 1280 * 240},
      {"rgba stride of one byte a pixel", RtcEngineVideoPixelFormatRGBA, 320, 240, {320, 0, 0}, -1},
      {"mjpeg has no planes", RtcEngineVideoPixelFormatMJPEG, 320, 240, {1280, 0, 0}, -1},
      {"unknown format", 7, 320, 240, {1280, 0, 0}, -1},
      {"zero width", RtcEngineVideoPixelFormatI420, 0, 360, {640, 320, 320}, -1},
      {"negative height", RtcEngineVideoPixelFormatI420, 640, -360, {640, 320, 320}, -1},
      // 65536 × 65536 wraps to 0 in 32 bits.
      {"i420 past 32 bits", RtcEngineVideoPixelFormatI420, 65536, 65536, {65536, 32768, 32768},
       (int64_t{1} << 32) + (int64_t{1} << 31)},
      {"rgba past 32 bits", RtcEngineVideoPixelFormatRGBA, 32768, 32768, {131072, 0, 0}, int64_t{1} << 32},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(PushedVideoBytes(r.format, r.width, r.height, r.stride), r.need);
  }
}

TEST(PushedSizes, PlanesFollowEachOtherFromTheArrayStart) {
  // Starting at 7 shows that each entry is written, the zeros included. The array is then reused,
  // so the later calls also have to overwrite what the earlier ones left.
  int32_t offset[3] = {7, 7, 7};
  const int32_t i420[3] = {704, 352, 352};
  PushedVideoOffsets(vela::rtc::RtcEngineVideoPixelFormatI420, 361, i420, offset);
  EXPECT_EQ(offset[0], 0);
  EXPECT_EQ(offset[1], 704 * 361);
  // 361 rows of luma give 181 of chroma, rounded up: 254144 + 63712 = 317856.
  EXPECT_EQ(offset[2], 704 * 361 + 352 * 181);
  const int32_t nv12[3] = {640, 640, 0};
  PushedVideoOffsets(vela::rtc::RtcEngineVideoPixelFormatNV12, 360, nv12, offset);
  EXPECT_EQ(offset[1], 640 * 360);
  // NV12 has no third plane, so the 317856 left by the I420 call has to be reset to 0.
  EXPECT_EQ(offset[2], 0);
  const int32_t rgba[3] = {1280, 0, 0};
  PushedVideoOffsets(vela::rtc::RtcEngineVideoPixelFormatRGBA, 240, rgba, offset);
  // A packed format is a single plane at the array's start; for offsets that are not negative, the
  // sum is 0 only if all three are.
  EXPECT_EQ(offset[0] + offset[1] + offset[2], 0);
}

// The frame only points at the buffer, so the caller keeps it alive until delivery is over. The
// rate is fixed at 48000, which the delivery test reads back on the Java side.
RtcEngineAudioFrame Audio(int32_t samples, int32_t channels, int32_t bytes_per_sample, void* buffer) {
  RtcEngineAudioFrame f;
  f.samples = samples;
  f.channels = channels;
  f.bytesPerSample = bytes_per_sample;
  f.samplesPerSec = 48000;
  f.buffer = buffer;
  return f;
}

TEST(FrameSizes, AudioToJavaIsTheFrameOrSkipped) {
  // One byte is enough even for the row that claims almost 2^31, because the size function
  // computes from the fields and the pointer and does not read the samples.
  char byte = 0;
  // A size of -1 means skipped, while 0 is a valid empty frame that needs no buffer. The limit is
  // INT32_MAX, the longest Java array: 2^29 samples of 4 bytes make 2^31, one too many, and one
  // sample fewer gives 2147483644, which passes.
  struct Row {
    int32_t samples, channels, bytes_per_sample;
    bool buffer;
    int64_t size;
  } rows[] = {
      {480, 2, 2, true, 1920},
      {160, 1, 2, true, 320},
      {0, 2, 2, false, 0},
      {480, 2, 2, false, -1},
      {-480, 2, 2, true, -1},
      {480, -2, -2, true, -1},
      // 2^30 × 2 × 2 is 2^32, which a 32-bit product wraps to 0.
      {1 << 30, 2, 2, true, -1},
      {1 << 29, 2, 2, true, -1},
      {(1 << 29) - 1, 2, 2, true, (int64_t{1} << 31) - 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.samples) + "x" + std::to_string(r.channels) + "x" +
                 std::to_string(r.bytes_per_sample));
    EXPECT_EQ(AudioFrameBytes(Audio(r.samples, r.channels, r.bytes_per_sample, r.buffer ? &byte : nullptr)), r.size);
  }
}

// Lays three planes one after another behind `lead` header bytes. For 5x3 with a lead of 3 the
// chroma planes are 3x2, the offsets 3, 18 and 24, and the last plane ends at 30. The pixel format
// keeps its default, which the adapters take as I420. The caller owns the data.
RtcEngineVideoFrame I420(int32_t width, int32_t height, int32_t lead, void* data) {
  RtcEngineVideoFrame f;
  f.width = width;
  f.height = height;
  // Rounded up, so an odd last column or row still has its chroma sample.
  const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  f.stride[0] = width;
  f.stride[1] = f.stride[2] = cw;
  f.offset[0] = lead;
  f.offset[1] = lead + width * height;
  f.offset[2] = f.offset[1] + cw * ch;
  f.count = 3;
  f.data = data;
  return f;
}

TEST(FrameSizes, VideoToJavaRunsFromDataToTheEndOfTheThirdPlane) {
  char byte = 0;
  // Filled by hand rather than through the I420 helper, so the expected size does not depend on
  // it: 384000 + 320 * 240 = 460800.
  RtcEngineVideoFrame plain;
  plain.width = 640;
  plain.height = 480;
  plain.offset[1] = 307200;
  plain.offset[2] = 384000;
  plain.stride[0] = 640;
  plain.stride[1] = plain.stride[2] = 320;
  plain.data = &byte;
  EXPECT_EQ(VideoFrameBytes(plain), 460800);

  // A header before the first plane: Java still gets the whole third plane.
  EXPECT_EQ(VideoFrameBytes(I420(640, 480, 64, &byte)), 64 + 460800);
  EXPECT_EQ(VideoFrameBytes(I420(5, 3, 3, &byte)), 3 + 15 + 3 * 2 * 2);

  // Each row spoils one thing in a frame that is otherwise valid. With the first offset at 500000,
  // the third plane's end at 460800 lies before the start of the first. With the third stride at
  // INT32_MAX, 240 rows run far past the longest Java array.
  struct Row {
    const char* what;
    RtcEngineVideoFrame frame;
  } skipped[] = {
      {"zero width", I420(0, 480, 0, &byte)},
      {"zero height", I420(640, 0, 0, &byte)},
      {"negative offset", I420(640, 480, -1, &byte)},
      {"third plane before the first", [&] {
         RtcEngineVideoFrame f = I420(640, 480, 0, &byte);
         f.offset[0] = 500000;
         return f;
       }()},
      {"past a Java array", [&] {
         RtcEngineVideoFrame f = I420(640, 480, 0, &byte);
         f.stride[2] = std::numeric_limits<int32_t>::max();
         return f;
       }()},
  };
  for (const Row& r : skipped) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(VideoFrameBytes(r.frame), -1);
  }
}

TEST(FrameSizes, MessageToJavaIsItsBytesOrSkipped) {
  const uint8_t byte = 0;
  // A message built with its defaults has size 0 and counts as empty, not as skipped.
  vela::rtc::RtmData data;
  EXPECT_EQ(MessageBytes(data), 0);
  data.data = &byte;
  data.size = 1;
  EXPECT_EQ(MessageBytes(data), 1);
  // The low 32 bits of 2^32 are 0, so a narrowed size would turn this message into an empty one.
  data.size = uint64_t{1} << 32;
  EXPECT_EQ(MessageBytes(data), -1);
  // The first size that no Java array can have.
  data.size = static_cast<uint64_t>(kIntMax) + 1;
  EXPECT_EQ(MessageBytes(data), -1);
  // Without data, a size other than 0 makes the message unusable.
  data.data = nullptr;
  data.size = 4;
  EXPECT_EQ(MessageBytes(data), -1);
}

// ---- Adapters in a VM -----------------------------------------------------------

// What the VM writes to standard output during a scope (the JNI checker's
// warnings among it), passed on to the real output at the end.
class StdoutWatch {
 public:
  // Redirects descriptor 1 itself, not just the C stream, so that output written past this
  // process's stdio is caught too. The flush comes first, or text buffered earlier would land in
  // the capture. If the temporary file or the duplicate can't be made, output stays where it was.
  StdoutWatch() {
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(1);
    if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), 1);
  }
  // Restores standard output when a scope ends without Stop; after an explicit Stop the second
  // call does nothing more.
  ~StdoutWatch() { Stop(); }
  // The output so far; restores standard output.
  const std::string& Stop() {
    // A null file means the capture never began or has already been read, so repeated calls return
    // the same text.
    if (file_ == nullptr) return text_;
    // Buffered text has to reach the file before descriptor 1 is switched back, or it would go to
    // the real output and be missing from the capture.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    // Descriptor 1 shared this file's position, which the writes left at the end.
    rewind(file_);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), file_)) > 0;) text_.append(buffer, n);
    fclose(file_);
    file_ = nullptr;
    // The capture is echoed once the real output is back, so the test log still shows it.
    fwrite(text_.data(), 1, text_.size(), stdout);
    fflush(stdout);
    return text_;
  }

 private:
  // Non-null exactly while there is a capture to read back.
  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// The checker's complaints in a text: its lines of warnings and fatal errors.
std::string CheckerComplaints(const std::string& text) {
  // Keeps whole lines that contain one of three phrases and drops the rest; an empty result means
  // no complaint.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's end. Then start becomes one past the size,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find("WARNING in native method") != std::string::npos || line.find("JNI local refs") != std::string::npos ||
        line.find("FATAL ERROR in native method") != std::string::npos) {
      out += line + "\n";
    }
    start = end + 1;
  }
  return out;
}

// Each case runs under the watch and fails on any complaint of the VM's
// JNI checker (-Xcheck:jni), as the JUnit runs do.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fetched before the watch starts, so output from this call itself is not judged as the
    // test's.
    env_ = testing::Env();
    ASSERT_NE(env_, nullptr);
    watch_ = std::make_unique<StdoutWatch>();
    // The helpers below leave their local references in this frame, and TearDown frees them all at
    // once. A test that creates many more than 256 needs a frame of its own.
    ASSERT_EQ(env_->PushLocalFrame(256), 0);
  }
  // GoogleTest runs this even when SetUp stopped at a failed assertion, so both members may still
  // be null.
  void TearDown() override {
    if (env_ != nullptr) {
      // An exception still pending here would mean that the library let one escape onto the test's
      // thread.
      EXPECT_FALSE(env_->ExceptionCheck());
      env_->PopLocalFrame(nullptr);
    }
    if (watch_) {
      // Read last, so that complaints caused by the exception check and the frame's release count
      // too.
      EXPECT_EQ(CheckerComplaints(watch_->Stop()), "");
    }
  }

  // Takes the class name with slashes and needs a constructor without arguments. A missing class
  // is printed and gives null without failing the test here, so the caller should assert on the
  // result.
  jobject New(const char* name) {
    jclass cls = env_->FindClass(name);
    if (cls == nullptr) {
      env_->ExceptionDescribe();
      env_->ExceptionClear();
      return nullptr;
    }
    jmethodID init = Checked(env_->GetMethodID(cls, "<init>", "()V"));
    return init ? Checked(env_->NewObject(cls, init)) : nullptr;
  }
  // Every Java call of the test is checked at once, so that the VM's
  // checker reports only the library's own omissions.
  template <typename T>
  T Checked(T value) {
    // The argument has been evaluated by now, so this sees an exception raised by the very call
    // whose result is passed in. The failure is not fatal: the value is returned as it came and
    // may be null.
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      env_->ExceptionClear();
      ADD_FAILURE() << "Java exception in the test's own call";
    }
    return value;
  }
  jmethodID Method(jobject o, const char* name, const char* sig) {
    return Checked(env_->GetMethodID(env_->GetObjectClass(o), name, sig));
  }
  template <typename... A>
  jobject Call(jobject o, const char* name, const char* sig, A... args) {
    // The method lookup is an argument of the call, so it is finished and checked before Java is
    // entered. The arguments pass through C varargs and must already have the types the signature
    // names.
    return Checked(env_->CallObjectMethod(o, Method(o, name, sig), args...));
  }
  template <typename... A>
  int CallInt(jobject o, const char* name, const char* sig = "()I", A... args) {
    return Checked(env_->CallIntMethod(o, Method(o, name, sig), args...));
  }
  jobject Field(jobject o, const char* name, const char* sig) {
    // Class, field id and value are fetched inside one another; the id is checked before it is
    // used, while the class reference stays in the test's local frame.
    return Checked(env_->GetObjectField(o, Checked(env_->GetFieldID(env_->GetObjectClass(o), name, sig))));
  }
  int IntField(jobject o, const char* name) {
    return Checked(env_->GetIntField(o, Checked(env_->GetFieldID(env_->GetObjectClass(o), name, "I"))));
  }
  long long LongField(jobject o, const char* name) {
    return Checked(env_->GetLongField(o, Checked(env_->GetFieldID(env_->GetObjectClass(o), name, "J"))));
  }
  void SetIntField(jobject o, const char* name, int v) {
    env_->SetIntField(o, Checked(env_->GetFieldID(env_->GetObjectClass(o), name, "I")), v);
  }
  void SetBoolField(jobject o, const char* name, bool v) {
    env_->SetBooleanField(o, Checked(env_->GetFieldID(env_->GetObjectClass(o), name, "Z")), v);
  }
  // Gives the string in JNI's modified UTF-8, where a character beyond U+FFFF takes six bytes
  // instead of four. A null string becomes readable text, so a comparison fails with a message
  // instead of crashing.
  std::string Text(jobject s) {
    if (s == nullptr) return "(null)";
    const char* chars = env_->GetStringUTFChars(static_cast<jstring>(s), nullptr);
    std::string out(chars);
    env_->ReleaseStringUTFChars(static_cast<jstring>(s), chars);
    return out;
  }
  // A null array and an empty one both give an empty vector.
  std::vector<uint8_t> Bytes(jobject array) {
    if (array == nullptr) return {};
    auto a = static_cast<jbyteArray>(array);
    std::vector<uint8_t> out(static_cast<size_t>(env_->GetArrayLength(a)));
    if (!out.empty()) env_->GetByteArrayRegion(a, 0, static_cast<jsize>(out.size()), reinterpret_cast<jbyte*>(out.data()));
    // Checked once the region has been copied, so an exception from the copy is caught as well.
    return Checked(out);
  }
  // Unlike Bytes, this one needs an array that is not null.
  std::vector<int> Ints(jobject array) {
    auto a = static_cast<jintArray>(array);
    std::vector<int> out(static_cast<size_t>(env_->GetArrayLength(a)));
    if (!out.empty()) env_->GetIntArrayRegion(a, 0, static_cast<jsize>(out.size()), reinterpret_cast<jint*>(out.data()));
    return Checked(out);
  }
  // The return type is part of a Java method's descriptor, so the recorder's exact frame class has
  // to be given, as in "()Lcom/vela/rtc/test/RecordingAudioObserver$Frame;".
  jobject LastFrame(jobject recorder, const char* frame_class) {
    const std::string sig = std::string("()L") + frame_class + ";";
    return Call(recorder, "last", sig.c_str());
  }

  // Valid on the test's own thread only. The bodies run through OnNativeThread therefore use the
  // adapters and never this pointer.
  JNIEnv* env_ = nullptr;
  std::unique_ptr<StdoutWatch> watch_;
};

constexpr char kAudioRecorder[] = "com/vela/rtc/test/RecordingAudioObserver";
constexpr char kAudioFrame[] = "com/vela/rtc/test/RecordingAudioObserver$Frame";
constexpr char kVideoRecorder[] = "com/vela/rtc/test/RecordingVideoObserver";
constexpr char kVideoFrame[] = "com/vela/rtc/test/RecordingVideoObserver$Frame";
constexpr char kRtmRecorder[] = "com/vela/rtc/test/RecordingRtmListener";

// Runs `body` on a fresh native thread of that kernel name, as the engine's
// media threads call the adapters.
template <typename F>
void OnNativeThread(const char* name, F&& body) {
  std::thread t([&] {
    // Set before the body, because the first adapter call attaches the thread under the name it
    // has then. Linux allows 15 characters and the final zero; a longer name is refused, not cut.
    pthread_setname_np(pthread_self(), name);
    body();
  });
  // The join lets the body capture locals by reference, and lets the test read what it wrote
  // without a lock.
  t.join();
}

TEST_F(AdapterTest, AudioFramesReachEachPositionWithTheirSizeAndArguments) {
  jobject recorder = New(kAudioRecorder);
  ASSERT_NE(recorder, nullptr);
  auto audio = AudioFrameCallback::Create(env_, recorder);
  ASSERT_NE(audio, nullptr);
  // The recorder implements every callback, so a lookup with a wrong name or signature shows here
  // before a frame is sent.
  for (int m = 0; m < AudioFrameCallback::kMethodCount; ++m) {
    EXPECT_TRUE(audio->has_method(static_cast<AudioFrameCallback::Method>(m))) << m;
  }

  std::vector<int16_t> pcm(480 * 2);
  // Each of the 960 samples has its own value, from -9000 to 26483, so shifted, swapped or
  // truncated data can't match.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 37 - 9000);
  // Pairs the Java method's name with the native call that should lead to it, so that one loop
  // covers all five positions.
  struct Row {
    const char* method;
    void (*deliver)(AudioFrameCallback&, RtcEngineAudioFrame&);
  } rows[] = {
      {"onCapturedAudioFrame", [](AudioFrameCallback& a, RtcEngineAudioFrame& f) { a.OnCapturedAudioFrame(f); }},
      {"onProcessCapturedAudioFrame",
       [](AudioFrameCallback& a, RtcEngineAudioFrame& f) { a.OnProcessCapturedAudioFrame(f); }},
      {"onPublishAudioFrame", [](AudioFrameCallback& a, RtcEngineAudioFrame& f) { a.OnPublishAudioFrame(f); }},
      {"onPlaybackAudioFrame", [](AudioFrameCallback& a, RtcEngineAudioFrame& f) { a.OnPlaybackAudioFrame(f); }},
      {"onRemoteUserAudioFrame",
       [](AudioFrameCallback& a, RtcEngineAudioFrame& f) { a.OnRemoteUserAudioFrame("b\xF0\x9F\x98\x80", f); }},
  };
  int expected = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    RtcEngineAudioFrame frame = Audio(480, 2, 2, pcm.data());
    // Differs from row to row, so a stale frame from the previous position would be noticed.
    frame.timestamp = 1234567890123LL + expected;
    OnNativeThread("vela-audio-tap", [&] { r.deliver(*audio, frame); });
    // The counter goes up here, which is why the timestamp check further down subtracts 1 again.
    ASSERT_EQ(CallInt(recorder, "count"), ++expected);
    jobject last = LastFrame(recorder, kAudioFrame);
    EXPECT_EQ(Text(Field(last, "method", "Ljava/lang/String;")), r.method);
    std::vector<uint8_t> got = Bytes(Field(last, "data", "[B"));
    ASSERT_EQ(got.size(), 1920u);
    EXPECT_EQ(memcmp(got.data(), pcm.data(), 1920), 0);
    EXPECT_EQ(IntField(last, "samples"), 480);
    EXPECT_EQ(IntField(last, "bytesPerSample"), 2);
    EXPECT_EQ(IntField(last, "channels"), 2);
    EXPECT_EQ(IntField(last, "samplesPerSec"), 48000);
    EXPECT_EQ(LongField(last, "timestamp"), 1234567890123LL + expected - 1);
    // Java runs on the engine's thread, attached under its kernel name.
    EXPECT_EQ(Text(Field(last, "thread", "Ljava/lang/String;")), "vela-audio-tap");
    if (std::string(r.method) == "onRemoteUserAudioFrame") {
      // The uid went in as standard UTF-8, F0 9F 98 80 for U+1F600. Java holds it as the pair D83D
      // DE00, and JNI reads each half back as three bytes.
      EXPECT_EQ(Text(Field(last, "uid", "Ljava/lang/String;")), "b\xED\xA0\xBD\xED\xB8\x80");  // modified UTF-8
    }
  }

  // Java's copy: what the observer sees never writes back.
  EXPECT_EQ(pcm[1], static_cast<int16_t>(37 - 9000));
}

TEST_F(AdapterTest, AudioFramesOfNoSizeOrAnOverflowingSizeAreSkipped) {
  jobject recorder = New(kAudioRecorder);
  auto audio = AudioFrameCallback::Create(env_, recorder);
  ASSERT_NE(audio, nullptr);
  // A single sample is enough because none of these frames may be read.
  int16_t sample = 1;
  struct Row {
    const char* what;
    RtcEngineAudioFrame frame;
  } rows[] = {
      // In 32 bits 2^30 × 2 × 2 is 0 and would reach Java as an empty array.
      {"2^32 bytes", Audio(1 << 30, 2, 2, &sample)},
      {"2^31 bytes", Audio(1 << 29, 2, 2, &sample)},
      {"negative samples", Audio(-480, 2, 2, &sample)},
      {"no buffer", Audio(480, 2, 2, nullptr)},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    OnNativeThread("vela-audio-tap", [&] { audio->OnCapturedAudioFrame(r.frame); });
    // The count stays at 0 over all rows, so one frame slipping through would fail its own row and
    // those after it.
    EXPECT_EQ(CallInt(recorder, "count"), 0);
  }
}

TEST_F(AdapterTest, VideoFramesCarryTheBytesBeforeTheFirstPlane) {
  jobject recorder = New(kVideoRecorder);
  auto video = VideoFrameCallback::Create(env_, recorder);
  ASSERT_NE(video, nullptr);
  // 6×4 I420 after a 10-byte header: plane bytes are their own index, the
  // third plane's last byte ends the buffer.
  const int32_t lead = 10;
  // The header's 10 bytes, 24 of luma and twice 6 of chroma make 46, exactly the span the adapter
  // has to copy.
  std::vector<uint8_t> buffer(lead + 24 + 6 + 6);
  // The values run from 1 to 46, so none equals the 0 that a fresh Java array holds, and a byte
  // left uncopied shows.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i + 1);
  RtcEngineVideoFrame frame = I420(6, 4, lead, buffer.data());
  frame.rotation = 90;
  frame.timestamp = 777;

  bool answered = false;
  OnNativeThread("vela-video-tap", [&] { answered = video->OnRemoteVideoFrame("carol", vela::rtc::RtcEngineVideoTrackCamera, frame); });
  EXPECT_TRUE(answered);
  jobject last = LastFrame(recorder, kVideoFrame);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Text(Field(last, "method", "Ljava/lang/String;")), "onRemoteVideoFrame");
  EXPECT_EQ(Text(Field(last, "uid", "Ljava/lang/String;")), "carol");
  EXPECT_EQ(IntField(last, "track"), 1);
  // The header is compared too: Java gets the offsets unchanged, and they are right only if the
  // copy starts at the data pointer.
  EXPECT_EQ(Bytes(Field(last, "data", "[B")), buffer);
  EXPECT_EQ(Ints(Field(last, "strides", "[I")), (std::vector<int>{6, 3, 3}));
  // The planes start after the 10 header bytes, then 24 and 6 bytes further on.
  EXPECT_EQ(Ints(Field(last, "offsets", "[I")), (std::vector<int>{10, 34, 40}));
  EXPECT_EQ(IntField(last, "width"), 6);
  EXPECT_EQ(IntField(last, "height"), 4);
  EXPECT_EQ(IntField(last, "rotation"), 90);
  EXPECT_EQ(LongField(last, "timestamp"), 777);
  EXPECT_EQ(Text(Field(last, "thread", "Ljava/lang/String;")), "vela-video-tap");

  // The other two positions: the captured one always starts with 0, the
  // pre-encode one with its track; each answers what Java answers.
  SetBoolField(recorder, "answer", false);
  // Called on the test's own thread, which the VM already knows, so delivery is also exercised
  // without a new native thread.
  EXPECT_FALSE(video->OnCaptureVideoFrame(frame));
  EXPECT_EQ(IntField(LastFrame(recorder, kVideoFrame), "track"), 0);
  SetBoolField(recorder, "answer", true);
  EXPECT_TRUE(video->OnPreEncodeVideoFrame(vela::rtc::RtcEngineVideoTrackScreen, frame));
  last = LastFrame(recorder, kVideoFrame);
  EXPECT_EQ(Text(Field(last, "method", "Ljava/lang/String;")), "onPreEncodeVideoFrame");
  EXPECT_EQ(IntField(last, "track"), 2);
  EXPECT_EQ(Bytes(Field(last, "data", "[B")).size(), buffer.size());
}

// A retired adapter (a change no longer wants it, while the engine may still
// call it) reaches Java at no position; wanted again, it delivers again.
TEST_F(AdapterTest, RetiredFrameAdaptersReachJavaAtNoPosition) {
  jobject audio_recorder = New(kAudioRecorder);
  jobject video_recorder = New(kVideoRecorder);
  auto audio = AudioFrameCallback::Create(env_, audio_recorder);
  auto video = VideoFrameCallback::Create(env_, video_recorder);
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(video, nullptr);
  // With the recorder answering true, a false from a video adapter can only come from the adapter
  // itself.
  SetBoolField(video_recorder, "answer", true);
  std::vector<int16_t> pcm(480 * 2, 7);
  std::vector<uint8_t> pixels(6 * 4 + 6 + 6, 9);
  // The adapter is held by its common base so that the loop can retire either kind. The pointers
  // own nothing; audio and video outlive the table.
  struct Row {
    const char* position;
    Retirable* adapter;
    jobject recorder;
    // Delivers one frame; true when the adapter answered true (audio: true).
    std::function<bool()> deliver;
  } rows[] = {
      {"audio captured", audio.get(), audio_recorder,
       [&] { RtcEngineAudioFrame f = Audio(480, 2, 2, pcm.data()); audio->OnCapturedAudioFrame(f); return true; }},
      {"audio process captured", audio.get(), audio_recorder,
       [&] { RtcEngineAudioFrame f = Audio(480, 2, 2, pcm.data()); audio->OnProcessCapturedAudioFrame(f); return true; }},
      {"audio publish", audio.get(), audio_recorder,
       [&] { RtcEngineAudioFrame f = Audio(480, 2, 2, pcm.data()); audio->OnPublishAudioFrame(f); return true; }},
      {"audio playback", audio.get(), audio_recorder,
       [&] { RtcEngineAudioFrame f = Audio(480, 2, 2, pcm.data()); audio->OnPlaybackAudioFrame(f); return true; }},
      {"audio remote user", audio.get(), audio_recorder,
       [&] { RtcEngineAudioFrame f = Audio(480, 2, 2, pcm.data()); audio->OnRemoteUserAudioFrame("bob", f); return true; }},
      {"video capture", video.get(), video_recorder,
       [&] { RtcEngineVideoFrame f = I420(6, 4, 0, pixels.data()); return video->OnCaptureVideoFrame(f); }},
      {"video remote", video.get(), video_recorder,
       [&] {
         RtcEngineVideoFrame f = I420(6, 4, 0, pixels.data());
         return video->OnRemoteVideoFrame("carol", vela::rtc::RtcEngineVideoTrackCamera, f);
       }},
      {"video pre-encode", video.get(), video_recorder,
       [&] {
         RtcEngineVideoFrame f = I420(6, 4, 0, pixels.data());
         return video->OnPreEncodeVideoFrame(vela::rtc::RtcEngineVideoTrackCamera, f);
       }},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.position);
    // Several rows share a recorder, so the count is compared with its value before the row
    // instead of with 0.
    const int before = CallInt(r.recorder, "count");
    // Begins as true so that the false expected of a retired video adapter has to come from the
    // call.
    bool answered = true;
    r.adapter->set_retired(true);
    OnNativeThread("vela-media-tap", [&] { answered = r.deliver(); });
    EXPECT_EQ(CallInt(r.recorder, "count"), before) << "a retired adapter reached Java";
    // Audio callbacks return nothing and their rows always report true, so the answer is judged
    // for video alone.
    if (r.adapter == video.get()) {
      EXPECT_FALSE(answered) << "a retired video adapter answers false";
    }
    // Undone within the row, both to see delivery resume on the same adapter and because the next
    // row may use it again.
    r.adapter->set_retired(false);
    OnNativeThread("vela-media-tap", [&] { answered = r.deliver(); });
    EXPECT_EQ(CallInt(r.recorder, "count"), before + 1);
    EXPECT_TRUE(answered);
  }
}

TEST_F(AdapterTest, UnusableVideoFramesAnswerFalseWithoutJava) {
  jobject recorder = New(kVideoRecorder);
  auto video = VideoFrameCallback::Create(env_, recorder);
  ASSERT_NE(video, nullptr);
  // Far more than the 96 bytes an 8x8 frame takes, so a refusal is never due to a short buffer.
  std::vector<uint8_t> buffer(64 * 64 * 2);
  struct Row {
    // Each frame has a single flaw. The NV12 one has valid sizes and is refused for its format
    // alone. In the last, 4 rows of 1073741823 bytes after offset 80 end at 2^32 + 76, which 32
    // bits would cut to a harmless-looking 76.
    const char* what;
    RtcEngineVideoFrame frame;
  } rows[] = {
      {"no data", I420(8, 8, 0, nullptr)},
      {"nv12", [&] {
         RtcEngineVideoFrame f = I420(8, 8, 0, buffer.data());
         f.pixelFormat = vela::rtc::RtcEngineVideoPixelFormatNV12;
         return f;
       }()},
      {"zero height", I420(8, 0, 0, buffer.data())},
      {"negative first offset", I420(8, 8, -4, buffer.data())},
      {"span past a Java array", [&] {
         RtcEngineVideoFrame f = I420(8, 8, 0, buffer.data());
         f.stride[2] = std::numeric_limits<int32_t>::max() / 2;
         return f;
       }()},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The recorder is never told to answer false in this test, and the count below shows that Java
    // was not asked at all.
    EXPECT_FALSE(video->OnCaptureVideoFrame(r.frame));
    EXPECT_EQ(CallInt(recorder, "count"), 0);
  }
}

TEST_F(AdapterTest, AVideoObserverThatThrowsAnswersFalseAndZero) {
  jobject recorder = New(kVideoRecorder);
  auto video = VideoFrameCallback::Create(env_, recorder);
  ASSERT_NE(video, nullptr);
  // An arbitrary value that differs from the fallback 0, to show that Java's number is passed on
  // as it is.
  SetIntField(recorder, "formatPreference", 5);
  EXPECT_EQ(video->GetVideoFormatPreference(), 5);

  jclass ex = Checked(env_->FindClass("java/lang/IllegalStateException"));
  jstring why = Checked(env_->NewStringUTF("observer fault"));
  jobject thrown = Checked(env_->NewObject(ex, Checked(env_->GetMethodID(ex, "<init>", "(Ljava/lang/String;)V")), why));
  jfieldID to_throw =
      Checked(env_->GetFieldID(env_->GetObjectClass(recorder), "toThrow", "Ljava/lang/RuntimeException;"));
  // From here on the recorder throws this object out of its callbacks, until the field is set to
  // null again.
  env_->SetObjectField(recorder, to_throw, thrown);
  std::vector<uint8_t> buffer(8 * 8 * 2);
  RtcEngineVideoFrame frame = I420(8, 8, 0, buffer.data());
  // Both results start at values other than the expected false and 0, so a call that never ran
  // can't pass.
  bool answered = true;
  int preference = -1;
  // On a native thread: the pending exception would otherwise be this
  // (Java) thread's and fail the fixture.
  OnNativeThread("vela-video-tap", [&] {
    answered = video->OnCaptureVideoFrame(frame);
    // On the same thread as the frame before it, so this also needs the first call's exception to
    // be cleared: Java can't be entered properly with one pending.
    preference = video->GetVideoFormatPreference();
  });
  EXPECT_FALSE(answered);
  EXPECT_EQ(preference, 0);
  // One recorded call proves that the observer was reached, so the false above came from the
  // exception and not from a skipped frame.
  EXPECT_EQ(CallInt(recorder, "count"), 1);
  // The next frame still arrives.
  env_->SetObjectField(recorder, to_throw, nullptr);
  OnNativeThread("vela-video-tap", [&] { answered = video->OnCaptureVideoFrame(frame); });
  EXPECT_TRUE(answered);
  EXPECT_EQ(CallInt(recorder, "count"), 2);
}

TEST_F(AdapterTest, AnObserverLackingMethodsGetsOnlyThoseItHas) {
  // A Java object with none of the observer methods: every lookup fails,
  // is cleared, and every event is skipped.
  jobject plain = New("java/lang/Object");
  auto audio = AudioFrameCallback::Create(env_, plain);
  auto video = VideoFrameCallback::Create(env_, plain);
  // Missing methods don't make Create fail; only a null observer does, as the end of this test
  // shows.
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(video, nullptr);
  // Each failed lookup raises an error in the VM, and Create runs on this thread, so one left
  // uncleared would be visible here.
  EXPECT_FALSE(env_->ExceptionCheck());
  EXPECT_FALSE(audio->has_method(AudioFrameCallback::kOnCaptured));
  EXPECT_FALSE(video->has_method(VideoFrameCallback::kOnRemote));
  int16_t pcm[4] = {};
  RtcEngineAudioFrame frame = Audio(2, 1, 2, pcm);
  std::vector<uint8_t> buffer(8 * 8 * 2);
  RtcEngineVideoFrame vframe = I420(8, 8, 0, buffer.data());
  OnNativeThread("vela-tap", [&] {
    audio->OnCapturedAudioFrame(frame);
    // Without a Java method to ask, video answers false and the format preference is 0, the same
    // results as for an observer that throws.
    EXPECT_FALSE(video->OnRemoteVideoFrame("u", vela::rtc::RtcEngineVideoTrackCamera, vframe));
    EXPECT_EQ(video->GetVideoFormatPreference(), 0);
  });
  EXPECT_EQ(AudioFrameCallback::Create(env_, nullptr), nullptr);
  EXPECT_EQ(VideoFrameCallback::Create(env_, nullptr), nullptr);
}

TEST_F(AdapterTest, MessagesKeepTheirBytesAndInvalidTextsArriveEmpty) {
  jobject recorder = New(kRtmRecorder);
  auto rtm = RtmCallback::Create(env_, recorder);
  ASSERT_NE(rtm, nullptr);
  // Zeros at the start, inside and at the end: code that treated the payload as a C string would
  // lose bytes, and so would one that trimmed it. All 7 have to arrive.
  const uint8_t payload[] = {0, 1, 0, 0xff, 0, 'x', 0};
  vela::rtc::RtmData data;
  data.data = payload;
  data.size = sizeof(payload);
  // Left at its defaults, so it is delivered as a message of 0 bytes.
  vela::rtc::RtmData empty;
  vela::rtc::RtmData huge;
  huge.data = payload;
  huge.size = uint64_t{1} << 32;
  OnNativeThread("kiso-rtc-messag", [&] {
    rtm->OnRtmServerStateChanged(vela::rtc::RtmServerStateAvailable, 3);
    rtm->OnJoinSessionResult("s\xF0\x9F\x98\x80", 0);
    rtm->OnLeaveSessionResult("s1", -7);
    rtm->OnCloseSessionResult("s1", 2);
    rtm->OnRemovedFromSession("s1", 4);
    rtm->OnSessionCreate("s2");
    rtm->OnSessionClose("s2");
    rtm->OnSessionRemoteUserJoin("s1", "bob");
    // The byte 80 can't stand alone in UTF-8, so the whole text arrives empty while the session
    // name is kept. The literal is split because the escape would otherwise take the b as a
    // further hex digit.
    rtm->OnSessionRemoteUserLeave("s1", "a\x80" "b");
    rtm->OnMessage("s1", "bob", true, data);
    rtm->OnMessage("s1", "bob", false, empty);
    // Above INT32_MAX: skipped, never wrapped to a short array.
    rtm->OnMessage("s1", "bob", false, huge);
    // Never forwarded by the adapter.
    rtm->OnSessionPropertySettingResult("s1", "k", 0);
  });
  jobject events = Call(recorder, "events", "()Ljava/util/List;");
  std::vector<std::string> lines;
  // Each turn leaves three local references, two classes and the string, which for these few
  // events fits well within the fixture's frame.
  for (int i = 0; i < CallInt(events, "size"); ++i) lines.push_back(Text(Call(events, "get", "(I)Ljava/lang/Object;", i)));
  // Thirteen calls give eleven lines in the order they were made: the oversized message and the
  // property result leave no trace.
  const std::vector<std::string> expected = {
      "state:1:3",      "join:s\xED\xA0\xBD\xED\xB8\x80:0", "leave:s1:-7", "close:s1:2",     "removed:s1:4",
      "create:s2",      "sclose:s2",                       "ujoin:s1:bob", "uleave:s1:",     "msg:s1:bob:true:7",
      "msg:s1:bob:false:0",
  };
  EXPECT_EQ(lines, expected);
  jobject messages = Call(recorder, "messages", "()Ljava/util/List;");
  ASSERT_EQ(CallInt(messages, "size"), 2);
  jobject first = Call(messages, "get", "(I)Ljava/lang/Object;", 0);
  EXPECT_EQ(Bytes(Field(first, "data", "[B")), std::vector<uint8_t>(payload, payload + sizeof(payload)));
  // The name is exactly 15 characters, the longest a Linux thread can have, and reaches Java
  // complete.
  EXPECT_EQ(Text(Field(first, "thread", "Ljava/lang/String;")), "kiso-rtc-messag");
}

// One native thread, attached once, delivers 10,000 frames and messages:
// each callback frees its own local references, so none pile up on the
// thread (the checker warns past its threshold of local references, and the
// VM's table would grow without bound).
TEST_F(AdapterTest, TenThousandEventsOnOneThreadLeaveNoLocalReferences) {
  jobject audio_recorder = New(kAudioRecorder);
  jobject video_recorder = New(kVideoRecorder);
  jobject rtm_recorder = New(kRtmRecorder);
  auto audio = AudioFrameCallback::Create(env_, audio_recorder);
  auto video = VideoFrameCallback::Create(env_, video_recorder);
  auto rtm = RtmCallback::Create(env_, rtm_recorder);
  ASSERT_TRUE(audio && video && rtm);
  std::vector<int16_t> pcm(480 * 2, 3);
  // One 16x16 I420 frame: 256 bytes of luma and twice 64 of chroma, 384 in all.
  std::vector<uint8_t> pixels(16 * 16 * 3 / 2, 9);
  const uint8_t payload[] = {0, 1, 2};
  vela::rtc::RtmData data;
  data.data = payload;
  data.size = sizeof(payload);
  constexpr int kEvents = 10000;
  // The loop is inside the thread, not around it: a thread for each event would give up its local
  // references when it detached, and a leak would never add up.
  OnNativeThread("vela-flood", [&] {
    for (int i = 0; i < kEvents; ++i) {
      RtcEngineAudioFrame frame = Audio(480, 2, 2, pcm.data());
      RtcEngineVideoFrame vframe = I420(16, 16, 0, pixels.data());
      // The kinds alternate, so all three adapters share the thread's reference table: 3334 audio
      // frames, 3333 video frames and 3333 messages.
      switch (i % 3) {
        case 0:
          audio->OnRemoteUserAudioFrame("bob", frame);
          break;
        case 1:
          video->OnRemoteVideoFrame("bob", vela::rtc::RtcEngineVideoTrackCamera, vframe);
          break;
        default:
          rtm->OnMessage("s1", "bob", false, data);
      }
    }
  });
  // The sum shows only that nothing was skipped. Leaked references are judged in TearDown, where
  // the checker's lines about JNI local refs fail the test.
  EXPECT_EQ(CallInt(audio_recorder, "count") + CallInt(video_recorder, "count") +
                CallInt(Call(rtm_recorder, "messages", "()Ljava/util/List;"), "size"),
            kEvents);
}

}  // namespace
}  // namespace vela::jni
