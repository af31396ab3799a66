#include "media_engine/pc/srtp_warmup.h"

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "pc/srtp_session.h"
#include "rtc_base/ssl_stream_adapter.h"

namespace vela::media {
namespace {

// The kept session: made once, never destroyed.
std::atomic<cricket::SrtpSession*> g_kept_srtp_session{nullptr};

}  // namespace

void KeepSrtpWarm() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Made and keyed on the one thread: the media engine checks that one
    // sequence keys a session.
    std::thread([] {
      auto session = std::make_unique<cricket::SrtpSession>();
      // Any key of the suite's length (16 bytes of key, 14 of salt): the
      // session protects no packet.
      const uint8_t key[30] = {1};
      if (!session->SetSend(rtc::kSrtpAes128CmSha1_80, key, sizeof(key), {}))
        VELA_LOG(WARNING) << "KeepSrtpWarm: no SRTP session";
      g_kept_srtp_session.store(session.release());
    }).detach();
  });
}

bool SrtpKeptWarm() { return g_kept_srtp_session.load() != nullptr; }

}  // namespace vela::media
