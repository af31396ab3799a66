// KeepSrtpWarm: keeps the process's SRTP crypto initialised from the first
// call until the process ends. The first SRTP session of a process pays the
// crypto library's start (Debian's libsrtp2 runs its cipher self-tests through
// NSS, which loads and unloads its provider for each: about 250 ms) on the
// media engine's network thread as the first DTLS handshake completes,
// stalling every connection and the signalling and SDK threads waiting on
// it; the library starts again whenever its last session ends. One keyed
// session, made by a thread of its own and never destroyed, keeps it
// running. The start never shows the process another SIGPIPE disposition:
// it runs on a thread barred from changing it (a seccomp filter of that
// thread alone), so an application's handler, an embedding JVM's included,
// stays in place throughout; a default disposition ends ignored, as the
// start always left it. Any thread; returns at once.
#pragma once

namespace vela::media {

void KeepSrtpWarm();
// True once the kept session is made (any thread).
bool SrtpKeptWarm();

}  // namespace vela::media
