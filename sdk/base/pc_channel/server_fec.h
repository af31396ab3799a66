// Our Reed-Solomon FEC on a connection to the media server, under
// "enableFec" of "videoFecConfigV2": the engine (FlexFEC-03 on, see
// PeerConnectionDependencyFactory) offers "flexfec-03"; the offer goes out
// naming "reed-solomon-fec" beside it, and an answer that takes ours reaches
// the engine as "flexfec-03" again, the streams of its FEC-FR groups
// registered first (media_engine/fec/fec_sdp.h): the sent ones make RsFEC
// streams under their FEC SSRCs, the received ones are rebuilt by our
// receivers. An answer that keeps "flexfec-03" runs the release's FlexFEC;
// with the switch off FlexFEC-03 is not offered, so nothing changes on the
// wire. A connection whose far end sends
// and learns its streams through messages (one connection, Plan B) registers
// the FEC-FR groups of each track it adds instead (RegisterTrack).
//
// Threads: one at a time (the channel's SDK thread).
#pragma once

#include <memory>
#include <string>

#include "api/peer_connection_interface.h"
#include "media/base/stream_params.h"
#include "rtc_base/thread.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::base {

class ServerFec {
 public:
  ServerFec() = default;
  // The call's registrations go with it.
  ~ServerFec();
  ServerFec(const ServerFec&) = delete;
  ServerFec& operator=(const ServerFec&) = delete;

  // The offer to send for the engine's `engine_offer`; without any
  // FlexFEC-framed code (and nothing kept) when `config` has "enableFec"
  // off.
  std::string WireOffer(const std::string& engine_offer, const std::shared_ptr<vela::media::MvxConfig>& config);
  // The answer for the engine of `wire_answer`, to the last offer made
  // here; the sections taking ours registered for `pc`'s call (sent
  // streams) and the engine of `worker` (received ones), with `config`'s
  // "fecType". Unchanged when the offer was not ours.
  std::string EngineAnswer(const std::string& wire_answer, webrtc::PeerConnectionInterface* pc,
                           const rtc::Thread* worker, const std::shared_ptr<vela::media::MvxConfig>& config);
  // Streams registered by the last answer.
  int registered() const { return registered_; }
  // Whether the last answer took our FEC.
  bool accepted() const { return payload_type_ >= 0; }
  // The FEC-FR groups of a track added to the connection, as streams `pc`'s
  // call sends (`send`) or the engine of `worker` receives, under the
  // payload type the answer took; none unless it took ours. Returns the
  // streams registered.
  int RegisterTrack(const cricket::StreamParams& params, bool send, webrtc::PeerConnectionInterface* pc,
                    const rtc::Thread* worker, const std::shared_ptr<vela::media::MvxConfig>& config);

 private:
  std::string engine_offer_;
  const void* transport_ = nullptr;  // the call our sent streams were registered for
  int registered_ = 0;
  int payload_type_ = -1;  // the wire's, of the first section taking ours
  bool rs_flexfec_ = false;  // that section's code: RS FlexFEC, else RsFEC
};

}  // namespace zuv::base
