// Throughput of the link frame codec: encoding rpc and data frames, and
// decoding a stream of them in transport-sized pieces.
#include <benchmark/benchmark.h>

#include <string>

#include "link_client/link_frame.h"

namespace {

vela::link::Frame RpcFrame(size_t payload) {
  vela::link::Frame frame;
  auto* r = frame.mutable_rpc()->mutable_request();
  r->set_id(123456);
  r->set_method("publish");
  r->set_payload(std::string(payload, 'p'));
  r->set_need_response(true);
  return frame;
}

vela::link::Frame DataFrame(size_t payload) {
  vela::link::Frame frame;
  frame.mutable_data()->set_priority(2);
  frame.mutable_data()->set_payload(std::string(payload, 'd'));
  return frame;
}

// The frame is built once outside the loop, so only encoding is timed. The byte count covers the
// payload, without the header or the other fields.
void BM_EncodeRpc(benchmark::State& state) {
  const auto frame = RpcFrame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mvx::link::EncodeFrame(frame));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeRpc)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_EncodeData(benchmark::State& state) {
  const auto frame = DataFrame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mvx::link::EncodeFrame(frame));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeData)->Arg(1024)->Arg(64 * 1024);

// 64 frames fed in pieces of the given size.
void BM_DecodeStream(benchmark::State& state) {
  std::string stream;
  // Odd indexes give rpc frames and even ones data frames, 32 of each, so both kinds alternate in
  // the stream.
  for (int i = 0; i < 64; ++i) stream += mvx::link::EncodeFrame(i % 2 ? RpcFrame(200) : DataFrame(1000));
  const size_t piece = static_cast<size_t>(state.range(0));
  vela::link::Frame frame;
  for (auto _ : state) {
    // A fresh decoder for each pass keeps leftover bytes or a failure from reaching the next one.
    mvx::link::FrameDecoder decoder;
    int frames = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
      // The last piece may be shorter than the others, so its size is cut to what remains.
      decoder.Feed(stream.data() + at, std::min(piece, stream.size() - at));
      while (decoder.Next(&frame) == mvx::link::FrameDecoder::Result::kFrame) ++frames;
    }
    // Guards the figures: a pass that did not decode all the frames is reported as an error, not
    // as a speed.
    if (frames != 64) state.SkipWithError("lost frames");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
// With one-byte pieces even the 4-byte header arrives split, so most calls to Next return
// kNeedMore.
BENCHMARK(BM_DecodeStream)->Arg(1)->Arg(1400)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
