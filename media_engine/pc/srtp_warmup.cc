#include "media_engine/pc/srtp_warmup.h"

#include <signal.h>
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
      // The crypto library's start (NSPR under NSS) sets SIGPIPE to ignored
      // for the whole process. An application's own handler is put back (an
      // embedding JVM reports its handler as modified); a default
      // disposition stays ignored, as it always was after this start, since
      // socket writes in the process may rely on it.
      struct sigaction before {};
      const bool saved = sigaction(SIGPIPE, nullptr, &before) == 0;
      auto session = std::make_unique<cricket::SrtpSession>();
      // Any key of the suite's length (16 bytes of key, 14 of salt): the
      // session protects no packet.
      const uint8_t key[30] = {1};
      if (!session->SetSend(rtc::kSrtpAes128CmSha1_80, key, sizeof(key), {}))
        VELA_LOG(WARNING) << "KeepSrtpWarm: no SRTP session";
      struct sigaction after {};
      const bool had_handler = (before.sa_flags & SA_SIGINFO) != 0 ||
                               (before.sa_handler != SIG_IGN && before.sa_handler != SIG_DFL);
      if (saved && had_handler && sigaction(SIGPIPE, nullptr, &after) == 0 && after.sa_handler == SIG_IGN)
        sigaction(SIGPIPE, &before, nullptr);
      g_kept_srtp_session.store(session.release());
    }).detach();
  });
}

bool SrtpKeptWarm() { return g_kept_srtp_session.load() != nullptr; }

}  // namespace vela::media
