/*
 * Puts GslbClient behind the SessionScheduling interface: a join or rejoin request goes straight
 * on to the client with its arguments in the same order, and nothing is kept here besides the
 * shared reference to that client.
 */
#include "src/session/session_scheduling.h"

#include <utility>

namespace vela::rtc {
namespace {

class GslbSessionScheduling : public SessionScheduling {
 public:
  explicit GslbSessionScheduling(std::shared_ptr<GslbClient> client) : client_(std::move(client)) {}

  void RequestJoin(std::weak_ptr<GslbEngineContext> engine, const std::string& token, const GslbJoinInfo& join_info,
                   const GslbDeviceInfo& device_info, int64_t start_time_ms, const std::string& join_id,
                   const std::string& role_info, int concurrency, GslbClient::JoinCallback callback,
                   GslbProbeConfig trace_route, GslbProbeConfig ping) override {
    // The weak engine reference is passed on without being locked, so a request going through here
    // does not keep the engine alive; the callback is moved, not copied.
    client_->RequestJoin(std::move(engine), token, join_info, device_info, start_time_ms, join_id, role_info,
                         concurrency, std::move(callback), trace_route, ping);
  }

  void RequestRejoin(std::weak_ptr<GslbEngineContext> engine, const std::string& join_id,
                     const std::string& scheduling_address, const std::string& app_id, const std::string& user_id,
                     const std::string& channel_id, const std::string& session_token,
                     const std::string& participant_id, int concurrency, GslbClient::RejoinCallback callback) override {
    client_->RequestRejoin(std::move(engine), join_id, scheduling_address, app_id, user_id, channel_id, session_token,
                           participant_id, concurrency, std::move(callback));
  }

 private:
  const std::shared_ptr<GslbClient> client_;
};

}  // namespace

std::shared_ptr<SessionScheduling> MakeGslbSessionScheduling(std::shared_ptr<GslbClient> client) {
  // Null in, null out: an adapter that exists has a client behind it, which is why the two
  // requests use client_ without a check.
  if (!client)
    return nullptr;
  return std::make_shared<GslbSessionScheduling>(std::move(client));
}

}  // namespace vela::rtc
