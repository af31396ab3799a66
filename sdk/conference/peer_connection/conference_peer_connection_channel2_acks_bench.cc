// Decoding one batch acknowledgement of 500 entries (a batch of 100 streams
// with audio and video answered, plus refusals and malformed entries), by the
// publish decoder (entries with "origin", split by kind) and by the
// unsubscribe decoder (no origin).
#include <string>

#include "benchmark/benchmark.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"

namespace zuv::conference {
namespace {

sio::message::ptr Text(const std::string& text) {
  return sio::string_message::create(text);
}

sio::message::ptr Acknowledgement(int entries) {
  auto array = sio::array_message::create();
  for (int i = 0; i < entries; ++i) {
    auto entry = sio::object_message::create();
    auto& members = entry->get_map();
    members["id"] = Text("session-" + std::to_string(i));
    // One in ten refused, one in fifty with a floating-point code (skipped).
    members["msg"] = Text(i % 10 == 9 ? "busy" : "ok");
    members["code"] = i % 50 == 49 ? sio::double_message::create(0) : sio::int_message::create(i % 10 == 9 ? 7 : 0);
    auto origin = sio::object_message::create();
    origin->get_map()["type"] = Text(i % 2 ? "video" : "audio");
    origin->get_map()["id"] = Text("track-" + std::to_string(i));
    members["origin"] = origin;
    array->get_vector().push_back(entry);
  }
  auto ack = sio::object_message::create();
  ack->get_map()["globalStatus"] = Text("ok");
  ack->get_map()["detailStatus"] = array;
  return ack;
}

void BM_DecodePublishAck500(benchmark::State& state) {
  const auto ack = Acknowledgement(500);
  size_t decoded = 0;
  for (auto _ : state) {
    BatchAck result = DecodeBatchAck(BatchAckKind::kPublish, ack);
    decoded = result.audio.size() + result.video.size();
    benchmark::DoNotOptimize(result);
  }
  if (decoded != 490) state.SkipWithError("unexpected number of decoded entries");
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_DecodePublishAck500);

void BM_DecodeUnsubscribeAck500(benchmark::State& state) {
  const auto ack = Acknowledgement(500);
  size_t decoded = 0;
  for (auto _ : state) {
    BatchAck result = DecodeBatchAck(BatchAckKind::kUnsubscribe, ack);
    decoded = result.entries.size();
    benchmark::DoNotOptimize(result);
  }
  if (decoded != 490) state.SkipWithError("unexpected number of decoded entries");
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_DecodeUnsubscribeAck500);

}  // namespace
}  // namespace zuv::conference

BENCHMARK_MAIN();
