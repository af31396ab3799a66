// PeerConnectionChannel: frame taps (encoded frames, first-packet events,
// end-to-end delay), key-frame requests, RTP observers and the selective
// output volume of received audio.
#include <cmath>
#include <utility>
#include <vector>

#include "api/make_ref_counted.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/pc/sent_key_frame.h"
#include "media_engine/pc/track_batch_layer.h"
#include "media_engine/rtc_base/log.h"
#include "api/media_stream_interface.h"
#include "pc/channel_interface.h"
#include "pc/rtp_receiver.h"
#include "pc/rtp_transceiver.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/pc_channel/peer_connection_channel_taps.h"
#include "sdk/base/pc_channel/peer_connection_transceivers.h"
#include "sdk/base/delay/rtp_receiver_observer.h"
#include "sdk/base/delay/rtp_sender_observer.h"
#include "sdk/base/video_dump/video_dumper.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/video_render_stats_sink.h"

namespace zuv::base {

rtc::scoped_refptr<FrameTapTransformer> PeerConnectionChannel::SenderTap(
    const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender) {
  auto& tap = sender_taps_[sender->id()];
  if (!tap) {
    tap = rtc::make_ref_counted<FrameTapTransformer>(sender->media_type());
    sender->SetEncoderToPacketizerFrameTransformer(tap);
  }
  return tap;
}

rtc::scoped_refptr<FrameTapTransformer> PeerConnectionChannel::ReceiverTap(
    const rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver) {
  auto& tap = receiver_taps_[receiver->id()];
  if (!tap) {
    tap = rtc::make_ref_counted<FrameTapTransformer>(receiver->media_type());
    receiver->SetDepacketizerToDecoderFrameTransformer(tap);
  }
  return tap;
}

void PeerConnectionChannel::ClearTaps() {
  while (!dump_sinks_.empty()) RemoveDumpSink(dump_sinks_.begin()->first);
  while (!render_stats_sinks_.empty()) RemoveRenderStatsSink(render_stats_sinks_.begin()->first);
  for (auto& [id, tap] : sender_taps_) tap->ClearReaders();
  for (auto& [id, tap] : receiver_taps_) tap->ClearReaders();
  sender_taps_.clear();
  receiver_taps_.clear();
  bitrate_applied_.clear();
  failover_drift_.clear();
}

// ---- Video dump points ---------------------------------------------------------

namespace {

// The video track of `receiver`; null when it has none.
rtc::scoped_refptr<webrtc::VideoTrackInterface> VideoTrackOf(webrtc::RtpReceiverInterface& receiver) {
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver.track();
  if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return nullptr;
  return rtc::scoped_refptr<webrtc::VideoTrackInterface>(static_cast<webrtc::VideoTrackInterface*>(track.get()));
}

}  // namespace

void PeerConnectionChannel::OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                                       const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>&) {
  if (!receiver || receiver->media_type() != cricket::MEDIA_TYPE_VIDEO) return;
  // The render sinks name the receiver's frames by its stream's SSRC: the
  // signalled one, then the one its pre-decode reader stores (a decoded
  // frame's packet list is not theirs to read).
  vela::media::VideoRenderStatsSink::StreamSsrc stream_ssrc;
  if (rtc::scoped_refptr<webrtc::VideoTrackInterface> video = VideoTrackOf(*receiver); video) {
    auto it = render_stats_sinks_.find(receiver->id());
    if (it == render_stats_sinks_.end()) {
      const webrtc::RtpParameters parameters = receiver->GetParameters();
      const uint32_t signalled =
          !parameters.encodings.empty() && parameters.encodings[0].ssrc ? *parameters.encodings[0].ssrc : 0;
      // Into the router of this channel's factory, which its feed routes.
      auto sink = factory_ && factory_->receive_stats_routes()
                      ? std::make_shared<vela::media::VideoRenderStatsSink>(
                            signalled, &factory_->receive_stats_routes()->video)
                      : std::make_shared<vela::media::VideoRenderStatsSink>(signalled);
      video->AddOrUpdateSink(sink.get(), rtc::VideoSinkWants());
      it = render_stats_sinks_.emplace(receiver->id(), std::make_pair(std::move(video), std::move(sink))).first;
    }
    stream_ssrc = it->second.second->stream_ssrc();
  }
  if (!vela::media::VideoDumper::HookSwitchOn()) return;
  // The transformer stays once installed (a hop per frame), so only with
  // the switch on.
  // The receiver's own parameters list no codecs yet when it is announced;
  // the remote description it came from does.
  const webrtc::SessionDescriptionInterface* remote = peer_connection_ ? peer_connection_->remote_description() : nullptr;
  // The decoded sink names its frames by the same cell, which the reader
  // stores into.
  std::shared_ptr<vela::media::RemoteDecodedDumpSink> sink;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video;
  if (auto it = dump_sinks_.find(receiver->id()); it != dump_sinks_.end()) {
    video = it->second.first;
    sink = it->second.second;
  } else if ((video = VideoTrackOf(*receiver))) {
    sink = std::make_shared<vela::media::RemoteDecodedDumpSink>(nullptr, stream_ssrc);
    video->AddOrUpdateSink(sink.get(), rtc::VideoSinkWants());
    dump_sinks_[receiver->id()] = {video, sink};
  }
  // The key frame request goes through the remote track's source, which
  // hands it to the receive stream on the worker thread.
  std::function<void()> request_key_frame;
  if (video) {
    if (rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source(video->GetSource()); source)
      request_key_frame = [source] { source->GenerateKeyFrame(); };
  }
  ReceiverTap(receiver)->SetReader(FrameReaderSlot::kVideoDump,
                                   std::make_shared<VideoDumpReceiveReader>(
                                       remote ? VideoDumpReceiveReader::CodecsOf(*remote->description())
                                              : std::map<uint8_t, webrtc::VideoCodecType>(),
                                       sink ? sink->stream_ssrc() : nullptr, std::move(request_key_frame)));
}

void PeerConnectionChannel::OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  if (!receiver) return;
  RemoveDumpSink(receiver->id());
  RemoveRenderStatsSink(receiver->id());
  auto tap = receiver_taps_.find(receiver->id());
  if (tap != receiver_taps_.end()) tap->second->SetReader(FrameReaderSlot::kVideoDump, nullptr);
}

void PeerConnectionChannel::RemoveDumpSink(const std::string& receiver_id) {
  auto it = dump_sinks_.find(receiver_id);
  if (it == dump_sinks_.end()) return;
  // The track's broadcaster calls no sink once the removal returns.
  it->second.first->RemoveSink(it->second.second.get());
  dump_sinks_.erase(it);
}

void PeerConnectionChannel::RemoveRenderStatsSink(const std::string& receiver_id) {
  auto it = render_stats_sinks_.find(receiver_id);
  if (it == render_stats_sinks_.end()) return;
  it->second.first->RemoveSink(it->second.second.get());
  render_stats_sinks_.erase(it);
}

// ---- Encoded frames and key frames --------------------------------------------

int32_t PeerConnectionChannel::SetSenderReaders(
    rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
    FrameReaderSlot slot,
    const std::function<std::shared_ptr<FrameReader>(const webrtc::RtpSenderInterface&)>& make) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "SetEncodedFrameObserver abort, peerconnection is null";
    return -1;
  }
  if (!stream) return -1;
  return factory_->signaling_thread()->Invoke<int32_t>(RTC_FROM_HERE_WITH_FUNCTION("SetEncodedFrameObserver"), [&] {
    int32_t result = -1;
    const auto senders = peer_connection_->GetSenders();
    for (const auto& track : stream->GetVideoTracks()) {
      for (const auto& sender : senders) {
        auto sender_track = sender->track();
        if (!sender_track || sender_track->id() != track->id()) continue;
        SenderTap(sender)->SetReader(slot, make(*sender));
        result = 0;
      }
    }
    return result;
  });
}

int32_t PeerConnectionChannel::SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
                                                       std::shared_ptr<EncodedFrameObserver> observer) {
  // An observer of null removes the sender's adapter.
  return SetSenderReaders(stream, FrameReaderSlot::kEncodedFrames,
                          [&](const webrtc::RtpSenderInterface& sender) -> std::shared_ptr<FrameReader> {
                            const uint32_t ssrc = sender.ssrc();
                            VELA_LOG(INFO) << "SetEncodedFrameObserver, ssrc:" << ssrc;
                            if (!observer) return nullptr;
                            return std::make_shared<EncodedFrameObserverAdapter>(ssrc, observer);
                          });
}

int32_t PeerConnectionChannel::SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
                                                       std::weak_ptr<EncodedImageObserver> observer) {
  const bool remove = observer.expired();
  return SetSenderReaders(stream, FrameReaderSlot::kEncodedImages,
                          [&](const webrtc::RtpSenderInterface& sender) -> std::shared_ptr<FrameReader> {
                            VELA_LOG(INFO) << "SetEncodedFrameObserver (encoded images), sender:" << sender.id();
                            if (remove) return nullptr;
                            return std::make_shared<EncodedImageRelayReader>(
                                std::make_unique<EncodedImageRelay>(observer));
                          });
}

void PeerConnectionChannel::RefreshEncodedFrameAdapters() {
  if (!peer_connection_) return;
  for (const auto& sender : peer_connection_->GetSenders()) {
    auto tap = sender_taps_.find(sender->id());
    if (tap == sender_taps_.end()) continue;
    auto adapter = std::static_pointer_cast<EncodedFrameObserverAdapter>(
        tap->second->reader(FrameReaderSlot::kEncodedFrames));
    const uint32_t ssrc = sender->ssrc();
    if (!adapter || adapter->ssrc() != 0 || ssrc == 0) continue;
    tap->second->SetReader(FrameReaderSlot::kEncodedFrames,
                           std::make_shared<EncodedFrameObserverAdapter>(ssrc, adapter->observer()));
  }
}

void PeerConnectionChannel::RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "RequestKeyFrame abort, peerconnection is null";
    return;
  }
  if (!stream) return;
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("RequestKeyFrame"), [&] {
    const auto senders = peer_connection_->GetSenders();
    for (const auto& track : stream->GetVideoTracks()) {
      for (const auto& sender : senders) {
        auto sender_track = sender->track();
        if (!sender_track || sender_track->id() != track->id()) continue;
        const uint32_t ssrc = sender->ssrc();
        // This connection's own send stream: another engine's call may send
        // the same SSRC.
        const bool sent = ssrc != 0 && vela::media::RequestSentKeyFrame(peer_connection_.get(), ssrc) ==
                                           vela::media::KeyFrameRequest::kSent;
        VELA_LOG(INFO) << "RequestKeyFrame, ssrc:" << ssrc << (sent ? "" : " (no send stream)");
        return;
      }
    }
  });
}

// ---- RTP observers ------------------------------------------------------------

void PeerConnectionChannel::ChangeRtpObservers(
    const char* where,
    const std::weak_ptr<RtpObserverListener>& listener,
    const std::shared_ptr<Stream>& stream,
    const std::function<void(const std::string& id, const std::string& media_id)>& change) {
  if (!config()->GetArcRTCVideoConfig().enableFirstPacketObserver || !factory_ || !peer_connection_) return;
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION(where), [&] {
    if (listener.expired() || !stream || !stream->MediaStream()) return;
    change(stream->Id(), stream->MediaStream()->id());
  });
}

void PeerConnectionChannel::AddSenderObserver(std::weak_ptr<RtpObserverListener> listener,
                                              std::shared_ptr<LocalStream> stream) {
  ChangeRtpObservers("AddSenderObserver", listener, stream, [&](const std::string& id, const std::string& media_id) {
    if (sender_observers_.count(id)) return;
    std::vector<std::shared_ptr<RtpSenderObserver>> observers;
    for (const auto& sender : GetSenders(media_id)) {
      auto observer = RtpSenderObserver::Create(listener, stream);
      SenderTap(sender)->SetReader(FrameReaderSlot::kFirstFrame,
                                   std::make_shared<FirstPacketSentReader>(sender->media_type(), observer));
      observers.push_back(std::move(observer));
    }
    sender_observers_[id] = std::move(observers);
  });
}

void PeerConnectionChannel::RemoveSenderObserver(std::weak_ptr<RtpObserverListener> listener,
                                                 std::shared_ptr<LocalStream> stream) {
  ChangeRtpObservers("RemoveSenderObserver", listener, stream, [&](const std::string& id, const std::string& media_id) {
    auto it = sender_observers_.find(id);
    if (it == sender_observers_.end()) return;
    for (const auto& sender : GetSenders(media_id)) {
      auto tap = sender_taps_.find(sender->id());
      if (tap != sender_taps_.end()) tap->second->SetReader(FrameReaderSlot::kFirstFrame, nullptr);
    }
    sender_observers_.erase(it);
  });
}

void PeerConnectionChannel::AddReceiverObserver(std::weak_ptr<RtpObserverListener> listener,
                                                std::shared_ptr<Stream> stream) {
  ChangeRtpObservers("AddReceiverObserver", listener, stream, [&](const std::string& id, const std::string& media_id) {
    if (receiver_observers_.count(id)) return;
    std::vector<std::shared_ptr<RtpReceiverObserver>> observers;
    for (const auto& receiver : GetReceivers(media_id)) {
      auto observer = RtpReceiverObserver::Create(listener, stream);
      receiver->SetObserver(observer.get());
      if (receiver->media_type() == cricket::MEDIA_TYPE_VIDEO) {
        ReceiverTap(receiver)->SetReader(FrameReaderSlot::kFirstFrame,
                                         std::make_shared<FirstVideoFrameReader>(observer));
      }
      observers.push_back(std::move(observer));
    }
    receiver_observers_[id] = std::move(observers);
  });
}

void PeerConnectionChannel::RemoveReceiverObserver(std::weak_ptr<RtpObserverListener> listener,
                                                   std::shared_ptr<Stream> stream) {
  ChangeRtpObservers("RemoveReceiverObserver", listener, stream, [&](const std::string& id, const std::string& media_id) {
    auto it = receiver_observers_.find(id);
    if (it == receiver_observers_.end()) return;
    for (const auto& receiver : GetReceivers(media_id)) {
      receiver->SetObserver(nullptr);
      auto tap = receiver_taps_.find(receiver->id());
      if (tap != receiver_taps_.end()) tap->second->SetReader(FrameReaderSlot::kFirstFrame, nullptr);
    }
    receiver_observers_.erase(it);
  });
}

// ---- End-to-end delay -----------------------------------------------------------

void PeerConnectionChannel::AttachEndToEndDelay(std::shared_ptr<EndToEndDelayStats> stats) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!peer_connection_ || !factory_) {
    VELA_LOG(WARNING) << "AttachEndToEndDelay abort, peerconnection is null";
    return;
  }
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("AttachEndToEndDelay"), [&] {
    // Readers made for other statistics go.
    if (delay_stats_ != stats) {
      for (auto& [id, tap] : sender_taps_) tap->SetReader(FrameReaderSlot::kDelay, nullptr);
      for (auto& [id, tap] : receiver_taps_) tap->SetReader(FrameReaderSlot::kDelay, nullptr);
    }
    delay_stats_ = std::move(stats);
    InstallDelayReaders();
  });
}

void PeerConnectionChannel::DetachEndToEndDelay() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!factory_) return;
  factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("DetachEndToEndDelay"), [&] {
    for (auto& [id, tap] : sender_taps_) tap->SetReader(FrameReaderSlot::kDelay, nullptr);
    for (auto& [id, tap] : receiver_taps_) tap->SetReader(FrameReaderSlot::kDelay, nullptr);
    delay_stats_ = nullptr;
  });
}

void PeerConnectionChannel::InstallDelayReaders() {
  if (!delay_stats_ || !peer_connection_) return;
  for (const auto& sender : peer_connection_->GetSenders()) {
    if (!sender->track()) continue;
    auto tap = SenderTap(sender);
    if (!tap->reader(FrameReaderSlot::kDelay)) {
      tap->SetReader(FrameReaderSlot::kDelay,
                     std::make_shared<DelaySendReader>(std::make_shared<EndToEndDelaySendTap>(delay_stats_)));
    }
  }
  for (const auto& receiver : peer_connection_->GetReceivers()) {
    auto tap = ReceiverTap(receiver);
    if (!tap->reader(FrameReaderSlot::kDelay)) {
      tap->SetReader(FrameReaderSlot::kDelay,
                     std::make_shared<DelayReceiveReader>(std::weak_ptr<EndToEndDelayObserver>(delay_stats_)));
    }
  }
}

// ---- Selective output volume -------------------------------------------------------

namespace pc_channel_detail {

// Signalling thread: the volume of received audio stream `ssrc`. A stream a
// receiver plays gets it through its track's source, so that the receiver
// keeps it: the receiver sets its own kept volume again whenever its track
// is enabled (one set on the voice channel beside it came undone by a
// disable and enable) and holds it back while the track is disabled. SSRC 0
// is every selective stream: those arrive unsignalled, so it is the volume of
// each unsignalled receiver or, in a channel without one, the channel's
// default volume, which the engine applies to its unsignalled streams now and
// to those it creates later. A stream no receiver plays is set on the channel.
void ApplyOutputVolume(webrtc::PeerConnectionInterface& pc, rtc::MessageThread* worker, uint32_t ssrc, double volume) {
  bool set = false;
  // The engine's own list: Plan B connections list no transceivers.
  for (const auto& proxy : InternalTransceivers(pc)) {
    if (proxy->media_type() != cricket::MEDIA_TYPE_AUDIO) continue;
    cricket::ChannelInterface* channel = proxy->internal()->channel();
    if (!channel) continue;
    const auto receivers = proxy->internal()->receivers();
    // A receiver's ssrc belongs to the worker thread; 0 while unsignalled.
    const std::vector<uint32_t> ssrcs =
        worker->Invoke<std::vector<uint32_t>>(RTC_FROM_HERE_WITH_FUNCTION("SetSelectiveOutputVolume"), [&] {
          std::vector<uint32_t> out;
          for (const auto& receiver : receivers) out.push_back(receiver->internal()->ssrc());
          return out;
        });
    bool in_channel = false;
    for (size_t i = 0; i < receivers.size(); ++i) {
      if (ssrcs[i] != ssrc) continue;
      rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receivers[i]->track();
      if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) continue;
      webrtc::AudioSourceInterface* source = static_cast<webrtc::AudioTrackInterface*>(track.get())->GetSource();
      if (!source) continue;
      source->SetVolume(volume);
      in_channel = true;
    }
    if (!in_channel) {
      in_channel = worker->Invoke<bool>(RTC_FROM_HERE_WITH_FUNCTION("SetSelectiveOutputVolume"), [&] {
        cricket::VoiceMediaChannel* voice = channel->voice_media_channel();
        return ssrc == 0 ? voice->SetDefaultOutputVolume(volume) : voice->SetOutputVolume(ssrc, volume);
      });
    }
    set = in_channel || set;
    if (set && ssrc != 0) return;
  }
  if (!set) VELA_LOG(WARNING) << "SetSelectiveOutputVolume, no received audio stream " << ssrc;
}

}  // namespace pc_channel_detail

void PeerConnectionChannel::SetSelectiveOutputVolume(uint32_t ssrc, double volume) {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = peer_connection_;
  if (!pc || !factory_) {
    VELA_LOG(WARNING) << "SetSelectiveOutputVolume abort, peerconnection is null";
    return;
  }
  // The engine stops the process on a volume outside 0..10.
  if (!std::isfinite(volume) || volume < 0 || volume > vela::media::TrackBatchLayer::kMaxOutputVolume) {
    VELA_LOG(WARNING) << "SetSelectiveOutputVolume refused, ssrc:" << ssrc << ", volume:" << volume;
    return;
  }
  VELA_LOG(INFO) << "SetSelectiveOutputVolume, ssrc:" << ssrc << ", volume:" << volume;
  // Plan B: selector 0 is every announced audio group's receive stream
  // (signalled, so the default volume of unsignalled streams misses them).
  if (std::shared_ptr<vela::media::TrackBatchLayer> layer = track_layer_; ssrc == 0 && layer) {
    {
      std::lock_guard<std::mutex> lock(switches_mutex_);
      audio_group_volume_ = volume;
    }
    layer->SetAudioGroupVolume(volume);
    return;
  }
  if (!factory_->worker_thread()->IsCurrent()) {
    factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("SetSelectiveOutputVolume"), [&] {
      pc_channel_detail::ApplyOutputVolume(*pc, factory_->worker_thread(), ssrc, volume);
    });
    return;
  }
  // The worker thread must not wait for the signalling thread, which waits
  // for it: the change is posted. The task keeps the channel (and so its
  // factory's threads) alive while it runs.
  factory_->signaling_thread()->PostTask([weak = weak_from_this(), pc = std::move(pc), ssrc, volume] {
    auto self = weak.lock();
    if (!self || !self->factory_) return;
    pc_channel_detail::ApplyOutputVolume(*pc, self->factory_->worker_thread(), ssrc, volume);
  });
}

}  // namespace zuv::base
