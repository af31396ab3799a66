// What the channel session asks of the scheduling service: a join request
// and a rejoin request, each answered once on a worker thread. The engine
// uses the scheduling client (GslbClient); tests put their own answers
// behind this interface.
#pragma once

#include <memory>
#include <string>

#include "src/scheduling/gslb_client.h"

namespace vela::rtc {

class SessionScheduling {
 public:
  virtual ~SessionScheduling() = default;
  virtual void RequestJoin(std::weak_ptr<GslbEngineContext> engine, const std::string& token,
                           const GslbJoinInfo& join_info, const GslbDeviceInfo& device_info, int64_t start_time_ms,
                           const std::string& join_id, const std::string& role_info, int concurrency,
                           GslbClient::JoinCallback callback, GslbProbeConfig trace_route, GslbProbeConfig ping) = 0;
  virtual void RequestRejoin(std::weak_ptr<GslbEngineContext> engine, const std::string& join_id,
                             const std::string& scheduling_address, const std::string& app_id,
                             const std::string& user_id, const std::string& channel_id,
                             const std::string& session_token, const std::string& participant_id, int concurrency,
                             GslbClient::RejoinCallback callback) = 0;
};

// The scheduling client behind the interface.
std::shared_ptr<SessionScheduling> MakeGslbSessionScheduling(std::shared_ptr<GslbClient> client);

}  // namespace vela::rtc
