// Acknowledgement decoders of the one-connection conference channel
// (ConferencePeerConnectionChannel2). Every batch request ("batch-publish",
// "batch-unpublish", "batch-subscribe", "batch-unsubscribe", and their track
// forms) is answered by one message tree of the same envelope:
//   {"globalStatus": <string>, "detailStatus": [{"id", "msg", "code",
//    "origin": {"type", "id"}}, ...]}
// This file holds the readers of that envelope, the per-item verdict and the
// look-ups that match an entry to the request item it answers. The channel
// keeps the bookkeeping and calls the callbacks.
//
// Threads: pure functions over the values they are given; the channel calls
// them on the SDK thread "zuv-sdk-main", tests and benchmarks on any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/conference/client/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"
#include "sio_client/sio_message.h"

namespace zuv::conference {

// Error types of the acknowledgement paths.
inline constexpr int32_t kAckItemFailed = 3001;     // a refused or unanswered item
inline constexpr int32_t kAckMalformed = 3003;      // the envelope is not as above
inline constexpr int32_t kAckTimedOut = 4001;       // the request's time-out
inline constexpr int32_t kAckCancelled = 5008;      // withdrawn or replaced before its answer
inline constexpr char kNoPublishAckText[] = "No publish ack received.";
inline constexpr char kCancelledText[] = "Operation Cancelled.";

// At most this many "detailStatus" entries are read; the rest are ignored
// (with one warning). A batch holds at most kMaxStreamsPerChannelCall items
// of a few tracks each, so a longer list is not the server's answer.
inline constexpr size_t kMaxDetailStatusEntries = 4096;

// One decoded "detailStatus" entry.
struct DetailStatus {
  // The wire's 64-bit "code": the verdict reads all of it, so 4294967296
  // (0 in its low 32 bits) is still a failure.
  int64_t code = 0;
  std::string id;
  std::string origin_id;    // publish and subscribe acknowledgements only
  std::string origin_type;  // same
  std::string msg;
  bool operator==(const DetailStatus&) const = default;
};

// The string member `key` of the object `message` into `out`; false (and
// `out` unchanged) when absent or not a string. `message` must be an object.
bool GetStringField(const sio::message::ptr& message, const char* key, std::string& out);

// Appends the well-formed entries of a "detailStatus" array (an object with
// string "id" and "msg" and an integer "code"; others are skipped silently).
// `with_origin`: an entry must also hold "origin" with string "type" and
// "id", which fill origin_type / origin_id. Reads at most
// kMaxDetailStatusEntries elements; `owner` prefixes the warning about the
// rest.
void DecodeDetailStatus(const sio::message::ptr& array,
                        std::vector<DetailStatus>& list,
                        bool with_origin = false,
                        const void* owner = nullptr);

// The five decoders; each has its own texts for envelope faults.
enum class BatchAckKind {
  kUnpublishStreams,  // OnBatchUnpublishAck
  kUnpublishTracks,   // OnBatchUnPublishTrackAck
  kUnsubscribe,       // DecodeUnsubMessageTrack
  kPublish,           // DecodeBatchPublishAckMessage (streams and tracks)
  kSubscribe,         // DecodeBatchSubscribeAckMessage
};

// A decoded acknowledgement. `ok` false: the envelope check that failed
// logged its warning, and `error_type` (kAckMalformed) / `error_text` are
// what the request fails with; no entry is read then.
struct BatchAck {
  bool ok = false;
  int32_t error_type = 0;
  std::string error_text;
  // Array order. The publish decoder splits by "origin"."type": exactly
  // "audio" goes to `audio`, any other type to `video`; the other decoders
  // put everything in `entries`. The subscribe decoder keeps the origin.
  std::vector<DetailStatus> entries;
  std::vector<DetailStatus> audio;
  std::vector<DetailStatus> video;
};

// Envelope checks in order (object; string "globalStatus"; array
// "detailStatus"), then the entries. `owner` prefixes the warnings.
BatchAck DecodeBatchAck(BatchAckKind kind, const sio::message::ptr& ack, const void* owner = nullptr);

// The verdict on one entry: code 0, or msg exactly "ok".
bool IsDetailStatusSuccess(const DetailStatus& status);

// ---- Matching entries to request items --------------------------------------------------

// Stream publish: which item of a request holds each audio and each video
// track. The items' track lists are read once, when it is made: on the
// engine's stream proxy every read is a blocking call onto the signalling
// thread, and an acknowledgement of n tracks matched item by item cost n²/2
// of them. The first item holding a track id of the kind wins; answered
// items count too. Valid while the items and their streams' tracks stay.
class StreamItemTracks {
 public:
  explicit StreamItemTracks(const std::vector<StreamPublishItem>& items);
  std::optional<size_t> Find(bool audio, const std::string& track_id) const;

 private:
  std::map<std::string, size_t> audio_;
  std::map<std::string, size_t> video_;
};

// Track publish: the first item with a stream, of `kind` (1 audio, 2 video)
// and the track id `track_id`.
std::optional<size_t> FindTrackItem(const std::vector<TrackPublishItem>& items,
                                    int32_t kind,
                                    const std::string& track_id);

// The PublishedTrack of `record` with that track id and request id, or null.
PublishedTrack* FindPublishedTrack(TrackPublicationRecord& record,
                                   const std::string& track_id,
                                   uint32_t request_id);

// Key of the success group a track answer joins: the stream id when the item
// groups by stream, else the track id.
std::string TrackSuccessGroupKey(const TrackPublishItem& item, const std::string& track_id);

}  // namespace zuv::conference
