// Video track descriptions of the one-connection channel's publish requests
// (stream publish and track publish share one body).
#include <algorithm>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/simulcast_config_helper.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_internal.h"

namespace zuv::conference {
namespace {

sio::message::ptr Int(int64_t value) {
  return sio::int_message::create(value);
}

// The simulcast layer object of one configured layer.
sio::message::ptr LayerObject(const vela::media::SimulcastLayer& layer,
                              uint32_t ssrc,
                              bool landscape,
                              bool support_temporal_layer) {
  auto object = sio::object_message::create();
  auto& members = object->get_map();
  // A disabled layer arrives here with ssrc 0, since no set was drawn for it; "active" below tells
  // the same to the reader of the request.
  members["ssrc"] = SsrcInt(ssrc);
  members["maxBitrate"] = Int(layer.max_bitrate_kpbs);
  members["minBitrate"] = Int(layer.min_bitrate_kpbs);
  members["framerate"] = Int(layer.max_framerate);
  // The configured layers are landscape; a portrait source gets them turned.
  const bool same_orientation = (layer.width > layer.height) == landscape;
  // A 1280 x 720 layer for a 720 x 1280 source is sent as 720 x 1280. Equal sides count as
  // portrait on both tests, because each asks for width strictly above height.
  members["resolution"] = same_orientation ? SizeObject(layer.width, layer.height)
                                           : SizeObject(layer.height, layer.width);
  // Without temporal layer support each layer is announced with a single one, whatever its
  // configuration says.
  members["tlayer"] = Int(support_temporal_layer ? layer.num_temporal_layers : 1);
  members["bitrate"] = Int(layer.max_bitrate_kpbs);
  members["active"] = sio::bool_message::create(layer.enable);
  return object;
}

// Draws one ssrc set (2, or 3 with FEC) and puts it in the "uplinkSsrcGroup" array.
SsrcTriple DrawSet(PublishBuildContext& context, const sio::message::ptr& groups, bool fec) {
  // The order of the draw fixes the roles: main, retransmission, then FEC. With a sequential
  // source starting at 100 and FEC on, the set is 100, 101, 102.
  const std::vector<uint32_t> drawn = DrawSsrcs(context, fec ? 3 : 2);
  auto entry = sio::object_message::create();
  entry->get_map()["ssrc"] = SsrcInt(drawn[0]);
  entry->get_map()["rtxSsrc"] = SsrcInt(drawn[1]);
  if (fec) entry->get_map()["fecSsrc"] = SsrcInt(drawn[2]);
  groups->get_vector().push_back(entry);
  // Returns the same numbers that went into the request, so that the local stream parameters and
  // the server's view agree. A third value of 0 stands for no FEC ssrc.
  return {drawn[0], drawn[1], fec ? drawn[2] : 0};
}

// The single layer of a screen share published without simulcast layers;
// null when no bitrate is known.
sio::message::ptr ScreenLayer(const PublishBuildContext& context,
                              uint32_t ssrc,
                              const std::shared_ptr<zuv::base::CustomizedStreamParameters>& customized,
                              const std::shared_ptr<zuv::base::DesktopStreamParameters>& desktop) {
  const vela::media::GeneralSimulcastConfig general = context.config->GetGeneralSimulcastConfig();
  auto layer = sio::object_message::create();
  auto& members = layer->get_map();
  members["ssrc"] = SsrcInt(ssrc);
  // Customized parameters win over desktop ones when a stream has both, as they do for the width
  // and height in DescribeVideoTrack.
  if (customized) {
    members["resolution"] = SizeObject(customized->width, customized->height);
    members["framerate"] = Int(customized->fps);
  } else if (desktop) {
    members["resolution"] = SizeObject(desktop->width, desktop->height);
    members["framerate"] = Int(desktop->fps);
  } else {
    // With no parameter set the members are still present, as an empty resolution object and a
    // frame rate of 0.
    members["resolution"] = sio::object_message::create();
    members["framerate"] = Int(0);
  }
  int64_t bitrate = customized ? customized->bitrate_kbps : 0;
  // The customized bitrate comes first. Only when it is 0 or there are no customized parameters
  // does the first encoder's maximum count.
  if (bitrate == 0 && !context.encoder_parameters.empty()) {
    bitrate = static_cast<int64_t>(context.encoder_parameters.front().max_bitrate);
  }
  // The half-filled layer is dropped here, and the caller then sends no layer array.
  if (bitrate == 0) return nullptr;
  members["maxBitrate"] = Int(bitrate);
  // The product is computed in float and cut towards zero: with a ratio of 0.5, a bitrate of 1501
  // would give 750.
  members["minBitrate"] = Int(static_cast<int64_t>(static_cast<float>(bitrate) * general.screenRatio));
  members["tlayer"] = Int(context.support_temporal_layer ? general.tLayerNumScreen : 1);
  members["bitrate"] = Int(bitrate);
  members["active"] = sio::bool_message::create(true);
  return layer;
}

// The common body: appends the description of `track` to `video_array`,
// fills `info` and appends the drawn triples to `triples`.
void DescribeVideoTrack(PublishBuildContext& context,
                        const sio::message::ptr& video_array,
                        const sio::message::ptr& attributes,
                        std::ostringstream& summary,
                        const std::shared_ptr<zuv::base::LocalStream>& stream,
                        const rtc::scoped_refptr<webrtc::VideoTrackInterface>& track,
                        const PublishParameters& parameters,
                        std::vector<SsrcTriple>& triples,
                        zuv::base::TrackInfo& info) {
  vela::media::MvxConfig& config = *context.config;
  // Source() gives the audio kind first and the video kind second. This flag then picks the
  // bitrate ratio, the layer tables and the bitrate rules further down.
  const bool screen = stream->Source().second == kSourceScreenCast;
  auto description = sio::object_message::create();
  auto& members = description->get_map();
  const vela::media::Av1Config av1 = config.GetAv1Config();
  members["source"] = sio::string_message::create(screen ? "screen-cast" : "camera");
  if (context.simulcast_enabled) {
    members["contentType"] = sio::string_message::create(screen ? "kScreen" : "kRealtimeVideo");
  }
  if (av1.IsInUse()) {
    members["av1BitrateRatio"] =
        sio::double_message::create(static_cast<double>(screen ? av1.screen_bitrate_ratio : av1.camera_bitrate_ratio));
  }
  // The member is written only when it is true; a camera, or a screen share that may be
  // transcoded, goes without it.
  if (screen && !parameters.screen_transcode) members["forwardOnly"] = sio::bool_message::create(true);
  summary << (screen ? "video:screen-cast/" : "video:camera/");
  members["trackId"] = sio::string_message::create(track->id());
  members["msid"] = sio::string_message::create(stream->Id());
  // The object is stored by pointer and may be the one that other tracks of the request use, so it
  // must not be changed for a single track here.
  members["attributes"] = attributes;
  // The array holds a pointer to the description, so the members added below still reach the
  // request. The description's place in the array is fixed at this point.
  video_array->get_vector().push_back(description);

  // This replaces the whole of info, so anything set on it has to come after this line.
  info = MakeSendTrackInfo(kMediaTypeVideo, stream->Id(), track);
  auto groups = sio::array_message::create();

  const auto customized = stream->LocalCustomizedParameters();
  const auto desktop = stream->LocalDesktopParameters();
  // Without either parameter set the source counts as 0 x 0.
  const int32_t width = customized ? customized->width : desktop ? desktop->width : 0;
  const int32_t height = customized ? customized->height : desktop ? desktop->height : 0;
  // Runs before the simulcast configuration is read below, so that the layers used here are those
  // that hold after the check. Keep this order.
  if (HasEnabledSimulcastLayers(config)) config.CheckSimulcastSourceResolution(width, height, screen);
  const vela::media::SimulcastConfig simulcast = config.GetSimulcastConfig();
  // Two lists with different jobs: the active layers decide whether simulcast is used, while the
  // table walked in the loop also holds disabled layers.
  const auto& enabled = screen ? simulcast.screen_active_layers : simulcast.camera_active_layers;
  const auto& configured = screen ? simulcast.screen_bitrate_table : simulcast.camera_bitrate_table;
  const bool fec = config.GetVideoFecConfigV2().enable_fec;

  std::vector<SsrcTriple> drawn;
  sio::message::ptr layers;
  // Both conditions are needed. If the active list is empty or the context has simulcast off, the
  // track gets one plain ssrc set.
  if (!enabled.empty() && context.simulcast_enabled) {
    layers = sio::array_message::create();
    const bool landscape = width > height;
    for (const vela::media::SimulcastLayer& layer : configured) {
      uint32_t ssrc = 0;
      // A disabled layer draws nothing but still gets its object, so the array keeps the shape of
      // the table. With three layers, one of them disabled, and FEC on, six ssrcs are drawn and
      // three objects are sent.
      if (layer.enable) {
        drawn.push_back(DrawSet(context, groups, fec));
        ssrc = drawn.back().ssrc;
      }
      layers->get_vector().push_back(LayerObject(layer, ssrc, landscape, context.support_temporal_layer));
    }
  } else {
    drawn.push_back(DrawSet(context, groups, fec));
  }
  // The local stream parameters are filled from the same sets as the request, in layer order.
  AddTrackSsrcs(info.stream_params, kMediaTypeVideo, drawn);
  // Appended and not assigned: whatever the caller's vector already holds stays in front.
  triples.insert(triples.end(), drawn.begin(), drawn.end());
  // Counts the drawn sets and not the table rows, so two enabled layers out of three add "sim:2/"
  // to the summary. A track without simulcast layers counts as 1 and adds nothing.
  const size_t simulcast_count = layers ? drawn.size() : 1;
  members["uplinkSsrcGroup"] = groups;

  // Stays 0 when no ssrc was drawn, which happens if the table has no enabled layer.
  const uint32_t first_ssrc = info.stream_params.ssrcs.empty() ? 0 : info.stream_params.ssrcs.front();
  if (context.simulcast_enabled && HasEnabledSimulcastLayers(config)) {
    if (context.remote_video_codecs && !context.remote_video_codecs->empty()) {
      auto format = sio::object_message::create();
      // The format goes into the request only if the helper could fill it from the first remote
      // codec.
      if (GetVideoFormatFromParameters(format, context.remote_video_codecs->front())) members["format"] = format;
    }
    // Simulcast is on here, so missing layers mean that the screen's own active list was empty.
    // The share is then described as one layer that carries the ssrc already drawn above.
    if (!layers && screen && config.GetGeneralSimulcastConfig().allowNonRequest) {
      // A null result leaves layers null, so no array with an empty entry is passed on.
      if (auto layer = ScreenLayer(context, first_ssrc, customized, desktop)) {
        layers = sio::array_message::create();
        layers->get_vector().push_back(layer);
      }
    }
  }

  // Applies to screen shares alone; a camera passes false whatever the configuration says.
  const bool use_bitrates = screen && config.GetScreenUpdateConfig();
  if (customized) {
    // The level follows from the pixel count alone, so orientation doesn't matter: 1280 x 720 and
    // 720 x 1280 both ask for 921600 pixels.
    if (!screen && config.GetRepubConfig().camera) {
      members["highestResolutionLevel"] =
          Int(vela::media::simulcast_profile::GetVideoProfileForPixels(customized->width * customized->height));
    }
    AppendStreamParameters(description, summary, *customized, layers, first_ssrc, customized->bitrate_kbps, config,
                           use_bitrates);
  } else if (desktop) {
    // The bitrate of a desktop source comes from the first video entry of the publish parameters;
    // 0 is passed when the switch is off or there is no entry.
    const uint32_t bitrate = use_bitrates && !parameters.video.empty()
                                 ? static_cast<uint32_t>(parameters.video.front().max_bitrate)
                                 : 0;
    AppendStreamParameters(description, summary, *desktop, layers, first_ssrc, bitrate, config, use_bitrates);
  }
  if (simulcast_count >= 2) summary << "sim:" << simulcast_count << "/";
}

}  // namespace

// Adds one description and one info per video track, in track order, so the new infos line up with
// the new entries of the array.
void AppendVideoTrackDescriptions(PublishBuildContext& context,
                                  const sio::message::ptr& media,
                                  const sio::message::ptr& attributes,
                                  std::vector<zuv::base::TrackInfo>& infos,
                                  std::ostringstream& summary,
                                  const std::shared_ptr<zuv::base::LocalStream>& stream,
                                  const PublishParameters& parameters) {
  const auto media_stream = stream->MediaStream();
  const webrtc::VideoTrackVector tracks = media_stream ? media_stream->GetVideoTracks() : webrtc::VideoTrackVector();
  // Returns before the "video" array is made, so a stream without video leaves no empty array in
  // the request. A missing media stream is treated the same way.
  if (tracks.empty()) {
    summary << "video:false/";
    return;
  }
  const sio::message::ptr video_array = FindOrMake(media, "video", true);
  // Attributes that are null or empty are not shared. Each track then gets an object built from
  // the stream's own attributes.
  const bool shared_attributes = attributes && !attributes->get_map().empty();
  for (const auto& track : tracks) {
    std::vector<SsrcTriple> triples;
    zuv::base::TrackInfo info;
    const sio::message::ptr track_attributes =
        shared_attributes ? attributes : BuildStreamAttributes(stream->Attributes(), true);
    DescribeVideoTrack(context, video_array, track_attributes, summary, stream, track, parameters, triples, info);
    // Files the drawn ssrcs in the context under the stream and track ids. It needs the filled
    // triples, so it has to follow the description.
    RecordTrackSsrcs(context, stream->Id(), track->id(), triples);
    infos.push_back(std::move(info));
  }
}

// The variant for a single track, found by its id. It returns false before anything is added to
// the request, so a caller can leave the track out without cleaning up.
bool AppendVideoTrackOptions(PublishBuildContext& context,
                             const sio::message::ptr& request,
                             PublishedTrack& track,
                             zuv::base::TrackInfo& info,
                             std::ostringstream& summary,
                             const std::shared_ptr<zuv::base::LocalStream>& stream) {
  const auto media_stream = stream->MediaStream();
  const rtc::scoped_refptr<webrtc::VideoTrackInterface> found =
      media_stream ? media_stream->FindVideoTrack(track.track_id) : nullptr;
  if (!found) {
    VELA_LOG(ERROR) << LogPrefix(context.owner) << "AppendVideoTrackOptions: could not find video track: "
                    << track.track_id;
    return false;
  }
  // Media and video are looked up before they are made, so several tracks added to one request end
  // up in one array.
  const sio::message::ptr video_array = FindOrMake(FindOrMake(request, "media", false), "video", true);
  // The ssrcs go straight into the track's own record instead of a local vector, while info is
  // overwritten with the new description.
  DescribeVideoTrack(context, video_array, BuildStreamAttributes(stream->Attributes(), true), summary, stream, found,
                     track.parameters, track.ssrcs, info);
  return true;
}

}  // namespace zuv::conference
