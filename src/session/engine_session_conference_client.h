// The SDK's conference client behind the engine's conference client
// interface.
#pragma once

#include <memory>

#include "sdk/base/factory/zuv_factory.h"
#include "sdk/conference/client/conference_client.h"
#include "src/engine/engine_collaborators.h"

namespace vela::rtc {

// Wraps `client`; null when `client` is null.
std::shared_ptr<EngineConferenceClient> WrapSdkConferenceClient(
    std::shared_ptr<zuv::conference::ConferenceClient> client);

// A new SDK conference client over `factory`'s dependency factory and
// configuration; null when the factory is absent or not initialised.
std::shared_ptr<EngineConferenceClient> MakeSdkConferenceClient(
    const std::shared_ptr<zuv::base::ZuvFactory>& factory,
    const zuv::conference::ConferenceClientConfiguration& config, zuv::conference::LogItemSink log_items);

}  // namespace vela::rtc
