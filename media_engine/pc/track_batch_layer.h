// TrackBatchLayer: batched track adds and removals on a Plan B peer
// connection whose far side answered once. One audio and one video
// m-section carry many tracks, each with ssrcs and ssrc groups ("FID",
// "FEC-FR", "SIM") chosen by the caller, which the far side learns from
// messages of its own, not from descriptions. So every change is a local
// renegotiation: a fresh offer, edited to carry our stream parameters,
// applied as local description, then the stored answer (with our receive
// parameters added) applied as remote description.
//
// - Send entries: AddTrack(track, {stream id}); in the offer our
//   cricket::StreamParams take the place of the engine's for that track id
//   (the engine's cname kept).
// - Receive entries: added to the stored answer's m-section of their kind
//   (msid by ssrc attribute), so that each becomes its own receive stream
//   and its msid a remote stream. The answer may have been given before
//   anything was sent or received: each m-section's direction follows the
//   book (sendonly from the far side for received tracks only, recvonly for
//   sent ones only, sendrecv for both).
// - Removal: RemoveTrackOrError for a sent track, the parameters dropped for
//   a received one; then the same renegotiation. An entry names its track by
//   the id of its parameters (or, without one, every track of its stream
//   id), and carries its ssrcs: a track whose booked primary ssrc is not
//   among them is left alone (the entry is of an older publication).
//
// The engine takes a description's ssrcs unchecked: it latches a content
// error when the media channels refuse them (every later description then
// fails) and stops the process on an ssrc of 0. So entries are checked
// first: an ssrc of 0, an ssrc used twice (in
// the entry, the batch or the book), a retransmission ssrc equal to its
// primary, an audio ssrc equal to a video one, or a group naming an ssrc the
// entry does not hold refuses that entry with a log line; the others go on.
// Audio carries one ssrc per stream on this engine: an audio "FID" group is
// stripped.
//
// Audio groups: a selectively forwarded stream's audio arrives on the audio
// ssrcs the far side announced for it, each its own receive stream (one
// cricket::StreamParams, primary only: this engine carries no audio rtx) in
// the one audio m-section, its track id made of the stream id and the ssrc.
// Their output volume is kept and set on every such stream, also on those
// added later (RemoteAudioSource::SetVolume stops the process outside
// 0..10, so other values are refused).
//
// With FlexFEC-03 on, both descriptions of a renegotiation pass the guard
// every description takes (fec_sdp.h): a video section sending a track
// without its FEC-FR group loses flexfec-03.
//
// Batches wait for the stored answer, and for the end of a negotiation the
// connection runs outside the layer (one still running after 5 s fails the
// batch). A batch whose negotiation fails takes its added tracks out again.
//
// Threads: every public operation may be called from any thread; the work
// runs on the engine's signalling thread, one batch at a time (later
// batches wait in order), and the done callbacks run there. KeepParams runs
// on the signalling thread (inside a create-offer observer). The book is
// guarded by a mutex, so its queries are safe from any thread.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/media_types.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/rtp_transceiver_direction.h"
#include "api/scoped_refptr.h"
#include "media/base/stream_params.h"
#include "rtc_base/thread.h"

namespace vela::media {

// One track to add or remove.
struct TrackBatchEntry {
  // kSendOnly: a local track; kRecvOnly: a track the far side sends;
  // kInactive (or anything else): skipped.
  webrtc::RtpTransceiverDirection direction = webrtc::RtpTransceiverDirection::kInactive;
  cricket::MediaType media_type = cricket::MEDIA_TYPE_AUDIO;
  // The stream's id (the msid of a received track); empty: skipped.
  std::string stream_id;
  // id: the track id; ssrcs and groups. No ssrc: skipped.
  cricket::StreamParams params;
  // Send entries being added.
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
  // A receive-only audio entry with it set is skipped (its audio comes
  // through other means).
  bool selective_audio = false;
  // A receive-only audio entry of an announced audio group (see
  // AudioGroupEntry): taken whatever selective_audio says, and given the
  // audio-group volume.
  bool audio_group = false;
};

enum class TrackBatchKind { kAdd, kRemove };

// Outcome of one batch.
enum class TrackBatchStatus {
  kNegotiated,  // the descriptions were applied (or nothing had changed)
  kFailed,      // a negotiation step failed (see error); an add batch's
                // tracks are taken out again (listed as refused)
  kClosed,      // the layer was closed before the batch ran or finished
};

struct TrackBatchResult {
  TrackBatchKind kind = TrackBatchKind::kAdd;
  TrackBatchStatus status = TrackBatchStatus::kNegotiated;
  std::string error;
  // Track ids taken into (or out of) the book.
  std::vector<std::string> applied;
  // Track ids refused by the checks or by the engine.
  std::vector<std::string> refused;
  // Entries passed over by the skip rules or as stale removals.
  size_t skipped = 0;
  // Whether a renegotiation ran.
  bool renegotiated = false;
};

class TrackBatchLayer : public std::enable_shared_from_this<TrackBatchLayer> {
 public:
  using Done = std::function<void(const TrackBatchResult&)>;
  using OfferAnswerOptions = webrtc::PeerConnectionInterface::RTCOfferAnswerOptions;

  // `options`: those of the connection's own offers (the stored answer
  // answers an offer made with them).
  static std::shared_ptr<TrackBatchLayer> Create(rtc::Thread* signaling_thread,
                                                 rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
                                                 OfferAnswerOptions options);
  ~TrackBatchLayer();
  TrackBatchLayer(const TrackBatchLayer&) = delete;
  TrackBatchLayer& operator=(const TrackBatchLayer&) = delete;

  // The answer the far side gave, as applied; later renegotiations apply it
  // again. Batches wait until there is one.
  void SetAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer);
  bool has_answer() const;
  // Queues a batch; `done` (may be empty) runs on the signalling thread when
  // it ended.
  void Submit(TrackBatchKind kind, std::vector<TrackBatchEntry> entries, Done done = nullptr);
  // Every batch's result, after its own `done`; signalling thread.
  void SetBatchObserver(Done observer);
  // Signalling thread: our send parameters in place of the engine's in an
  // offer the engine created (also one made outside the layer, such as an
  // ICE restart).
  void KeepParams(webrtc::SessionDescriptionInterface* offer) const;
  // An answer to an offer made outside the layer (an ICE restart, say) as
  // the layer applies the stored one: with the receive parameters of the
  // book and the directions it needs. Any thread.
  void AddReceiveParams(webrtc::SessionDescriptionInterface* answer) const;
  // Waiting batches end with kClosed; the running one ends so when its next
  // step comes. The peer connection is let go.
  void Close();

  // The book, from any thread.
  std::vector<cricket::StreamParams> SendParams() const;
  std::vector<cricket::StreamParams> ReceiveParams() const;
  // Track ids booked under a stream id (send and receive).
  std::vector<std::string> TracksOfStream(const std::string& stream_id) const;
  size_t pending_batches() const;

  // Audio groups. The receive entry of announced audio ssrc `ssrc` of
  // stream `stream_id` (for both adding and removing it).
  static TrackBatchEntry AudioGroupEntry(const std::string& stream_id, uint32_t ssrc);
  static std::string AudioGroupTrackId(const std::string& stream_id, uint32_t ssrc);
  // Any thread: the output volume of every audio-group receive stream, now
  // and for those added later. False (nothing changes) unless finite and
  // within 0..kMaxOutputVolume.
  static constexpr double kMaxOutputVolume = 10;
  bool SetAudioGroupVolume(double volume);
  // The kept volume; none until one is set.
  std::optional<double> audio_group_volume() const;
  // The primary ssrcs of the audio-group receive streams in the book.
  std::vector<uint32_t> AudioGroupSsrcs() const;

  // The checks of one batch, without a peer connection: each entry that
  // passes is normalised (audio FID stripped, stream ids set) and its index
  // returned; `booked` are the ssrcs already in use, by media type.
  struct Checked {
    std::vector<size_t> accepted;
    std::vector<size_t> refused;
    std::vector<std::string> reasons;  // one per refused entry
  };
  static Checked CheckEntries(std::vector<TrackBatchEntry>& entries,
                              const std::map<uint32_t, cricket::MediaType>& booked);

 private:
  struct Batch {
    TrackBatchKind kind = TrackBatchKind::kAdd;
    std::vector<TrackBatchEntry> entries;
    Done done;
  };
  struct SendTrack {
    cricket::MediaType media_type;
    cricket::StreamParams params;
    rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  };
  struct ReceiveTrack {
    cricket::MediaType media_type;
    cricket::StreamParams params;
    bool audio_group = false;
  };

  TrackBatchLayer(rtc::Thread* signaling_thread,
                  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
                  OfferAnswerOptions options);

  // Signalling thread.
  void RunNext();
  void PostRunNext();  // any thread
  void EndUnstarted(Batch& batch, TrackBatchStatus status, const std::string& error);
  // The batch's own `done`, then the observer.
  void Report(const Batch& batch, const TrackBatchResult& result);
  void Start(Batch batch);
  void ApplyAdd(std::vector<TrackBatchEntry>& entries, TrackBatchResult& result);
  void ApplyRemove(std::vector<TrackBatchEntry>& entries, TrackBatchResult& result);
  void Negotiate();
  void Finish(TrackBatchStatus status, const std::string& error);
  // A failed add batch takes its tracks out of the book and the connection.
  void RollBackAdds();
  // The stored answer with the book's receive parameters; `local` (the
  // offer's text when it names flexfec-03, else empty) judges its FlexFEC.
  std::unique_ptr<webrtc::SessionDescriptionInterface> RemoteAnswer(const std::string& local) const;
  std::map<uint32_t, cricket::MediaType> BookedSsrcsLocked() const;
  // The connection, null once closed; any thread.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> Pc() const;
  // Signalling thread: the kept audio-group volume on the receive streams
  // of `track_ids` (every audio-group stream when null).
  void ApplyAudioGroupVolume(const std::vector<std::string>* track_ids);

  rtc::Thread* const signaling_thread_;
  const OfferAnswerOptions options_;

  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;  // guarded by mutex_
  bool closed_ = false;                                    // guarded by mutex_
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer_;  // guarded by mutex_
  std::map<std::string, SendTrack> send_;                  // guarded by mutex_; by track id
  std::map<std::string, ReceiveTrack> receive_;            // guarded by mutex_; by track id
  std::deque<Batch> queue_;                                // guarded by mutex_
  double audio_group_volume_ = 1;                          // guarded by mutex_
  bool audio_group_volume_set_ = false;                    // guarded by mutex_

  // Signalling thread.
  bool busy_ = false;
  Batch current_;
  TrackBatchResult current_result_;
  Done observer_;
  // Milliseconds of the running batch: its start, and when its offer and
  // its local description were done (logged with its end).
  int64_t started_ms_ = 0;
  int64_t offer_ms_ = 0;
  int64_t local_ms_ = 0;
  // When the connection was first seen in another negotiation; 0: stable.
  int64_t unstable_since_ms_ = 0;
};

}  // namespace vela::media
