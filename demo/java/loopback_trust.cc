// The call demo's build of libVelaRTC.so: the engine of the shipped library,
// and the trust of the demo's loopback servers that the C++ demo's engines
// get in their own process. When the library loads, the HTTP-DNS client is
// set to ask only a closed loopback port and to keep its caches under
// VELA_DEMO_LOOPBACK_STATE, so this build never queries the deployment's
// resolvers, whatever else happens. TrustLoopbackServers makes the HTTPS
// clients trust the CA named by VELA_DEMO_LOOPBACK_CA (and the object
// store's, which the demo names); it is called by libvela_demo_preload.so
// once every initialiser of this library has run (the HTTPS clients' own
// settings are set up by theirs, in an order the link decides).
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testing/e2e/engine_join_e2e_support.h"

namespace vela::demo {

// Called once, by the preloaded library's initialiser (loading thread).
__attribute__((visibility("default"))) void TrustLoopbackServers() {
  const char* ca = getenv("VELA_DEMO_LOOPBACK_CA");
  if (ca != nullptr && *ca != '\0') vela::e2e::JoinStage::TrustTestCa(ca);
}

}  // namespace vela::demo

namespace {

// The HTTP-DNS client's settings are a pointer under a mutex, both set up
// before any initialiser runs.
struct LoopbackHttpDns {
  LoopbackHttpDns() {
    const char* state = getenv("VELA_DEMO_LOOPBACK_STATE");
    std::string dir = state != nullptr && *state != '\0'
                          ? state
                          : (std::filesystem::temp_directory_path() / "vela-demo-java-state").string();
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    vela::e2e::JoinStage::KeepHttpDnsOnLoopback(dir);
  }
};

const LoopbackHttpDns http_dns;

}  // namespace
