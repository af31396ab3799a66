// Subscribe and unsubscribe: the option check, the subscribe request, the
// subscribe time-out, the arrival of the remote media, and the withdrawal.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/simulcast_config_helper.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/strings/string_builder.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/sio_json_helper.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/wrapped_callback.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// "x" and the shortest decimal of the multiplier ("x0.5", "x1.25", "x10");
// empty for 1 and 0, which ask for nothing.
std::string BitrateText(double multiplier) {
  if (multiplier == 0 || multiplier == 1 || !std::isfinite(multiplier)) return {};
  // Fixed notation, as few digits as read back to the same value.
  char text[400];
  auto result = std::to_chars(text, text + sizeof(text), multiplier, std::chars_format::fixed);
  if (result.ec != std::errc()) return {};
  return "x" + std::string(text, result.ptr);
}

const char* VideoKindName(int32_t kind) {
  switch (kind) {
    case 1: return "camera";
    case kSourceKindScreenCast: return "screen-cast";
    case 3: return "file";
    default: return "unknown";
  }
}

}  // namespace

bool ConferencePeerConnectionChannel::SubOptionAllowed(const SubscribeOptions& options,
                                                       const SubscribableMediaOptions& capabilities) {
  const auto& video = options.video;
  auto contains = [](const auto& list, const auto& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  if (video.width && video.height && !contains(capabilities.resolutions, VideoResolution{video.width, video.height})) {
    return false;
  }
  if (video.frame_rate != 0 && !contains(capabilities.frame_rates, video.frame_rate)) return false;
  if (video.keyframe_interval && !contains(capabilities.keyframe_intervals, video.keyframe_interval)) return false;
  if (video.bitrate_multiplier != 0 && !contains(capabilities.bitrate_multipliers, video.bitrate_multiplier)) {
    return false;
  }
  return true;
}

sio::message::ptr ConferencePeerConnectionChannel::BuildSubscribeRequest(const RemoteStream& stream,
                                                                         const SubscribeOptions& options,
                                                                         std::string* description) const {
  const bool audio_wanted = stream.HasAudio() && !options.audio.disabled;
  const bool video_wanted = stream.HasVideo() && !options.video.disabled;
  const std::string id = stream.Id();
  const int32_t video_kind = stream.Source().second;
  const auto& video = options.video;
  rtc::StringBuilder text;

  auto media = sio::object_message::create();
  if (audio_wanted) {
    auto audio = sio::object_message::create();
    audio->get_map()["from"] = sio::string_message::create(id);
    media->get_map()["audio"] = audio;
    text << "audio:true/";
  } else {
    media->get_map()["audio"] = sio::bool_message::create(false);
    text << "audio:false/";
  }
  if (video_wanted) {
    auto parameters = sio::object_message::create();
    const bool omit = video.omit_resolution && video_kind == kSourceKindScreenCast;
    if (video.width && video.height && !omit) {
      auto resolution = sio::object_message::create();
      resolution->get_map()["width"] = sio::int_message::create(static_cast<int64_t>(video.width));
      resolution->get_map()["height"] = sio::int_message::create(static_cast<int64_t>(video.height));
      parameters->get_map()["resolution"] = resolution;
    }
    const std::string bitrate = BitrateText(video.bitrate_multiplier);
    if (!bitrate.empty()) parameters->get_map()["bitrate"] = sio::string_message::create(bitrate);
    if (video.keyframe_interval) {
      parameters->get_map()["keyFrameInterval"] = sio::int_message::create(static_cast<int64_t>(video.keyframe_interval));
    }
    if (video.frame_rate != 0) {
      parameters->get_map()["framerate"] = sio::int_message::create(static_cast<int64_t>(video.frame_rate));
    }
    if (video.resolution_level > 0) {
      parameters->get_map()["resolutionLevel"] = sio::int_message::create(static_cast<int64_t>(video.resolution_level));
    }
    auto video_message = sio::object_message::create();
    video_message->get_map()["from"] = sio::string_message::create(id);
    video_message->get_map()["parameters"] = parameters;
    media->get_map()["video"] = video_message;
    text << "video:" << VideoKindName(video_kind) << "/resolution:" << video.width << "*" << video.height << "/";
  } else {
    media->get_map()["video"] = sio::bool_message::create(false);
    text << "video:false/";
  }

  auto request = sio::object_message::create();
  request->get_map()["media"] = media;
  auto config = mvx();
  if (video_wanted) {
    auto helper = config->GetSimulcastConfigHelper();
    const std::string info = helper ? helper->SimulcastSubscription2String() : std::string();
    if (!info.empty()) {
      if (auto tree = zuv::base::SioJsonHelper::ParseJsonString(info)) {
        request->get_map()["simulcastSubscriptionInfo"] = tree;
      }
    }
  }
  const bool inband_fec = config->GetAudioTransportConfig().enable_opus_extend_inband_fec;
  if (inband_fec || options.selective) {
    auto properties = sio::object_message::create();
    if (inband_fec) properties->get_map()["opusExtendInbandFec"] = sio::bool_message::create(true);
    if (options.selective) properties->get_map()["type"] = sio::string_message::create("selective");
    request->get_map()["properties"] = properties;
  }
  *description = text.Release();
  return request;
}

void ConferencePeerConnectionChannel::Subscribe(std::shared_ptr<RemoteStream> stream,
                                                const SubscribeOptions& options,
                                                SessionCallback on_success,
                                                FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!stream) {
    CheckNullPointer(0, WrapCallback(std::move(on_failure), "ConfPeerConnectionChannel::Subscribe->OnFailure"));
    VELA_LOG_T(ERROR) << "Remote stream cannot be nullptr.";
    return;
  }
  VELA_CONF_TRACE("ConfPeerConnectionChannel::Subscribe, stream id:" + stream->Id(), this);
  auto success = WrapCallback(std::move(on_success), "ConfPeerConnectionChannel::Subscribe->OnSuccess");
  auto failure = WrapCallback(std::move(on_failure), "ConfPeerConnectionChannel::Subscribe->OnFailure");
  subscribed_stream_ = stream;
  stream_id_ = stream->Id();
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel::Subscribe streamId:" << stream_id_
                   << ", has audio:" << stream->HasAudio() << ", has video:" << stream->HasVideo();
  if (!SubOptionAllowed(options, stream->Capabilities())) {
    VELA_LOG_T(ERROR) << "Subscribe option mismatch with stream subscription capabilities.";
    if (failure) failure(MakeException(3015, "Unsupported subscribe option."));
    return;
  }
  if (subscribe_success_callback_) {
    if (failure) failure(MakeException(3001, "Subscribing this stream."));
    return;
  }
  // A request without callbacks is still tracked as pending.
  if (!success) success = [](const std::string&) {};
  subscribe_success_callback_ = std::move(success);
  failure_callback_ = failure;
  auto request = BuildSubscribeRequest(*stream, options, &stream_description_);
  stats_module_ = "subscribe";
  if (statistics_) {
    statistics_->OnChannelStart(stats_module_, stream_id_, stream->Id(), stream->UserId(), stream->OwnerId(),
                                stream_description_, true);
  }
  offer_answer_options_.offer_to_receive_audio = stream->HasAudio() && !options.audio.disabled ? 1 : 0;
  offer_answer_options_.offer_to_receive_video = stream->HasVideo() && !options.video.disabled ? 1 : 0;
  // A refused request reports straight through the failure wrapper; the
  // stored copy is the same wrapper, so the subscription still ends once.
  signaling_channel_->SendInitializationMessage(
      request, "", stream->Id(),
      [weak = weak_this_](const std::string& session_id) {
        auto self = weak.lock();
        if (!self) return;
        self->SetSessionId(session_id);
        if (self->action_cancelled_) {
          RTC_LOG(LS_WARNING) << vela::base::AddressText(self.get()) << ": action cancel, session_id:" << session_id;
          return;
        }
        self->CreateOffer();
      },
      [weak = weak_this_, failure](ExceptionPtr exception) {
        if (auto self = weak.lock()) self->ResetCallbacks();
        if (failure) failure(std::move(exception));
      });

  ArmRequestTimeout("Subscribe", configuration_.subscribe_timeout, "subscribe timeout");
}

void ConferencePeerConnectionChannel::OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  SdkThread::Post(rtc::Location("OnAddStream", __FILE__), [weak = weak_this_, stream] {
    if (auto self = weak.lock()) self->HandleAddStream(stream);
  });
}

void ConferencePeerConnectionChannel::HandleAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel::OnAddStream";
  if (subscribed_stream_) {
    if (auto* impl = dynamic_cast<zuv::base::RemoteStreamImpl*>(subscribed_stream_.get())) {
      impl->AttachMediaStream(stream);
    } else if (auto* attachable = dynamic_cast<RemoteMediaAttachable*>(subscribed_stream_.get())) {
      attachable->AttachMediaStream(stream);
    }
    if (auto face = std::dynamic_pointer_cast<zuv::base::Stream>(subscribed_stream_)) {
      AddReceiverObserver(weak_this_, face);
    }
  }
  if (subscribe_success_callback_) {
    sub_stream_added_ = true;
    MaybeCompleteSubscription();
  }
}

void ConferencePeerConnectionChannel::MaybeCompleteSubscription() {
  if (!ready_success_pending_ || !sub_stream_added_ || !subscribe_success_callback_) return;
  ready_success_pending_ = false;
  sub_stream_added_ = false;
  completed_ = true;
  auto success = std::move(subscribe_success_callback_);
  ResetCallbacks();
  success(session_id_);
}

void ConferencePeerConnectionChannel::Unsubscribe(const std::string& session_id,
                                                  SuccessCallback on_success,
                                                  FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConfPeerConnectionChannel::Unsubscribe, session id:" + session_id, this);
  auto success = WrapCallback(std::move(on_success), "ConfPeerConnectionChannel::Unsubscribe->OnSuccess");
  auto failure = WrapCallback(std::move(on_failure), "ConfPeerConnectionChannel::Unsubscribe->OnFailure");
  // An empty id names no subscription: the server never gave one.
  if (session_id != session_id_ || session_id.empty()) {
    VELA_LOG_T(ERROR) << "Subscription ID mismatch.";
    if (failure) failure(MakeException(3001, "Invalid stream to be unsubscribed."));
    return;
  }
  if (subscribe_success_callback_) {
    if (failure) failure(MakeException(3001, "Cannot unsubscribe a stream during subscribing."));
    return;
  }
  connected_ = false;
  if (subscribed_stream_) {
    if (statistics_) statistics_->OnChannelStop(stats_module_, stream_id_, session_id);
    RemoveRemoteReceiverObserver();
  }
  if (signaling_channel_) signaling_channel_->SendStreamEvent("unsubscribe", session_id, success, failure);
  ClosePeerConnection();
}

}  // namespace zuv::conference
