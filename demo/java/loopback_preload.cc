// libvela_demo_preload.so: preloaded into the call demo's JVM, beside the
// demo's build of libVelaRTC.so, on which it depends; the loader runs its
// initialiser after every one of that library's, and it makes the engine's
// HTTPS clients trust the demo's loopback servers (loopback_trust.cc). The
// Java program itself stays an ordinary application of the binding.
namespace vela::demo {
void TrustLoopbackServers();
}

namespace {
__attribute__((constructor)) void TrustOnceLoaded() { vela::demo::TrustLoopbackServers(); }
}  // namespace
