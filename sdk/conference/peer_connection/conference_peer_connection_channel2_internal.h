// What the parts of ConferencePeerConnectionChannel2 share inside the
// channel's own sources. Not for other modules.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/media_stream_interface.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/conference/client/conference_peer_connection_channel2.h"
#include "sdk/signal/conference_signaling_channel_interface.h"
#include "sio_client/sio_message.h"

namespace zuv::conference::onepc_internal {

// Video source kind of a screen-cast local stream.
inline constexpr int32_t kVideoSourceScreenCast = 2;
// Bitrate priority of a published screen-cast stream's video.
inline constexpr double kScreenBitratePriority = 3.0;

inline ExceptionPtr MakeError(int32_t code, const std::string& text) {
  return std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text);
}

// An ssrc as the statistics modules name it.
inline std::string SsrcText(uint32_t ssrc) { return std::to_string(ssrc); }

// A signalling array of `values`.
inline sio::message::ptr StringArray(const std::vector<std::string>& values) {
  auto array = sio::array_message::create();
  for (const std::string& value : values) array->get_vector().push_back(sio::string_message::create(value));
  return array;
}

// A stream's answer to a batch acknowledgement, held until every entry was
// read: a later refused track of the stream still fails it.
struct HeldStreamAnswer {
  TracksPublishedCallback on_success;
  FailureCallback on_failure;
  TrackSessionMap audio;
  TrackSessionMap video;
};

// True when one of `tracks` (a stream's audio or video tracks) is live.
template <typename Tracks>
bool AnyTrackLive(const Tracks& tracks) {
  return std::any_of(tracks.begin(), tracks.end(), [](const auto& track) {
    return track->state() == webrtc::MediaStreamTrackInterface::kLive;
  });
}

// Adds a running request's list to the ones the teardown answers, dropping
// those no closure holds any more.
template <typename List>
void KeepPendingList(std::vector<std::weak_ptr<List>>& lists, std::shared_ptr<List> list) {
  lists.erase(std::remove_if(lists.begin(), lists.end(), [](const auto& weak) { return weak.expired(); }),
              lists.end());
  lists.push_back(std::move(list));
}

}  // namespace zuv::conference::onepc_internal
