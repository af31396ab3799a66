// The sink proxy's conversions against bare libyuv, same run: 1280x720 I420
// frames go through a proxy whose sink prefers NV12 (then ARGB) and through
// libyuv's I420ToNV12 (I420ToARGB) into one buffer of the same size, in
// paired rounds. Fails when the proxy's median per frame exceeds 1.1 times
// libyuv's (median of paired rounds, each order once in each), or when an I420 sink's frame is not
// the decoded buffer itself.
//
// Each side of a round is timed in the thread's own CPU time on one CPU, so
// that preemption and moves between CPUs stay out of the pair.
//
// Under a sanitizer the ratios are printed but their limit is a plain
// build's: the proxy converts into a buffer it allocates per frame, which
// the sanitizer's allocator maps afresh each time (freed blocks wait in its
// quarantine), and the first writes to its pages cost several times the
// conversion, by an amount that varies more than the proxy's own part.
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <memory>
#include <string>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "libyuv/convert_argb.h"
#include "libyuv/convert_from.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "src/private/video_sink_proxy.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace {

using vela::rtc::priv::PrivateVideoFrame;

bool StayOnThisCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

volatile uint32_t g_total = 0;

// The same read on both sides: a byte of every sixteenth row.
__attribute__((noinline)) void Touch(const uint8_t* data, int stride, int rows) {
  uint32_t sum = 0;
  for (int r = 0; r < rows; r += 16) sum += data[static_cast<size_t>(r) * stride + (r & 63)];
  g_total = g_total + sum;
}

class BenchSink : public vela::rtc::priv::VideoSink {
 public:
  explicit BenchSink(int32_t format) : format_(format) {}
  void OnFrame(const PrivateVideoFrame* f) override {
    last_data = f->data;
    Touch(f->data, f->plane_stride[0], f->height);
  }
  int32_t GetVideoFormatPreference() override { return format_; }
  const uint8_t* last_data = nullptr;

 private:
  const int32_t format_;
};

// libyuv alone, into `out` (the converted size).
void BareConvert(const webrtc::I420Buffer& b, int32_t format, uint8_t* out) {
  const int w = b.width();
  const int h = b.height();
  if (format == vela::rtc::priv::kPrivatePixelNV12) {
    libyuv::I420ToNV12(b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(), b.StrideV(), out, w,
                       out + static_cast<size_t>(w) * h, 2 * ((w + 1) / 2), w, h);
    Touch(out, w, h);
  } else {
    libyuv::I420ToARGB(b.DataY(), b.StrideY(), b.DataU(), b.StrideU(), b.DataV(), b.StrideV(), out, w * 4, w, h);
    Touch(out, w * 4, h);
  }
}

}  // namespace

int main() {
  if (!StayOnThisCpu()) std::printf("could not keep to one CPU: rounds may move between CPUs\n");
  bool ok = true;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(1280, 720);
  webrtc::I420Buffer::SetBlack(buffer.get());
  const webrtc::VideoFrame frame =
      webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1).build();

  for (int32_t format : {vela::rtc::priv::kPrivatePixelNV12, vela::rtc::priv::kPrivatePixelARGB}) {
    BenchSink sink(format);
    vela::rtc::priv::VideoSinkProxy proxy({}, &sink);
    auto& receiver = *proxy.frame_sink()->receiver();
    std::unique_ptr<uint8_t[]> out(
        new uint8_t[vela::rtc::priv::ConvertedFrameSize(format, buffer->width(), buffer->height())]);
    // Warm-up: the allocator settles on reusing the converted size.
    for (int i = 0; i < 20; ++i) receiver.OnFrame(frame);
    const char* name = format == vela::rtc::priv::kPrivatePixelNV12 ? "NV12" : "ARGB";
    const std::string label = std::string("I420 -> ") + name + " 1280x720, proxy over libyuv";
    // The side that runs first in a round reads 20-30 % faster at ARGB's size.
    const vela::testing::PairedRatio ratio = vela::testing::MeasureOrderBalancedRatio(
        60, 4, [&] { receiver.OnFrame(frame); }, [&] { BareConvert(*buffer, format, out.get()); });
    if (vela::testing::CheckPairedRatio(label.c_str(), ratio, 1.10) != 0 &&
        vela::testing::JudgesPlainLimit("the limit of 1.1", "the sanitizer's allocator maps each frame's buffer afresh")) {
      std::printf("FAIL: the proxy's %s conversion is more than 10%% slower than libyuv's\n", name);
      ok = false;
    }
  }

  BenchSink i420(vela::rtc::priv::kPrivatePixelI420);
  vela::rtc::priv::VideoSinkProxy proxy({}, &i420);
  const double start = vela::testing::ThreadCpuSeconds();
  constexpr int kPassFrames = 1000;
  for (int i = 0; i < kPassFrames; ++i) proxy.frame_sink()->receiver()->OnFrame(frame);
  std::printf("I420 pass-through 1280x720: %.0f ns/frame\n",
              (vela::testing::ThreadCpuSeconds() - start) * 1e9 / kPassFrames);
  if (i420.last_data != buffer->DataY()) {
    std::printf("FAIL: the I420 sink got a copy, not the decoded buffer\n");
    ok = false;
  }
  std::printf("%s\n", ok ? "video sink proxy bench: pass" : "video sink proxy bench: FAIL");
  return ok ? 0 : 1;
}
