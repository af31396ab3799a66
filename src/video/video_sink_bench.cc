// A local sink's conversion against the SDK's FrameCallbackSink alone, same
// run: frames of 720p and 1080p go through both in interleaved rounds; each
// receiver reads the same bytes of every frame. Fails when the sink's median
// per frame exceeds 1.1 times the FrameCallbackSink's (median of paired
// rounds).
//
// Each side of a round is timed in the thread's own CPU time, on one CPU:
// a side of a round is a fraction of a millisecond, and on a busy host a
// wall-clock round took in whatever preemption fell into it (one side of
// the pair only), and a move to another CPU between the two halves
// compared two cores' states. Many short rounds give the median enough
// pairs that a half slowed by a neighbour (cache, the other hyperthread)
// stays out of it. The receivers' reads are spread over the cache's sets
// (see Touch), so that the reference does not depend on where the frame's
// pages lie; the ratio is highest when the reference is quickest, as the
// sink adds a flat cost per frame.
//
// Under a sanitizer the ratios are printed and the program exits 77
// (skipped): the sink's added stores and checks are all instrumented code,
// which the sanitizer slows far more than the reference, whose frame
// buffer calls run in the uninstrumented engine archive, so the limit is a
// plain build's.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "src/video/video_sink_ex.h"
#include "testing/common/sanitized_build.h"

namespace {

// The calling thread's CPU time in ns.
double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

// Keeps the calling thread on the CPU it runs on now; false when it cannot.
bool StayOnThisCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Keeps the reads from being optimised away.
volatile uint32_t g_sink_total = 0;

void Consume(uint32_t value) { g_sink_total = g_sink_total + value; }

// The same reads on both sides (one out-of-line copy, so that both run the
// same code): a byte of every sixteenth row of each plane. The column moves
// along by a cache line a row, wrapping within the plane's width, so that the
// lines read spread over the cache's sets: rows a multiple of 4 KiB apart
// (16 rows of 1280 bytes) at a fixed column all fall into the same few sets
// and missed the first-level cache in every frame, by an amount that moved
// with where the frame's pages lay.
__attribute__((noinline)) uint32_t Touch(const uint8_t* y, int64_t sy, const uint8_t* u, int64_t su,
                                         const uint8_t* v, int64_t sv, int64_t w, int64_t h) {
  // Spans of whole cache lines within a row of each plane.
  const int64_t y_span = std::max<int64_t>(w / 64, 1) * 64,
                c_span = std::max<int64_t>((w + 1) / 2 / 64, 1) * 64;
  uint32_t sum = 0;
  int64_t yc = 0, cc = 0;
  for (int64_t r = 0;;) {
    sum += y[yc] + u[cc] + v[cc];
    // The pointers move only to rows that are read.
    if ((r += 16) >= h) break;
    y += 16 * sy;
    u += 8 * su;
    v += 8 * sv;
    yc = yc + 64 < y_span ? yc + 64 : 0;
    cc = cc + 64 < c_span ? cc + 64 : 0;
  }
  return sum;
}

class BenchSink : public vela::rtc::RtcEngineVideoStreamSink {
 public:
  void OnFrame(vela::rtc::RtcEngineVideoFrame& f) override {
    const uint8_t* d = static_cast<const uint8_t*>(f.data);
    Consume(Touch(d, f.stride[0], d + f.offset[1], f.stride[1], d + f.offset[2], f.stride[2],
                  f.width, f.height));
  }
};

double NsPerFrame(zuv::base::FrameCallbackSink::Receiver& receiver, const webrtc::VideoFrame& frame,
                  int n) {
  const double start = ThreadCpuNs();
  for (int i = 0; i < n; ++i) receiver.OnFrame(frame);
  return (ThreadCpuNs() - start) / n;
}

// The value below which `fraction` of `v` lies.
double Quantile(std::vector<double> v, double fraction) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(fraction * (v.size() - 1))];
}

double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

}  // namespace

int main() {
  if (!StayOnThisCpu()) std::printf("could not keep to one CPU: rounds may move between CPUs\n");
  bool ok = true;
  for (const auto& size : {std::pair<int, int>{1280, 720}, std::pair<int, int>{1920, 1080}}) {
    rtc::scoped_refptr<webrtc::I420Buffer> buffer =
        webrtc::I420Buffer::Create(size.first, size.second);
    webrtc::I420Buffer::SetBlack(buffer.get());
    const webrtc::VideoFrame frame =
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1).build();

    zuv::base::FrameCallbackSink alone;
    alone.SetCallback([](const zuv::base::VideoFrame& r) {
      Consume(Touch(r.data + r.y_offset, r.y_stride, r.data + r.u_offset, r.u_stride,
                    r.data + r.v_offset, r.v_stride, r.width, r.height));
    });
    BenchSink sink;

    const int kRounds = 1001, kFrames = 500;
    std::vector<double> base, local, ratios;
    NsPerFrame(*alone.receiver(), frame, kFrames);  // warm-up
    NsPerFrame(*sink.GetSinkImpl()->receiver(), frame, kFrames);
    for (int round = 0; round < kRounds; ++round) {
      // Alternating which side goes first, so that neither always runs on
      // the warmer machine state.
      const bool local_first = round % 2 == 1;
      const double l1 =
          local_first ? NsPerFrame(*sink.GetSinkImpl()->receiver(), frame, kFrames) : 0;
      base.push_back(NsPerFrame(*alone.receiver(), frame, kFrames));
      local.push_back(local_first ? l1
                                  : NsPerFrame(*sink.GetSinkImpl()->receiver(), frame, kFrames));
      ratios.push_back(local.back() / base.back());
    }
    // Each round's two measurements are neighbours in time: the median of
    // their ratios is robust against the machine's drift between rounds.
    const double b = Median(base), l = Median(local), ratio = Median(ratios);
    std::printf(
        "%dx%d: FrameCallbackSink alone %.1f ns/frame, local sink %.1f ns/frame (medians, CPU time), "
        "ratio %.3f (limit 1.1, median of %d paired rounds of %d frames; quartiles %.3f-%.3f)\n",
        size.first, size.second, b, l, ratio, kRounds, kFrames, Quantile(ratios, 0.25), Quantile(ratios, 0.75));
    if (ratio > 1.1) ok = false;
  }
  if (!vela::testing::JudgesPlainLimit("the limit of 1.1", "the sink's own code is instrumented, the engine archive's "
                                                           "part of the reference is not"))
    return 77;
  return ok ? 0 : 1;
}
