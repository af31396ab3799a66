// Benchmark of the audio SSRC lookup: a conference with 1000 remote streams
// (each with two audio SSRCs), looked up from another thread (the media
// thread's view: a synchronous hop to the SDK thread), hit and miss.
#include <benchmark/benchmark.h>

#include <string>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_quiet_fakes.h"

namespace zuv::conference {
namespace {

using test::AnsweringChannel;
using test::NullStatistics;

using zuv::base::SdkThread;

sio::message::ptr Str(const std::string& s) {
  return sio::string_message::create(s);
}

void Set(const sio::message::ptr& o, const std::string& k, sio::message::ptr v) {
  o->get_map()[k] = std::move(v);
}

// A forwarded audio stream of participant p<i>.
sio::message::ptr AudioStream(int i) {
  sio::message::ptr stream = sio::object_message::create();
  Set(stream, "id", Str("stream-" + std::to_string(i)));
  Set(stream, "type", Str("forward"));
  Set(stream, "ver", sio::int_message::create(1));
  sio::message::ptr media = sio::object_message::create();
  sio::message::ptr audio = sio::object_message::create();
  sio::message::ptr format = sio::object_message::create();
  Set(format, "codec", Str("opus"));
  Set(audio, "format", format);
  Set(media, "audio", audio);
  Set(stream, "media", media);
  sio::message::ptr info = sio::object_message::create();
  Set(info, "owner", Str("p" + std::to_string(i)));
  Set(stream, "info", info);
  return stream;
}

constexpr int kStreams = 1000;

void BM_GetRemoteUserIdByAudioSsrc1000Streams(benchmark::State& state) {
  const bool hit = state.range(0) != 0;
  SdkThread::Init();
  sio::message::ptr answer = sio::object_message::create();
  Set(answer, "id", Str("me"));
  Set(answer, "user", Str("u"));
  Set(answer, "role", Str("presenter"));
  sio::message::ptr room = sio::object_message::create();
  Set(room, "id", Str("room"));
  sio::message::ptr streams = sio::array_message::create();
  for (int i = 0; i < kStreams; ++i) streams->get_vector().push_back(AudioStream(i));
  Set(room, "streams", streams);
  Set(answer, "room", room);

  std::vector<std::shared_ptr<test::QuietRemoteStream>> made;
  ConferenceClientServices services;
  services.make_statistics = [](const MvxConfigPtr&) { return std::make_shared<NullStatistics>(); };
  services.make_signaling_channel = [answer](bool, const auto&, bool, const auto&) {
    return std::make_shared<AnsweringChannel>(answer);
  };
  services.make_remote_stream = [&made](const RemoteStreamParams& p) {
    auto stream = std::make_shared<test::QuietRemoteStream>(p, 1, std::make_pair(1, 5), false);
    made.push_back(stream);
    return stream;
  };
  services.operation_timeout_ms = 600000;
  auto client = ConferenceClientImpl::CreateWithServices({}, nullptr, vela::media::CreateNewMvxConfig(), nullptr,
                                                         services);
  client->Join("dG9rZW4=", "{}", nullptr, nullptr);
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    for (size_t i = 0; i < made.size(); ++i) {
      made[i]->SetSsrcs({static_cast<uint32_t>(10000 + 2 * i), static_cast<uint32_t>(10001 + 2 * i)}, {});
    }
  });
  uint32_t n = 0;
  for (auto _ : state) {
    const uint32_t ssrc = hit ? 10000 + (n++ * 7919) % (2 * kStreams) : 5;
    benchmark::DoNotOptimize(client->GetRemoteUserIdByAudioSsrc(ssrc));
  }
  state.SetLabel(hit ? "hit" : "miss");
  client->DestroyClient();
  client.reset();
  SdkThread::Uninit();
}
// The lookup hops to the SDK thread: wall time is what counts.
BENCHMARK(BM_GetRemoteUserIdByAudioSsrc1000Streams)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zuv::conference

int main(int argc, char** argv) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
