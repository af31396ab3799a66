// The pure rules the one-connection conference client applies when the
// server removes or updates a remote stream: reading a stream-update event
// into the action it asks for, the voice-activity ("vad_logic") reports, the
// active-input list of a mixed stream, the highest-resolution level, the
// owner tables, and the per-stream registry of audio-SFU SSRC entries, which
// remembers what each stream registered so that its removal undoes exactly
// that. The client looks up its streams and calls the channel, statistics
// and observers with what these rules answer.
//
// Threads: the functions may be called on any thread; StreamSsrcRegistry is
// not thread-safe and belongs to one thread (the SDK thread "zuv-sdk-main").
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sdk/base/streams/stream.h"
#include "sio_client/sio_message.h"

namespace zuv::conference {

// What a stream-update event asks for.
enum class StreamUpdateAction {
  kNone,          // nothing to do (an unknown field, or a warning was logged)
  kVideoLayout,   // mixed: the layout changed
  kActiveInput,   // mixed: the active audio inputs changed
  kStatus,        // forwarded: a track became active or inactive
  kReplace,       // forwarded: "value" is a complete stream record
  kMirror,        // forwarded (not screen-cast): the mirror property
  kHighestLevel,  // forwarded (not screen-cast): the highest resolution level
};

struct StreamUpdate {
  StreamUpdateAction action = StreamUpdateAction::kNone;
  std::string field;
  // kStatus: track kind 1 audio / 2 video, the status text, muted when
  // "inactive"; vad_logic when the voice-activity reports follow this status
  // (video status only).
  int32_t track_kind = 0;
  std::string status;
  bool muted = false;
  bool vad_logic = false;
  // kReplace: the record.
  sio::message::ptr record;
  // kMirror: the "mirror" boolean, when the value has one.
  std::optional<bool> mirror;
  // kHighestLevel: the mapped level (0..6).
  int32_t level = 0;
  // kActiveInput: the active input (possibly empty) and the list for the
  // mixed stream: the active input first, then each non-empty text of
  // "extra_value".
  std::string active_input;
  std::vector<std::string> active_inputs;
};

// Reads the update event `update` of a stream of kind `stream_kind` (1
// forwarded, 2 screen-cast, 3 mixed; nullopt when the client does not know
// the stream). Logs the warnings of a bad event and answers kNone for it.
StreamUpdate ReadStreamUpdate(std::optional<int32_t> stream_kind, const sio::message::ptr& update);

// One voice-activity report: the video SSRC (decimal text) of a subscribed
// "vad_logic" stream, track kind 2, muted.
struct VadLogicReport {
  std::string ssrc;
  int32_t track_kind = 2;
  bool muted = false;
  bool operator==(const VadLogicReport&) const = default;
};

// The reports for every subscribed stream id containing "vad_logic", in list
// order; logs `log_text` for each, followed by the muted flag (0/1) when
// `log_flag`. `video_ssrc_of` answers 0 for a stream without video.
std::vector<VadLogicReport> VadLogicReports(const std::vector<std::string>& subscribed_stream_ids,
                                            const std::function<uint32_t(const std::string&)>& video_ssrc_of,
                                            bool muted,
                                            std::string_view log_text,
                                            bool log_flag);

// A new capabilities record: `current` with its highest resolution level
// replaced. The stream takes it whole (SetCapabilities), so a reader of the
// previous record never sees it change.
zuv::base::SubscribableMediaOptions CapabilitiesWithLevel(const zuv::base::SubscribableMediaOptions& current,
                                                           int32_t level);

// Takes `stream_id` of `owner` out of the owner tables: the owner's
// latest-stream entry goes only when it names this stream; the owner's
// stream set loses the id and goes when it becomes empty.
void RemoveFromOwnerTables(std::unordered_map<std::string, std::string>& owner_last_stream,
                           std::unordered_map<std::string, std::set<std::string>>& owner_streams,
                           const std::string& owner,
                           const std::string& stream_id);

// The audio-SFU entries of the remote streams, under the id of the stream
// that registered them: the selective SSRC (the client's SSRC-to-stream
// table) and the SSRC groups (media SSRC to retransmission SSRC) registered
// under an msid with the downlink. An entry another stream has since taken
// over stays with that stream.
class StreamSsrcRegistry {
 public:
  using GroupMap = std::map<uint32_t, uint32_t>;
  struct Groups {
    std::string msid;
    GroupMap groups;
    bool operator==(const Groups&) const = default;
  };
  // What the caller must undo in its own tables and with the channel.
  struct Released {
    std::optional<uint32_t> selective_ssrc;
    std::optional<Groups> groups;
    bool operator==(const Released&) const = default;
  };

  // The stream answers to `ssrc` (not 0). Answers the stream's previous
  // selective SSRC when it was another one and still the stream's.
  std::optional<uint32_t> RegisterSelective(const std::string& stream_id, uint32_t ssrc);
  // The stream's groups (not empty), registered under `msid`. Answers the
  // stream's previous registration when it was under another msid and
  // still the stream's.
  std::optional<Groups> RegisterGroups(const std::string& stream_id, const std::string& msid, GroupMap groups);
  // Forgets the stream; answers what it had registered and still held.
  Released Remove(const std::string& stream_id);

  // Stream of a selective SSRC, or empty.
  std::string SelectiveStream(uint32_t ssrc) const;
  // Groups by msid, as registered with the downlink.
  const std::map<std::string, GroupMap>& groups_by_msid() const { return groups_by_msid_; }
  size_t stream_count() const { return by_stream_.size(); }

 private:
  struct Entry {
    std::optional<uint32_t> selective_ssrc;
    std::optional<std::string> msid;
  };
  std::map<std::string, Entry> by_stream_;
  std::map<uint32_t, std::string> selective_owner_;
  std::map<std::string, GroupMap> groups_by_msid_;
  std::map<std::string, std::string> msid_owner_;
};

}  // namespace zuv::conference
