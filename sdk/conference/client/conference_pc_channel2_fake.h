// Test double of the one-peer-connection channel: records every call into a
// CallLog ("up.BatchPublish [a,b] id:3", "down.InitPeerConnection 1", ...) and
// keeps every callback it was handed, so that a test answers, refuses or
// drops each one when it chooses (on the SDK thread, as the channel does);
// and the tracks of the test streams. Test-only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/media_stream_track.h"
#include "sdk/conference/client/conference_client_test_util.h"
#include "sdk/conference/client/conference_peer_connection_channel2.h"

namespace zuv::conference::test {

// Tracks of the test streams, without thread checks: the client may
// release a stream on any thread.
class FakeVideoTrack : public webrtc::MediaStreamTrack<webrtc::VideoTrackInterface> {
 public:
  explicit FakeVideoTrack(const std::string& id) : webrtc::MediaStreamTrack<webrtc::VideoTrackInterface>(id) {}
  std::string kind() const override { return kVideoKind; }
  webrtc::VideoTrackSourceInterface* GetSource() const override { return nullptr; }
};

class FakeAudioTrack : public webrtc::MediaStreamTrack<webrtc::AudioTrackInterface> {
 public:
  explicit FakeAudioTrack(const std::string& id) : webrtc::MediaStreamTrack<webrtc::AudioTrackInterface>(id) {}
  std::string kind() const override { return kAudioKind; }
  webrtc::AudioSourceInterface* GetSource() const override { return nullptr; }
  void AddSink(webrtc::AudioTrackSinkInterface*) override {}
  void RemoveSink(webrtc::AudioTrackSinkInterface*) override {}
};

class FakeOnePcChannel : public ConferencePeerConnectionChannel2Interface {
 public:
  FakeOnePcChannel(std::string name, PeerConnectionChannelConfiguration configuration, CallLog* log)
      : name(std::move(name)), configuration(std::move(configuration)), log_(log) {}
  // A channel slow to go runs `on_destroy` (which may sleep) on the
  // thread that releases it.
  ~FakeOnePcChannel() override {
    if (on_destroy) on_destroy();
  }

  // ---- Set-up ------------------------------------------------------------------------
  void AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver> observer) override {
    observers.push_back(observer);
    Add("AddObserver");
  }
  void SetCustomerInfo(const std::string& key, const std::string& value) override { customer_info[key] = value; }
  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>&) override {
    Add("SetEndToEndDelayStats");
  }
  void SetSupportExtLossRate(bool enabled) override { Add("SetSupportExtLossRate " + std::to_string(enabled)); }
  void SetAudioSfuEnabled(bool enabled) override { Add("SetAudioSfuEnabled " + std::to_string(enabled)); }
  void SetSimulcastEnabled(bool enabled) override { Add("SetSimulcastEnabled " + std::to_string(enabled)); }
  void SetCollateConfig(bool enabled, int32_t interval) override {
    Add("SetCollateConfig " + std::to_string(enabled) + " " + std::to_string(interval));
  }
  void SetSubSsrcPool(uint32_t base, uint32_t mask) override {
    Add("SetSubSsrcPool " + std::to_string(base) + " " + std::to_string(mask));
  }

  // ---- Connection ---------------------------------------------------------------------
  void InitPeerConnection(bool downlink, SuccessCallback on_success, FailureCallback on_failure) override {
    Add("InitPeerConnection " + std::to_string(downlink));
    last_negotiation = "InitPeerConnection";
    init_success = std::move(on_success);
    init_failure = std::move(on_failure);
  }
  bool IceRestart(bool need_reset_connection_id, SuccessCallback on_success, FailureCallback on_failure) override {
    Add("IceRestart " + std::to_string(need_reset_connection_id) + (refuse_restart ? " refused" : ""));
    if (refuse_restart) return false;
    last_negotiation = "IceRestart";
    init_success = std::move(on_success);
    init_failure = std::move(on_failure);
    return true;
  }
  std::string GetConnectionId() const override { return connection_id; }
  int32_t IceConnectionState() const override { return ice_state; }
  bool IsIceConnected() const override { return ice_connected; }
  bool HasMediaStreams() const override { return has_media; }

  // ---- Batches ------------------------------------------------------------------------
  void BatchPublish(std::vector<StreamPublishItem>& items) override {
    std::vector<std::string> ids;
    for (StreamPublishItem& item : items) {
      ids.push_back(item.stream ? item.stream->Id() : "<null>");
      degradation[ids.back()] = item.stream ? item.stream->DegradationPreference() : -1;
      publishes.push_back(std::move(item));
    }
    Add("BatchPublish " + List(ids) + " id:" + std::to_string(items.empty() ? 0 : items.front().request_id));
  }
  void BatchUnpublish(std::vector<StreamRemovalRequest>& requests) override {
    Removals("BatchUnpublish", requests, unpublishes);
  }
  void BatchPublishTrack(std::vector<TrackPublishItem>& items) override {
    std::vector<std::string> ids;
    for (TrackPublishItem& item : items) {
      ids.push_back(item.track_id);
      track_publishes.push_back(std::move(item));
    }
    Add("BatchPublishTrack " + List(ids) + " id:" + std::to_string(items.empty() ? 0 : items.front().request_id));
  }
  void BatchUnPublishTrack(std::vector<BatchUnpublishTrackRequest>& requests) override {
    std::vector<std::string> ids;
    for (BatchUnpublishTrackRequest& request : requests) {
      ids.push_back(request.track_id);
      track_unpublishes.push_back(std::move(request));
    }
    Add("BatchUnPublishTrack " + List(ids));
  }
  void BatchSubscribe(std::vector<SubscribeRequest>& requests) override {
    std::vector<std::string> ids;
    for (SubscribeRequest& request : requests) {
      ids.push_back(request.stream ? request.stream->Id() : "<null>");
      subscribes.push_back(std::move(request));
    }
    Add("BatchSubscribe " + List(ids) + " id:" + std::to_string(requests.empty() ? 0 : requests.front().request_id));
  }
  void BatchUnsubscribe(std::vector<StreamRemovalRequest>& requests) override {
    Removals("BatchUnsubscribe", requests, unsubscribes);
  }
  void RemoveLocalTracks(const std::vector<std::shared_ptr<zuv::base::LocalStream>>& streams) override {
    std::vector<std::string> ids;
    for (const auto& stream : streams) ids.push_back(stream ? stream->Id() : "<null>");
    Add("RemoveLocalTracks " + List(ids));
  }
  void RemoveLocalTracks(
      const std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>>& tracks) override {
    std::vector<std::string> ids;
    for (const auto& [stream, track] : tracks) ids.push_back(track);
    Add("RemoveLocalTracks " + List(ids));
  }
  void ResetSsrcGroups(const zuv::base::SsrcGroupMap& groups) override {
    Add("ResetSsrcGroups " + std::to_string(groups.size()));
  }

  // ---- Per-session operations ----------------------------------------------------------
  void RePublish(const std::string& stream_id, int32_t kind, SuccessCallback on_success, FailureCallback on_failure,
                 const SignalingRequestOptions&) override {
    Add("RePublish " + stream_id + " " + std::to_string(kind));
    control_success = std::move(on_success);
    control_failure = std::move(on_failure);
  }
  void SetAudioStreamRole(const std::string& stream_id, int32_t role, SuccessCallback on_success,
                          FailureCallback on_failure) override {
    Add("SetAudioStreamRole " + stream_id + " " + std::to_string(role));
    control_success = std::move(on_success);
    control_failure = std::move(on_failure);
  }
  void SetDegradationPreference(int32_t preference, const std::string& stream_id) override {
    Add("SetDegradationPreference " + std::to_string(preference) + " " + stream_id);
  }
  void OnVideoEncodeResolutionChange(const std::string& session_id, uint32_t width, uint32_t height) override {
    Add("OnVideoEncodeResolutionChange " + session_id + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::vector<std::string> GetSubscribedVideoSessionIds(const std::string& stream_id) override {
    auto it = video_session_ids.find(stream_id);
    return it == video_session_ids.end() ? std::vector<std::string>() : it->second;
  }
  void UpdateSubscriptionVideoOptions(const std::string& stream_id, const SubscriptionVideoUpdate& u) override {
    Add("UpdateSubscriptionVideoOptions " + stream_id + " " + std::to_string(u.width) + "x" +
        std::to_string(u.height));
  }

  // ---- Look-ups -------------------------------------------------------------------------
  std::vector<std::string> GetPublishedStreamIds() override { return published_ids; }
  std::vector<std::string> GetSubscribedStreamIds() override { return subscribed_ids; }
  std::vector<std::string> GetSubscribedOwnerIds() override { return owner_ids; }
  std::shared_ptr<zuv::base::LocalStream> GetPublishedStream(const std::string& session_id) override {
    auto it = published_streams.find(session_id);
    return it == published_streams.end() ? nullptr : it->second;
  }
  std::shared_ptr<zuv::base::LocalStream> GetPublishedScreenStream() override { return nullptr; }
  std::shared_ptr<RemoteStream> GetSubscribedScreenStream(const std::string&) override { return nullptr; }
  void GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>*) override { Add("GetBweIndex"); }

  // ---- Server messages about the connection and the remote streams ------------------------
  void OnReadyMessage() override { Add("OnReadyMessage"); }
  void OnSignalingMessage(sio::message::ptr message) override {
    const bool text = message && message->get_flag() == sio::message::flag_string;
    Add("OnSignalingMessage " + (text ? message->get_string() : std::string(message ? "<object>" : "<null>")));
  }
  void SendClosePeerConnection(SuccessCallback on_success, FailureCallback on_failure) override {
    Add("SendClosePeerConnection");
    if (connection_id.empty()) return;
    close_success = std::move(on_success);
    close_failure = std::move(on_failure);
  }
  std::string GetStreamIdBySessionId(const std::string& session_id) override {
    auto it = session_streams.find(session_id);
    return it == session_streams.end() ? std::string() : it->second;
  }
  std::string GetSubscribedStreamIdBySessionId(const std::string& session_id) override {
    return GetStreamIdBySessionId(session_id);
  }
  void OnStreamRemoved(const std::string& stream_id) override { Add("OnStreamRemoved " + stream_id); }
  uint32_t GetVideoSsrc(const std::string& stream_id) override {
    auto it = video_ssrcs.find(stream_id);
    return it == video_ssrcs.end() ? 0 : it->second;
  }
  void AddSSRCGroups(const zuv::base::SsrcGroupMap& groups) override { Add("AddSSRCGroups " + Groups(groups)); }
  void RemoveSSRCGroups(const zuv::base::SsrcGroupMap& groups) override {
    Add("RemoveSSRCGroups " + Groups(groups));
  }

  // ---- Stream settings --------------------------------------------------------------------
  void PauseAudio(const std::string& id, SuccessCallback s, FailureCallback f, const SignalingRequestOptions& o) override {
    Control("PauseAudio " + id, std::move(s), std::move(f), o);
  }
  void PauseVideo(const std::string& id, SuccessCallback s, FailureCallback f, const SignalingRequestOptions& o) override {
    Control("PauseVideo " + id, std::move(s), std::move(f), o);
  }
  void PlayAudio(const std::string& id, SuccessCallback s, FailureCallback f, const SignalingRequestOptions& o) override {
    Control("PlayAudio " + id, std::move(s), std::move(f), o);
  }
  void PlayVideo(const std::string& id, SuccessCallback s, FailureCallback f, const SignalingRequestOptions& o) override {
    Control("PlayVideo " + id, std::move(s), std::move(f), o);
  }
  void SetStreamPaused(bool pause, const std::string& id, SuccessCallback s, FailureCallback f,
                       const SignalingRequestOptions& o) override {
    Control("SetStreamPaused " + std::to_string(pause) + " " + id, std::move(s), std::move(f), o);
  }
  uint32_t GetAudioSsrc(const std::string& id) override {
    auto it = audio_ssrcs.find(id);
    return it == audio_ssrcs.end() ? 0 : it->second;
  }
  std::vector<std::string> GetTrackIds(const std::string& id, const std::string& kind) override {
    auto it = track_ids.find(id + "/" + kind);
    return it == track_ids.end() ? std::vector<std::string>() : it->second;
  }
  std::string SubscribedStreamIdOfItem(const std::string& track_id) override {
    auto it = track_owners.find(track_id);
    return it == track_owners.end() ? std::string() : it->second;
  }
  std::string GetFirstAudioSelectiveSubscribeStreamId() override { return selective_stream_id; }
  void SetSelectiveOutputVolume(uint32_t selector, double volume) override {
    Add("SetSelectiveOutputVolume " + std::to_string(selector) + " " + std::to_string(volume) +
        " worker:" + std::to_string(worker != nullptr && worker->IsCurrent()));
  }
  void SetVideoRuntimeMaxBitrate(const int32_t* max_kbps, int32_t count, const std::string& id) override {
    Add("SetVideoRuntimeMaxBitrate " + id + Numbers(max_kbps, count));
  }
  void RePublishBitrates(const std::string& id, const int32_t* bitrates, int32_t count) override {
    Add("RePublishBitrates " + id + Numbers(bitrates, count));
  }
  void SetVideoSuperResolutionConfig(const SuperResolutionSettings& settings, const std::string& id,
                                     const std::vector<std::string>& tracks) override {
    super_resolution.push_back(settings);
    Add("SetVideoSuperResolutionConfig " + id + " " + List(tracks));
  }
  void SetConfig(const std::string& key, bool enable) override { Add("SetConfig " + key + " " + std::to_string(enable)); }
  void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> media,
                               zuv::base::EncodedFrameObserver*) override {
    Add("SetEncodedFrameObserver " + (media ? media->id() : std::string()));
  }
  void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> media) override {
    Add("RequestKeyFrame " + (media ? media->id() : std::string()));
  }

  // Stream settings: audio SSRCs by stream id, track ids under "<stream
  // id>/<kind>", track owners, the selective stream, the options of each
  // stream control, the super-resolution states handed over and the media
  // worker thread.
  std::map<std::string, uint32_t> audio_ssrcs;
  std::map<std::string, std::vector<std::string>> track_ids;
  std::map<std::string, std::string> track_owners;
  std::string selective_stream_id;
  std::vector<SignalingRequestOptions> control_options;
  std::vector<SuperResolutionSettings> super_resolution;
  rtc::Thread* worker = nullptr;

  // ---- Scripting (SDK thread) -------------------------------------------------------------
  void Ready() { std::exchange(init_success, nullptr)(); }
  void FailInit(ExceptionPtr exception) { std::exchange(init_failure, nullptr)(std::move(exception)); }

  const std::string name;
  const PeerConnectionChannelConfiguration configuration;
  std::string connection_id = "conn";
  int32_t ice_state = 0;
  bool ice_connected = false;
  bool has_media = false;
  bool refuse_restart = false;
  std::string last_negotiation;
  std::map<std::string, std::string> customer_info;
  std::vector<std::weak_ptr<ConferencePeerConnectionChannelObserver>> observers;
  SuccessCallback init_success;
  FailureCallback init_failure;
  SuccessCallback control_success;
  FailureCallback control_failure;
  std::vector<StreamPublishItem> publishes;
  std::vector<StreamRemovalRequest> unpublishes;
  std::vector<TrackPublishItem> track_publishes;
  std::vector<BatchUnpublishTrackRequest> track_unpublishes;
  std::vector<SubscribeRequest> subscribes;
  std::vector<StreamRemovalRequest> unsubscribes;
  std::map<std::string, int32_t> degradation;
  std::map<std::string, std::vector<std::string>> video_session_ids;
  std::vector<std::string> published_ids;
  std::vector<std::string> subscribed_ids;
  std::vector<std::string> owner_ids;
  std::map<std::string, std::shared_ptr<zuv::base::LocalStream>> published_streams;
  SuccessCallback close_success;
  FailureCallback close_failure;
  // Session id -> stream id (failover summary items), stream id -> video SSRC.
  std::map<std::string, std::string> session_streams;
  std::map<std::string, uint32_t> video_ssrcs;
  std::function<void()> on_destroy;

 private:
  static std::string List(const std::vector<std::string>& ids) {
    std::string text = "[";
    for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + ids[i];
    return text + "]";
  }
  // "msid{ssrc:rtx,...}" per entry.
  static std::string Groups(const zuv::base::SsrcGroupMap& groups) {
    std::string text;
    for (const auto& [msid, map] : groups) {
      text += msid + "{";
      bool first = true;
      for (const auto& [ssrc, rtx] : map) {
        text += (first ? "" : ",") + std::to_string(ssrc) + ":" + std::to_string(rtx);
        first = false;
      }
      text += "}";
    }
    return text;
  }
  void Removals(const char* what, std::vector<StreamRemovalRequest>& requests, std::vector<StreamRemovalRequest>& into) {
    std::vector<std::string> ids;
    for (StreamRemovalRequest& request : requests) {
      ids.push_back(request.stream_id);
      into.push_back(std::move(request));
    }
    Add(std::string(what) + " " + List(ids) + " id:" + std::to_string(into.empty() ? 0 : into.back().request_id));
  }
  void Control(const std::string& entry, SuccessCallback s, FailureCallback f, const SignalingRequestOptions& o) {
    Add(entry);
    control_options.push_back(o);
    control_success = std::move(s);
    control_failure = std::move(f);
  }
  static std::string Numbers(const int32_t* values, int32_t count) {
    std::string text;
    for (int32_t i = 0; values && i < count; ++i) text += " " + std::to_string(values[i]);
    return text;
  }
  void Add(const std::string& entry) { log_->Add(name + "." + entry); }
  CallLog* log_;
};

}  // namespace zuv::conference::test
