// The configuration that hooks running on the calling thread read: a
// dependency factory binds its worker and network threads to its own, so
// the engine's hooks (RED, the DTLS transports) on those threads follow
// that factory. Held weakly; until a thread is bound, or once its
// configuration is gone, ThreadMvxConfig answers the process instance.
// Threads: each call concerns the calling thread only.
#pragma once

#include <memory>

namespace vela::media {

class MvxConfig;

void BindMvxConfigToCurrentThread(const std::shared_ptr<MvxConfig>& config);
std::shared_ptr<MvxConfig> ThreadMvxConfig();

}  // namespace vela::media
