// Throughput of the heaviest conversions: a large join reply, a batch publish
// of eight tracks and a batch of notifications.
#include <benchmark/benchmark.h>

#include <string>

#include "proto/signal_response.pb.h"
#include "sdk/signal/message_convert/message_convert.h"

namespace zuv::signal {
namespace {

void FillStream(signal_msg::Stream* s, int i) {
  s->set_id("stream-" + std::to_string(i));
  s->set_type("forward");
  s->set_ver(i);
  auto* info = s->mutable_info();
  info->set_type("camera");
  info->set_owner("participant-" + std::to_string(i % 500));
  info->set_label("label");
  info->set_attributes_json_str(R"({"name":"cam","muted":false,"layers":[1,2,3]})");
  auto* a = s->mutable_media()->mutable_audio();
  a->set_track_id("a" + std::to_string(i));
  a->set_msid("m" + std::to_string(i));
  a->set_status("active");
  a->set_source("mic");
  a->add_ssrc(1000 + i);
  auto* ag = a->add_ssrc_group();
  ag->set_ssrc(1000 + i);
  ag->set_rtx_ssrc(2000 + i);
  a->mutable_format()->set_codec("opus");
  a->mutable_format()->set_sample_rate(48000);
  a->mutable_format()->set_channel_num(2);
  auto* v = s->mutable_media()->mutable_video();
  v->set_track_id("v" + std::to_string(i));
  v->set_msid("m" + std::to_string(i));
  v->set_status("active");
  v->set_source("camera");
  for (int l = 0; l < 3; ++l) {
    v->add_ssrc(3000 + i * 3 + l);
    auto* g = v->add_ssrc_group();
    g->set_ssrc(3000 + i * 3 + l);
    g->set_rtx_ssrc(4000 + i * 3 + l);
  }
  v->mutable_format()->set_codec("VP8");
  auto* p = v->mutable_parameters();
  p->mutable_resolution()->set_width(1280);
  p->mutable_resolution()->set_height(720);
  p->set_framerate(30);
  p->set_bitrate(1500);
  auto* para = v->mutable_optional()->mutable_parameters();
  para->add_specs("high");
  para->add_framerate(15);
  para->add_framerate(30);
  v->set_highest_resolution_level(3);
}

std::string JoinReply() {
  signal_msg::Response r;
  auto* join = r.mutable_join_response();
  join->set_id("me");
  join->set_user("user");
  join->set_role("presenter");
  auto* room = join->mutable_room();
  room->set_id("room");
  for (int i = 0; i < 500; ++i) {
    auto* p = room->add_participants();
    p->set_id("participant-" + std::to_string(i));
    p->set_user("user-" + std::to_string(i));
    p->set_role("viewer");
    p->set_ver(i);
    p->set_properties_json_str(R"({"nick":"n)" + std::to_string(i) + R"(","hand":false})");
  }
  for (int i = 0; i < 200; ++i) FillStream(room->add_streams(), i);
  return r.SerializeAsString();
}

sio::message::ptr S(const std::string& s) { return sio::string_message::create(s); }
sio::message::ptr I(int64_t v) { return sio::int_message::create(v); }

sio::message::list PublishRequest() {
  auto data = sio::object_message::create();
  auto& d = data->get_map();
  d["connectionId"] = S("connection-1");
  d["type"] = S("forward");
  d["simulcast"] = sio::bool_message::create(true);
  d["clientType"] = S("linux");
  d["clientVersion"] = S("3.9.0");
  auto media = sio::object_message::create();
  auto audio = sio::array_message::create();
  for (int t = 0; t < 2; ++t) {
    auto track = sio::object_message::create();
    auto& m = track->get_map();
    m["trackId"] = S("audio-" + std::to_string(t));
    m["msid"] = S("msid-" + std::to_string(t));
    m["source"] = S("mic");
    auto format = sio::object_message::create();
    format->get_map()["codec"] = S("opus");
    format->get_map()["sampleRate"] = I(48000);
    format->get_map()["channelNum"] = I(2);
    m["format"] = format;
    auto group = sio::object_message::create();
    group->get_map()["ssrc"] = I(100 + t);
    group->get_map()["rtxSsrc"] = I(200 + t);
    auto groups = sio::array_message::create();
    groups->get_vector().push_back(group);
    m["uplinkSsrcGroup"] = groups;
    auto attributes = sio::object_message::create();
    attributes->get_map()["label"] = S("voice");
    m["attributes"] = attributes;
    audio->get_vector().push_back(track);
  }
  auto video = sio::array_message::create();
  for (int t = 0; t < 6; ++t) {
    auto track = sio::object_message::create();
    auto& m = track->get_map();
    m["trackId"] = S("video-" + std::to_string(t));
    m["msid"] = S("msid-v" + std::to_string(t));
    m["source"] = S(t < 3 ? "camera" : "screen-cast");
    auto groups = sio::array_message::create();
    auto layers = sio::array_message::create();
    for (int l = 0; l < 3; ++l) {
      auto group = sio::object_message::create();
      group->get_map()["ssrc"] = I(1000 + t * 10 + l);
      group->get_map()["rtxSsrc"] = I(2000 + t * 10 + l);
      groups->get_vector().push_back(group);
      auto layer = sio::object_message::create();
      auto& lm = layer->get_map();
      lm["ssrc"] = I(1000 + t * 10 + l);
      lm["active"] = sio::bool_message::create(true);
      lm["bitrate"] = I(300 << l);
      lm["framerate"] = I(30);
      lm["minBitrate"] = I(100);
      lm["maxBitrate"] = I(600 << l);
      auto res = sio::object_message::create();
      res->get_map()["width"] = I(320 << l);
      res->get_map()["height"] = I(180 << l);
      lm["resolution"] = res;
      layers->get_vector().push_back(layer);
    }
    m["uplinkSsrcGroup"] = groups;
    m["ssrcParameters"] = layers;
    auto params = sio::object_message::create();
    params->get_map()["framerate"] = I(30);
    params->get_map()["bitrate"] = S("2000");
    auto res = sio::object_message::create();
    res->get_map()["width"] = I(1280);
    res->get_map()["height"] = I(720);
    params->get_map()["resolution"] = res;
    m["streamParameters"] = params;
    m["highestResolutionLevel"] = I(3);
    video->get_vector().push_back(track);
  }
  media->get_map()["audio"] = audio;
  media->get_map()["video"] = video;
  d["media"] = media;
  auto root = sio::object_message::create();
  root->get_map()["tid"] = S("tid-1");
  root->get_map()["trace-id"] = S("trace-1");
  root->get_map()["data"] = data;
  return {root};
}

std::string BatchOf100() {
  signal_msg::BatchNotification batch;
  for (int i = 0; i < 100; ++i) {
    auto* item = batch.add_notifications();
    switch (i % 4) {
      case 0: {
        item->set_event("stream");
        auto* n = item->mutable_stream_notification();
        n->set_stream_id("s" + std::to_string(i));
        n->set_status("add");
        FillStream(n->mutable_stream(), i);
        break;
      }
      case 1: {
        item->set_event("stream");
        auto* n = item->mutable_stream_notification();
        n->set_status("update");
        n->mutable_stream_msg()->set_field("audio.status");
        n->mutable_stream_msg()->set_stream_status("inactive");
        break;
      }
      case 2: {
        item->set_event("participant");
        auto* info = item->mutable_participant_notification()->mutable_participant_info();
        info->set_id("p" + std::to_string(i));
        info->set_properties_json_str(R"({"nick":"n"})");
        break;
      }
      default:
        item->set_event("sync");
        item->mutable_sync_notification()->add_group_ver()->set_id("g");
        break;
    }
  }
  return batch.SerializeAsString();
}

void BM_DecodeJoinResponse500Participants200Streams(benchmark::State& state) {
  const std::string reply = JoinReply();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeJoinResponse(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_DecodeJoinResponse500Participants200Streams)->Unit(benchmark::kMicrosecond);

void BM_EncodeBatchPublish2Audio6Video3Layers(benchmark::State& state) {
  const auto args = PublishRequest();
  const size_t size = EncodeBatchPublishRequest(args).size();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeBatchPublishRequest(args));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeBatchPublish2Audio6Video3Layers)->Unit(benchmark::kMicrosecond);

void BM_DecodeBatchNotification100Items(benchmark::State& state) {
  const std::string bytes = BatchOf100();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeBatchNotification(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeBatchNotification100Items)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuv::signal

BENCHMARK_MAIN();
