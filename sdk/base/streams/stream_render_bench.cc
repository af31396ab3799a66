// The render side's costs against same-run references: a 1080p snapshot
// conversion (SnapshotSink::OnFrame) against libyuv's direct conversion of
// the same frame (into a fresh buffer, as the sink must, and into a reused
// one), and the stream's event fan-out to 3 observers, in events a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/media_helpers/snapshot_sink.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_impl.h"

namespace zuv::base {
namespace {

// Steady clock, so a later reading is never below an earlier one; the values mean something only
// as differences.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sorts the caller's vector in place and takes the element at size / 2, the upper of the two
// middle ones for an even count: {4, 1, 3, 2} gives index 2, which is 3. An empty vector gives
// 0.0, which the ratio counters below have to guard against.
double Median(std::vector<int64_t>* values) {
  if (values->empty())
    return 0.0;
  std::sort(values->begin(), values->end());
  return static_cast<double>((*values)[values->size() / 2]);
}

webrtc::VideoFrame Frame1080p() {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(1920, 1080);
  // Rows are addressed by stride, which may exceed the width. The luma keeps the low 8 bits of x ^
  // y: x = 300, y = 5 gives 297, stored as 41.
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x)
      buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(x ^ y);
  memset(buffer->MutableDataU(), 100, buffer->StrideU() * buffer->ChromaHeight());
  memset(buffer->MutableDataV(), 200, buffer->StrideV() * buffer->ChromaHeight());
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1).build();
}

// libyuv's own call for the sink's format: 2 YV12 (I420 with the chroma
// planes swapped), 3 BGRA.
void DirectConversion(const webrtc::I420BufferInterface& in, int32_t format, uint8_t* out) {
  const int w = in.width(), h = in.height();
  if (format == 2) {
    uint8_t* y = out;
    // V lies directly behind Y, and U behind V. At 1920x1080, Y takes 2073600 bytes, so V starts
    // there and U starts 960 * 540 = 518400 bytes later, at 2592000. Chroma sizes round up for odd
    // dimensions.
    uint8_t* v = y + w * h;
    uint8_t* u = v + ((w + 1) / 2) * ((h + 1) / 2);
    libyuv::I420Copy(in.DataY(), in.StrideY(), in.DataU(), in.StrideU(), in.DataV(), in.StrideV(), y, w, u, (w + 1) / 2,
                     v, (w + 1) / 2, w, h);
  } else {
    libyuv::I420ToBGRA(in.DataY(), in.StrideY(), in.DataU(), in.StrideU(), in.DataV(), in.StrideV(), out, w * 4, w, h);
  }
}

void BM_Snapshot1080pVsLibyuv(benchmark::State& state) {
  const int32_t format = static_cast<int32_t>(state.range(0));
  const webrtc::VideoFrame frame = Frame1080p();
  // Converted once before the loop, so that the direct conversions are not charged for it.
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  // Both output buffers have this size, so it has to cover what DirectConversion writes for the
  // format: 3110400 bytes for 2, 8294400 for 3.
  const size_t size = webrtc::CalcBufferSize(ConvertToWebrtcVideoType(format), 1920, 1080);
  // The vector zero-fills its memory here, so its pages have been written before the first timed
  // conversion.
  std::vector<uint8_t> reused(size);
  std::vector<int64_t> sink_ns, fresh_ns, reused_ns;
  for (auto _ : state) {
    // No delivery thread: the sink converts and keeps nothing to post.
    SnapshotSink sink(format, false, static_cast<rtc::MessageThread*>(nullptr));
    // The sink is built anew for each iteration, before the clock starts. Neighbouring intervals
    // share a reading, so nothing runs untimed between t0 and t3.
    int64_t t0 = NowNs();
    sink.OnFrame(frame);
    int64_t t1 = NowNs();
    // Allocated inside the timed interval and left uninitialised, so the cost of new memory
    // counts; the release comes at the end of the iteration, after t3.
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[size]);
    DirectConversion(*i420, format, fresh.get());
    benchmark::DoNotOptimize(fresh.get());
    int64_t t2 = NowNs();
    DirectConversion(*i420, format, reused.data());
    benchmark::DoNotOptimize(reused.data());
    int64_t t3 = NowNs();
    sink_ns.push_back(t1 - t0);
    fresh_ns.push_back(t2 - t1);
    reused_ns.push_back(t3 - t2);
    // SkipWithError does not leave the loop body; it marks the run as failed and ends the
    // iterations after this one.
    if (!sink.done())
      state.SkipWithError("the sink converted nothing");
  }
  const double sink = Median(&sink_ns), fresh = Median(&fresh_ns), reuse = Median(&reused_ns);
  state.counters["sink_p50_ms"] = sink / 1e6;
  state.counters["libyuv_fresh_p50_ms"] = fresh / 1e6;
  state.counters["libyuv_reused_p50_ms"] = reuse / 1e6;
  state.counters["ratio_vs_fresh"] = fresh > 0 ? sink / fresh : 0.0;
  state.counters["ratio_vs_reused"] = reuse > 0 ? sink / reuse : 0.0;
}

// The counter is borrowed, so it has to outlive the observer and the calls still queued for it.
class CountingObserver : public StreamObserver {
 public:
  explicit CountingObserver(std::atomic<int64_t>* calls) : calls_(calls) {}
  void OnStreamSourceMirrorChanged(bool mirror) override { calls_->fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t>* const calls_;
};

// One event raised on the SDK thread reaches 3 observers, one task each on
// the application-observer queue; a batch counts once all 3 have run.
void BM_EventFanOutTo3Observers(benchmark::State& state) {
  constexpr int kBatch = 1000;
  SdkThread::Init();
  std::atomic<int64_t> calls{0};
  auto core = std::make_shared<StreamBase>();
  std::vector<std::shared_ptr<CountingObserver>> observers;
  for (int i = 0; i < 3; ++i) {
    observers.push_back(std::make_shared<CountingObserver>(&calls));
    core->AddObserver(observers.back());
  }
  int64_t expected = 0;
  for (auto _ : state) {
    SdkThread::Invoke(RTC_FROM_HERE, [&] {
      // The flag alternates, and a batch ends on false (i = 999) while the next begins with true,
      // so consecutive events differ across batches too.
      for (int i = 0; i < kBatch; ++i)
        core->TriggerOnStreamSourceMirrorChanged(i % 2 == 0);
    });
    // A running total, since calls is never reset: 3000 after the first batch, 6000 after the
    // second. Relaxed order is enough because only the count is read, no data published with it.
    expected += 3 * kBatch;
    while (calls.load(std::memory_order_relaxed) < expected)
      std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);  // events
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  state.counters["observer_calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 3 * kBatch), benchmark::Counter::kIsRate);
  // The core is released while the SDK thread still runs; Uninit comes after.
  core.reset();
  SdkThread::Uninit();
}

// The arguments are the sink formats. Wall time matters most for the fan-out, whose observer calls
// run on another thread than the measuring one.
BENCHMARK(BM_Snapshot1080pVsLibyuv)->Arg(2)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventFanOutTo3Observers)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuv::base

int main(int argc, char** argv) {
  // The per-event log lines would measure the logger.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
