// Benchmarks of the conference client's hot paths: rendering a large message
// tree for the log, parsing a join answer with many streams, and finding a
// participant among many with and without the id index.
#include <benchmark/benchmark.h>

#include <string>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_quiet_fakes.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {
namespace {

using test::AnsweringChannel;
using test::NullStatistics;

using zuv::base::SdkThread;

// Thin wrappers that shorten the tree building below; the factory makes a new node on each call,
// so nodes are shared only where the code passes the same pointer twice.
sio::message::ptr Str(const std::string& s) {
  return sio::string_message::create(s);
}
sio::message::ptr Int(int64_t v) {
  return sio::int_message::create(v);
}
// Writes through the map's index operator, so a repeated key replaces the earlier value. `o` has
// to be an object node.
void Set(const sio::message::ptr& o, const std::string& k, sio::message::ptr v) {
  o->get_map()[k] = std::move(v);
}

// About `nodes` nodes: an array of small objects of five nodes each.
sio::message::ptr LargeTree(int nodes) {
  // The root and the list come on top of the items: 10000 gives 2000 items of five nodes (the
  // object and its four members), 10002 in all. The division drops a remainder, so 14 gives two
  // items.
  sio::message::ptr root = sio::object_message::create();
  sio::message::ptr list = sio::array_message::create();
  for (int i = 0; i < nodes / 5; ++i) {
    sio::message::ptr item = sio::object_message::create();
    Set(item, "id", Str("participant-" + std::to_string(i)));
    Set(item, "token", Str("secret"));
    Set(item, "ver", Int(i));
    Set(item, "flag", sio::bool_message::create(i % 2 == 0));
    list->get_vector().push_back(item);
  }
  Set(root, "participants", list);
  return root;
}

void BM_SioMessageToString10kNodes(benchmark::State& state) {
  // Built before the loop, so only the rendering is timed. DoNotOptimize keeps the compiler from
  // dropping the unused text.
  sio::message::ptr tree = LargeTree(10000);
  for (auto _ : state) benchmark::DoNotOptimize(SioMessageToString(tree));
}
BENCHMARK(BM_SioMessageToString10kNodes)->Unit(benchmark::kMillisecond);

sio::message::ptr StreamRecord(int i) {
  sio::message::ptr stream = sio::object_message::create();
  Set(stream, "id", Str("stream-" + std::to_string(i)));
  Set(stream, "type", Str("forward"));
  Set(stream, "ver", Int(1));
  sio::message::ptr media = sio::object_message::create();
  sio::message::ptr audio = sio::object_message::create();
  sio::message::ptr format = sio::object_message::create();
  Set(format, "codec", Str("opus"));
  Set(format, "sampleRate", Int(48000));
  Set(format, "channelNum", Int(2));
  Set(audio, "format", format);
  Set(audio, "status", Str("active"));
  Set(media, "audio", audio);
  sio::message::ptr video = sio::object_message::create();
  sio::message::ptr vformat = sio::object_message::create();
  Set(vformat, "codec", Str("h264"));
  Set(video, "format", vformat);
  Set(video, "source", Str("camera"));
  Set(media, "video", video);
  Set(stream, "media", media);
  sio::message::ptr info = sio::object_message::create();
  // 2000 records share the owners p0 to p99, twenty streams each; the stream ids stay distinct.
  Set(info, "owner", Str("p" + std::to_string(i % 100)));
  Set(stream, "info", info);
  return stream;
}

// Times making a client and calling Join. The answer tree, services and configuration are made
// once before the loop and shared by the runs, so their cost is not counted.
void BM_JoinAnswerWith2000Streams(benchmark::State& state) {
  SdkThread::Init();
  sio::message::ptr answer = sio::object_message::create();
  Set(answer, "id", Str("me"));
  Set(answer, "user", Str("u"));
  Set(answer, "role", Str("presenter"));
  sio::message::ptr room = sio::object_message::create();
  Set(room, "id", Str("room"));
  sio::message::ptr streams = sio::array_message::create();
  for (int i = 0; i < 2000; ++i) streams->get_vector().push_back(StreamRecord(i));
  Set(room, "streams", streams);
  Set(answer, "room", room);

  ConferenceClientServices services;
  services.make_statistics = [](const MvxConfigPtr&) { return std::make_shared<NullStatistics>(); };
  // The lambda holds the tree by shared pointer, so the channel of each new client is handed the
  // same answer without rebuilding 2000 records.
  services.make_signaling_channel = [answer](bool, const auto&, bool, const auto&) {
    return std::make_shared<AnsweringChannel>(answer);
  };
  services.make_remote_stream = [](const RemoteStreamParams& p) { return std::make_shared<test::QuietRemoteStream>(p, p.version, std::make_pair(5, 5), true); };
  // Ten minutes, so that a slow run does not end in the join time-out instead of an answer.
  services.operation_timeout_ms = 600000;
  auto config = vela::media::CreateNewMvxConfig();
  for (auto _ : state) {
    auto client = ConferenceClientImpl::CreateWithServices({}, nullptr, config, nullptr, services);
    client->Join("dG9rZW4=", "{}", nullptr, nullptr);
    // Teardown is kept out of the figure. The reset belongs inside the pause as well: otherwise
    // this reference would be dropped at the end of the scope, after timing has resumed.
    state.PauseTiming();
    client->DestroyClient();
    client.reset();
    state.ResumeTiming();
  }
  SdkThread::Uninit();
}
// The join runs on the SDK thread: wall time is what counts.
BENCHMARK(BM_JoinAnswerWith2000Streams)->Unit(benchmark::kMillisecond)->UseRealTime();

// One store of 10k participants per index setting, made once.
ConferenceRoomInfo& StoreOf10k(bool indexed) {
  // The library may call a benchmark function several times while it settles the iteration count;
  // the static slots spare those calls the 10000 insertions. The stores live until the program
  // ends.
  static ConferenceRoomInfo* stores[2] = {nullptr, nullptr};
  ConferenceRoomInfo*& store = stores[indexed ? 1 : 0];
  if (!store) {
    store = new ConferenceRoomInfo();
    // Both switches are set before the fill, so the participants are added under the same setting
    // the lookups use.
    store->keyed_refresh.store(indexed);
    store->precheck_total_version.store(indexed);
    for (int i = 0; i < 10000; ++i) {
      store->AddOrGetParticipant(ParticipantImpl::Create("participant-" + std::to_string(i), "r", "u", "", 0));
    }
  }
  return *store;
}

void BM_FindParticipantAmong10k(benchmark::State& state) {
  const bool indexed = state.range(0) != 0;
  // Fetched ahead of the loop, so the filling of the store is not timed.
  ConferenceRoomInfo& info = StoreOf10k(indexed);
  int i = 0;
  for (auto _ : state) {
    // The timed step includes building the id text, a cost the list and index runs share.
    benchmark::DoNotOptimize(info.FindParticipant("participant-" + std::to_string((i++ * 7919) % 10000)));
  }
  state.SetLabel(indexed ? "index" : "list");
}
BENCHMARK(BM_FindParticipantAmong10k)->Arg(0)->Arg(1);

}  // namespace
}  // namespace zuv::conference

// A main of its own lets the log severity be set before a benchmark runs. Initialize takes the
// flags it knows out of argv, hence the pointer to argc.
int main(int argc, char** argv) {
  // Benchmarks measure the work, not the log output.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
