// AmvxStream: the AMVX state of one sending stream (one media SSRC) of one
// call: what the media server's AMVX packets carry for it, handed to its
// observers, and the count of the APP packets it could not use. The RTCP
// receiver of the stream's RTP/RTCP module hands it every APP packet
// (patch 0059, through vela_rtcp_app); every module of a call sees the
// call's RTCP, so each stream hears a packet once, through its own module.
//
// A SEMB bitrate is logged by every module of the call that hears it,
// whether or not a stream was made for the module's SSRC, and goes no
// further: no congestion controller acts on it.
//
// A send request goes out through the stream's RTP/RTCP module, which the
// RTP video sender registers under the call and SSRC (patch 0060): one APP
// packet (subtype 1, name 0x83777766) with one block, type 5 when the
// request carries list B, else type 6 for its texts, built from the stored
// content the request was merged into, sent at once as an RTCP packet of
// its own.
//
// AmvxStreams finds a stream by its call and SSRC. A call is named by its
// send transport controller's transport feedback observer, what the RTCP
// receiver knows of it (AmvxCallOf gives it for a controller): two calls
// of one process may send one SSRC.
//
// Threads: observers may be set from any thread; they are called on the
// RTCP packet thread under the receiver's lock, so they must not block and
// must not call the module. Requests and the counters from any thread but
// an observer's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/bbr/amvx_packet.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"

namespace webrtc {
class RtpTransportControllerSendInterface;
}

namespace vela::media {

// What became of an APP packet handed to a stream.
enum class AmvxAppResult {
  kUsed,     // an AMVX packet that parsed, or a subtype-2 word
  kSkipped,  // another APP packet, an AMVX parse failure, a subtype-2 packet without its word
};

// What became of a send request.
enum class AmvxSendResult {
  kSent,           // its block went out through the stream's module
  kNothingToSend,  // neither list B entries nor a text 1 (merged all the same)
  kNoModule,       // no live module sends this SSRC in this call (merged all the same)
};

class AmvxStream {
 public:
  using ListObserver = std::function<void(uint32_t header_ssrc, const std::vector<AmvxEntry>& entries)>;
  using TextObserver =
      std::function<void(uint32_t ssrc1, uint32_t ssrc2, const std::string& text1, const std::string& text2)>;
  using RequestedBitratesObserver = std::function<void(const std::map<uint32_t, uint64_t>& bitrates_bps)>;
  using AnnouncedBitratesObserver = std::function<void(const std::map<uint32_t, uint64_t>& bitrates_bps)>;

  // `config`'s simulcast section decides whether list A is used (its
  // `lowest_valid_version` below 11; the default keeps it out).
  AmvxStream(const void* call, uint32_t ssrc, std::shared_ptr<MvxConfig> config);

  uint32_t ssrc() const { return ssrc_; }

  // Merges `request` into the stored content and sends the block of its
  // type (AmvxRequestBlockType) built from that content.
  AmvxSendResult SendRequest(const AmvxContent& request);
  // The stored content of the requests so far.
  AmvxContent stored() const;

  void SetListObserver(ListObserver observer);
  void SetTextObserver(TextObserver observer);
  void SetRequestedBitratesObserver(RequestedBitratesObserver observer);
  void SetAnnouncedBitratesObserver(AnnouncedBitratesObserver observer);

  // One APP packet of the remote side: an AMVX packet (subtype 1, or its
  // names) tells the observers what it carries, in the receiver's order:
  // requested bitrates when there are any, announced bitrates when there
  // are any, list A when there are entries and the version allows it, the
  // texts when text 1 is not empty. A subtype-2 packet's first data word
  // becomes `subtype2_value`. The SEMB is not the stream's (see above).
  AmvxAppResult OnApp(uint8_t subtype, uint32_t name, const uint8_t* data, size_t size);
  // The same for an AMVX packet parsed already.
  void OnAmvx(const AmvxContent& content);
  // Counts an APP packet it could not use.
  void OnUnusable();

  // APP packets this stream used, and those it could not use.
  int64_t used() const;
  int64_t skipped() const;
  // The last subtype-2 word received.
  std::optional<uint32_t> subtype2_value() const;

 private:
  const void* const call_;
  const uint32_t ssrc_;
  const std::shared_ptr<MvxConfig> config_;
  mutable webrtc::Mutex mutex_;
  ListObserver list_observer_ RTC_GUARDED_BY(mutex_);
  TextObserver text_observer_ RTC_GUARDED_BY(mutex_);
  RequestedBitratesObserver requested_observer_ RTC_GUARDED_BY(mutex_);
  AnnouncedBitratesObserver announced_observer_ RTC_GUARDED_BY(mutex_);
  int64_t used_ RTC_GUARDED_BY(mutex_) = 0;
  int64_t skipped_ RTC_GUARDED_BY(mutex_) = 0;
  std::optional<uint32_t> subtype2_value_ RTC_GUARDED_BY(mutex_);
  AmvxContent stored_ RTC_GUARDED_BY(mutex_);
};

// The call key of a send transport controller (its transport feedback
// observer); null for null.
const void* AmvxCallOf(webrtc::RtpTransportControllerSendInterface* transport);

// The process's streams by (call, SSRC). A stream lives while someone holds
// it; the RTCP receivers feed the live ones. Any thread.
class AmvxStreams {
 public:
  // The stream of `ssrc` in `call`, made when there is none (with `config`,
  // the process's configuration when null). Installs the hooks.
  static std::shared_ptr<AmvxStream> Get(const void* call, uint32_t ssrc, std::shared_ptr<MvxConfig> config = nullptr);
  // The live stream of `ssrc` in `call`, or null.
  static std::shared_ptr<AmvxStream> Find(const void* call, uint32_t ssrc);
  // Sends one APP packet of `subtype` (0..31), `name` and `data` (a
  // multiple of 4 bytes) at once, on its own, through the module of `ssrc`
  // in `call`; false without a live one or for another subtype or size.
  static bool SendApp(const void* call, uint32_t ssrc, uint8_t subtype, uint32_t name, const uint8_t* data,
                      size_t size);
  // Fills vela_rtcp_app and vela_rtp_send_module; the engine factories call
  // it before they make a call, so that every sender's modules are known.
  static void InstallHooks();
};

}  // namespace vela::media
