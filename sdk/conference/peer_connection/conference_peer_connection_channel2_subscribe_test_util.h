// Test support of the one-connection channel's subscribe builders: a remote
// stream stand-in with exactly the records the builders read. Test-only.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_messages.h"

namespace zuv::conference::test {

// A remote stream with exactly the records the builders read.
struct RemoteSpec {
  std::string id = "remote";
  std::string msid = "remote-msid";
  // The two flags are independent of the groups and codecs below. A default spec announces both
  // audio and video while its ssrc groups and codec list are empty, so a test that needs ssrcs has
  // to fill them itself.
  bool has_audio = true;
  bool has_video = true;
  int32_t source_kind = 0;  // 0 camera, 1 screen share
  std::vector<zuv::base::StreamSsrcGroup> audio_groups;  // {ssrc, rtx, fec}
  std::vector<zuv::base::StreamSsrcGroup> video_groups;
  std::vector<VideoCodecEntry> video_codecs;  // offered, publishing codec first
};

// Getters answer from spec_ or with a constant, and the setters have empty bodies. After
// SetHasAudio(false), HasAudio() still returns what the spec said, so a test has to choose its
// values before construction.
class TestRemoteStream : public RemoteStream {
 public:
  explicit TestRemoteStream(RemoteSpec spec) : spec_(std::move(spec)) {}
  std::string Id() const override { return spec_.id; }
  // No WebRTC stream stands behind this object. Code that dereferences the result cannot be driven
  // with this class.
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  int64_t CreationVersion() const override { return 0; }
  std::string OwnerId() const override { return "owner"; }
  std::string UserId() const override { return {}; }
  void SetUserId(const std::string&) override {}
  zuv::base::StreamAttributes Attributes() const override { return {}; }
  void SetAttributes(const zuv::base::StreamAttributes&) override {}
  // Only a source_kind of 1 gives {1, 2}; other values give {1, 1}. SourceKind() passes the number
  // through unchanged, so a kind of 5 would read 5 there and {1, 1} here.
  zuv::base::StreamSourceInfo Source() const override { return {1, spec_.source_kind == 1 ? 2 : 1}; }
  int32_t SourceKind() const override { return spec_.source_kind; }
  // Track ids and labels derive from the stream id, for example "remote-a" and "remote-alabel".
  // Two specs left with the default id therefore share their track ids too.
  std::string AudioTrackId() const override { return spec_.id + "-a"; }
  std::string VideoTrackId() const override { return spec_.id + "-v"; }
  std::string AudioTrackLabel() const override { return spec_.id + "-alabel"; }
  std::string VideoTrackLabel() const override { return spec_.id + "-vlabel"; }
  std::string Msid() const override { return spec_.msid; }
  std::vector<zuv::base::StreamSsrcGroup> AudioSsrcGroups() const override { return spec_.audio_groups; }
  std::vector<zuv::base::StreamSsrcGroup> VideoSsrcGroups() const override { return spec_.video_groups; }
  void SetAudioSourceInfo(int32_t) override {}
  void SetVideoSourceInfo(int32_t) override {}
  void SetTrackStatus(int32_t, const std::string&) override {}
  std::string AudioStatus() const override { return {}; }
  std::string VideoStatus() const override { return {}; }
  void SetSsrcs(const std::vector<uint32_t>&, const std::vector<uint32_t>&) override {}
  // The flat ssrc lists stay empty even when the spec has groups, so ssrcs can only be read
  // through the group getters.
  std::vector<uint32_t> AudioSsrcs() const override { return {}; }
  std::vector<uint32_t> VideoSsrcs() const override { return {}; }
  SubscribableMediaOptions Capabilities() const override {
    SubscribableMediaOptions options;
    options.video_codecs = spec_.video_codecs;
    return options;
  }
  void SetCapabilities(const SubscribableMediaOptions&) override {}
  PublishedMediaSettings Settings() const override { return {}; }
  void SetSettings(const PublishedMediaSettings&) override {}
  bool HasAudio() const override { return spec_.has_audio; }
  bool HasVideo() const override { return spec_.has_video; }
  void SetHasAudio(bool) override {}
  void SetHasVideo(bool) override {}
  void TriggerOnStreamUpdated() override {}

 private:
  // Const, so a stream's answers cannot change during a test; another shape needs another object.
  const RemoteSpec spec_;
};

}  // namespace zuv::conference::test
