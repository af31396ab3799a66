#include "media_engine/pc/srtp_warmup.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
// The start's thread has finished (whether or not it made the session).
std::atomic<bool> g_start_over{false};

// At exit, before the libraries' own finalisers (registered earlier, run
// later), waits for a start still under way: NSPR's finaliser tears down the
// locks the start's NSS initialisation is taking, and the process crashes on
// its way out. Bounded, so an exit is never held for long.
void WaitForTheStartAtExit() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!g_start_over.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Refuses, on the calling thread and the threads it starts from now on, any
// change of SIGPIPE's disposition (reads pass). A thread-scoped filter: the
// rest of the process is untouched, and it ends with the thread. False when
// the kernel or the process's own filter does not allow one.
bool RefusePipeDispositionChangesOnThisThread() {
#if defined(__x86_64__)
  constexpr uint32_t kArgLow = offsetof(struct seccomp_data, args[1]);
  constexpr uint32_t kArgHigh = kArgLow + 4;
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 8),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigaction, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGPIPE, 0, 4),
      // A null new action only reads the disposition.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgHigh),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  struct sock_fprog fprog = {static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  // Without the privilege to filter, a filter needs no-new-privileges, which
  // like the filter holds for this thread and the ones it starts.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
#else
  return false;
#endif
}

}  // namespace

void KeepSrtpWarm() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(WaitForTheStartAtExit);
    std::thread([] {
      // The crypto library's start (NSPR under NSS) sets SIGPIPE to ignored
      // for the whole process. An application's own handler must never be
      // replaced, not even for the start's quarter second: an embedding JVM
      // checks its handlers every few milliseconds and reports a changed
      // one. So the start runs on a thread that may not change the
      // disposition, and this one sets it after: a default one becomes
      // ignored, as it always was after this start, since socket writes in
      // the process may rely on it.
      struct sigaction before {};
      const bool saved = sigaction(SIGPIPE, nullptr, &before) == 0;
      bool refused = false;
      std::unique_ptr<cricket::SrtpSession> session;
      // Made and keyed on the one thread: the media engine checks that one
      // sequence keys a session.
      std::thread([&] {
        refused = RefusePipeDispositionChangesOnThisThread();
        session = std::make_unique<cricket::SrtpSession>();
        // Any key of the suite's length (16 bytes of key, 14 of salt): the
        // session protects no packet.
        const uint8_t key[30] = {1};
        if (!session->SetSend(rtc::kSrtpAes128CmSha1_80, key, sizeof(key), {}))
          VELA_LOG(WARNING) << "KeepSrtpWarm: no SRTP session";
      }).join();
      const bool had_default = (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL;
      const bool had_handler = (before.sa_flags & SA_SIGINFO) != 0 ||
                               (before.sa_handler != SIG_IGN && before.sa_handler != SIG_DFL);
      if (!refused) VELA_LOG(WARNING) << "KeepSrtpWarm: the crypto start could not be kept from SIGPIPE";
      struct sigaction now {};
      if (saved && sigaction(SIGPIPE, nullptr, &now) == 0) {
        // Without a filter (or where an interposed sigaction kept the
        // refused change as the disposition) the handler is put back.
        if (had_handler && now.sa_handler == SIG_IGN) {
          sigaction(SIGPIPE, &before, nullptr);
        } else if (had_default && now.sa_handler == SIG_DFL && (now.sa_flags & SA_SIGINFO) == 0) {
          struct sigaction ignore {};
          ignore.sa_handler = SIG_IGN;
          sigemptyset(&ignore.sa_mask);
          sigaction(SIGPIPE, &ignore, nullptr);
        }
      }
      g_kept_srtp_session.store(session.release());
      g_start_over.store(true);
    }).detach();
  });
}

bool SrtpKeptWarm() { return g_kept_srtp_session.load() != nullptr; }

}  // namespace vela::media
