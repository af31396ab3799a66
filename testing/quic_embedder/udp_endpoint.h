// The test embedding uses the connection layer's UDP endpoint and engine
// timer under their testing names.
#pragma once

#include "mvx_common/udp_endpoint.h"

namespace vela::testing {

using UdpEndpoint = mvx_common::UdpEndpoint;
using EngineTimer = mvx_common::EngineTimer;

}  // namespace vela::testing
