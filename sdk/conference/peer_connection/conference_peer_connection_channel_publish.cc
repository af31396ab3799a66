// Publish and unpublish: the publish request, its acceptance, the publish
// time-out, and the withdrawal.
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/helpers.h"
#include "rtc_base/strings/string_builder.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/wrapped_callback.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// Publishes a local stream through the signalling channel and withdraws it again. Publish records
// the stream, its id and the callbacks, has BuildPublishRequest turn the stream into a message,
// sends that and arms the time-out. The session id arrives later in a callback, which attaches the
// tracks and goes on to the offer unless the action was cancelled meanwhile. Unpublish accepts
// only that same session id, then stops the statistics, signals the server and closes the
// connection. Publish, SendPublishInitialization and Unpublish check that they run on the SDK
// thread, where they change the channel's members.
std::string GeneratedStreamId(const vela::media::MvxConfig& config) {
  if (config.kSignalBigConferenceOptimizeConfig.optimize_msid_for_big_conference) {
    char text[16];
    // A 32-bit id prints as at most ten digits, 4294967295, so with the terminating zero it takes
    // 11 of the 16 bytes.
    snprintf(text, sizeof(text), "%u", rtc::CreateRandomNonZeroId());
    return std::string("MS-") + text;
  }
  return "MediaStream-" + rtc::CreateRandomUuid();
}

// What the request reads of the stream.
struct PublishDetails {
  std::unordered_map<std::string, std::string> attributes;
  bool auto_mix = false;
  std::optional<StreamSourceParameters> parameters;
};

// Customized parameters win over desktop ones: with 1280x720 at 30 customized and 640x360 at 5 for
// the desktop, the result holds 1280, 720, 30. With neither present, parameters stays empty and
// the request carries no resolution.
PublishDetails DetailsOf(const zuv::base::LocalStream& stream) {
  PublishDetails result;
  result.attributes = stream.Attributes();
  result.auto_mix = stream.IsAudioAutoMix();
  if (auto customized = stream.LocalCustomizedParameters()) {
    result.parameters = StreamSourceParameters{customized->width, customized->height, customized->fps};
  } else if (auto desktop = stream.LocalDesktopParameters()) {
    result.parameters = StreamSourceParameters{desktop->width, desktop->height, desktop->fps};
  }
  return result;
}

sio::message::ptr Parameters(const StreamSourceParameters& p) {
  auto resolution = sio::object_message::create();
  resolution->get_map()["width"] = sio::int_message::create(p.width);
  resolution->get_map()["height"] = sio::int_message::create(p.height);
  auto parameters = sio::object_message::create();
  parameters->get_map()["resolution"] = resolution;
  parameters->get_map()["framerate"] = sio::int_message::create(p.frame_rate);
  return parameters;
}

}  // namespace

// Builds the message and, in the same pass, a one-line text of it for the statistics. A microphone
// and a customized 1280x720 camera give "audio:mic/video:camera/resolution:1280*720/". The caller
// must have checked that the stream has a media stream, and description must not be null because
// it is written unconditionally.
sio::message::ptr ConferencePeerConnectionChannel::BuildPublishRequest(const zuv::base::LocalStream& stream,
                                                                       std::string* description) const {
  const PublishDetails details = DetailsOf(stream);
  auto media_stream = stream.MediaStream();
  const auto [audio_kind, video_kind] = stream.Source();
  rtc::StringBuilder text;

  auto attributes = sio::object_message::create();
  for (const auto& [key, value] : details.attributes) {
    // These two attributes travel as booleans, and only the exact text "1" is true; "0", "true" or
    // an empty value all become false. Other attributes stay strings, even when their value is
    // "1".
    if (key == "mirror" || key == "annotation") {
      attributes->get_map()[key] = sio::bool_message::create(value == "1");
    } else {
      attributes->get_map()[key] = sio::string_message::create(value);
    }
  }

  auto media = sio::object_message::create();
  // A missing track is sent as the plain value false, while a present one is sent as an object, so
  // a reader of the message has to expect either type under "audio" and "video".
  if (media_stream->GetAudioTracks().empty()) {
    media->get_map()["audio"] = sio::bool_message::create(false);
    text << "audio:false/";
  } else {
    auto audio = sio::object_message::create();
    const bool screen = audio_kind == kSourceKindScreenCast;
    audio->get_map()["source"] = sio::string_message::create(screen ? "screen-cast" : "mic");
    text << (screen ? "audio:screen-cast/" : "audio:mic/");
    // Mixing is read only inside the branch with an audio track. Without the flag the "autoMix"
    // key is left out rather than set to an empty array.
    if (details.auto_mix) {
      auto mix = sio::array_message::create();
      mix->get_vector().push_back(sio::string_message::create("common"));
      audio->get_map()["autoMix"] = mix;
      text << "audio:autoMix-common/";
    }
    media->get_map()["audio"] = audio;
  }
  if (media_stream->GetVideoTracks().empty()) {
    media->get_map()["video"] = sio::bool_message::create(false);
    text << "video:false/";
  } else {
    auto video = sio::object_message::create();
    if (video_kind == kSourceKindScreenCast) {
      video->get_map()["source"] = sio::string_message::create("screen-cast");
      // Set for screen sharing only; a camera request has no "forwardOnly" key at all, not a false
      // one.
      video->get_map()["forwardOnly"] = sio::bool_message::create(true);
      text << "video:screen-cast/";
    } else {
      video->get_map()["source"] = sio::string_message::create("camera");
      text << "video:camera/";
    }
    const auto& parameters = details.parameters;
    // Parameters count only when there is a video track. The frame rate goes into the message but
    // not into the description text.
    if (parameters) {
      video->get_map()["parameters"] = Parameters(*parameters);
      text << "resolution:" << parameters->width << "*" << parameters->height << "/";
    }
    media->get_map()["video"] = video;
  }

  auto request = sio::object_message::create();
  request->get_map()["attributes"] = attributes;
  request->get_map()["media"] = media;
  *description = text.Release();
  return request;
}

void ConferencePeerConnectionChannel::Publish(std::shared_ptr<zuv::base::LocalStream> stream,
                                              SessionCallback on_success,
                                              FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto success = WrapCallback(std::move(on_success), "ConfPeerConnectionChannel::Publish->OnSuccess");
  auto failure = WrapCallback(std::move(on_failure), "ConfPeerConnectionChannel::Publish->OnFailure");
  // A null stream and a stream without a media stream both become address 0 here, so one check
  // refuses both. The conditional also keeps MediaStream() from being called on a null stream.
  if (!CheckNullPointer(reinterpret_cast<uintptr_t>(stream ? stream->MediaStream().get() : nullptr), failure)) {
    VELA_LOG_T(ERROR) << "Local stream cannot be nullptr.";
    return;
  }
  auto media_stream = stream->MediaStream();
  VELA_LOG_T(INFO) << "ConfPeerConnectionChannel::Publish streamId:" << media_stream->id()
                   << ", video type:" << stream->Source().second;
  published_stream_ = stream;
  stream_id_ = stream->Id();
  // The id has to be settled here, because the degradation preference and the statistics below are
  // both filed under stream_id_.
  if (stream_id_.empty()) stream_id_ = GeneratedStreamId(*mvx());
  if (IsMediaStreamEnded(media_stream.get())) {
    if (failure) failure(MakeException(3001, "Cannot publish ended stream."));
    return;
  }
  PeerConnectionChannel::SetDegradationPreference(stream->DegradationPreference(), stream_id_, true);
  // A request without callbacks is still tracked as pending.
  if (!success) success = [](const std::string&) {};
  publish_success_callback_ = std::move(success);
  failure_callback_ = failure;
  // Zero for both kinds keeps the offer from asking for incoming media, so a publication only
  // sends. This must be set before CreateOffer runs in the session id callback.
  offer_answer_options_.offer_to_receive_audio = 0;
  offer_answer_options_.offer_to_receive_video = 0;
  // Fills stream_description_, which OnChannelStart reads below, so the request is built before
  // the statistics start.
  auto request = BuildPublishRequest(*stream, &stream_description_);
  stats_module_ = "publish";
  if (statistics_) statistics_->OnChannelStart(stats_module_, stream_id_, "", "", "", stream_description_, true);
  SendPublishInitialization(request, stream, failure);

  // The refusals above return before this point, so only a request that was really sent gets a
  // time-out. A publish_timeout of 0 or -1 sets no limit.
  ArmRequestTimeout("Publish", configuration_.publish_timeout, "publish timeout");
}

void ConferencePeerConnectionChannel::SendPublishInitialization(sio::message::ptr message,
                                                                std::shared_ptr<zuv::base::LocalStream> stream,
                                                                FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The callbacks hold weak references, so a pending reply keeps neither the channel nor the
  // stream alive. If either is gone when the session id arrives, the reply is dropped.
  std::weak_ptr<zuv::base::LocalStream> weak_stream = stream;
  const std::string media_stream_id = stream->MediaStream()->id();
  signaling_channel_->SendInitializationMessage(
      message, media_stream_id, "",
      [weak = weak_this_, weak_stream](const std::string& session_id) {
        auto self = weak.lock();
        auto stream = weak_stream.lock();
        if (!self || !stream) return;
        self->SetSessionId(session_id);
        self->AddStream(stream->MediaStream());
        self->AddSenderObserver(weak, stream);
        // Checked after the session id is stored and the tracks are added, so a late acceptance
        // still leaves both in place but starts no offer.
        if (self->action_cancelled_) {
          RTC_LOG(LS_WARNING) << vela::base::AddressText(self.get()) << ": action cancel, session_id:" << session_id;
          return;
        }
        self->CreateOffer();
      },
      [weak = weak_this_](ExceptionPtr exception) {
        // A missing exception is reported as code 3001 with an empty message; otherwise the
        // server's own code and text pass through unchanged.
        const int32_t code = exception ? static_cast<int32_t>(exception->Type()) : 3001;
        const std::string text = exception ? exception->Message() : std::string();
        if (auto self = weak.lock()) self->ReportFailure(RTC_FROM_HERE, code, text);
      });
}

void ConferencePeerConnectionChannel::Unpublish(const std::string& session_id,
                                                SuccessCallback on_success,
                                                FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConfPeerConnectionChannel::Unpublish, session id:" + session_id, this);
  auto success = WrapCallback(std::move(on_success), "ConfPeerConnectionChannel::Unpublish->OnSuccess");
  auto failure = WrapCallback(std::move(on_failure), "ConfPeerConnectionChannel::Unpublish->OnFailure");
  // An empty id names no publication: the server never gave one.
  if (session_id != session_id_ || session_id.empty()) {
    VELA_LOG_T(ERROR) << "Publication ID mismatch:" << session_id;
    if (failure) failure(MakeException(3001, "Invalid stream to be unpublished."));
    return;
  }
  connected_ = false;
  if (published_stream_) {
    // Uses the module and stream id given to OnChannelStart in Publish, so that stop and start
    // name the same channel.
    if (statistics_) statistics_->OnChannelStop(stats_module_, stream_id_, "");
    RemoveSenderObserver(weak_this_, published_stream_);
  }
  if (signaling_channel_) signaling_channel_->SendStreamEvent("unpublish", session_id, success, failure);
  ClosePeerConnection();
}

}  // namespace zuv::conference
