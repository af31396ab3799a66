// GslbClient: asks the scheduling service where a join goes.
//
// A join (RequestJoin) or rejoin (RequestRejoin) is posted to several
// addresses of the scheduling service at once: the scheduling URL itself and
// the addresses the HTTP-DNS cache knows for its host. The first usable
// answer settles the request at once; the others are ignored ("gslb_cancel").
// Requests to an address connect to that address but verify its certificate
// for the scheduling host name and name that host in the Host header, so the
// application's token only goes to a server that proves to be the
// scheduling service. A join reports its steps as "room_stats" events.
//
// Each request ends with exactly one callback, on a worker thread, while the
// client's lock is held: a callback only posts its work on and never calls
// into the client (nor drops the last reference to it). No callback comes
// once the client has been destroyed.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "log_producer/tinyhttp/http_request.h"
#include "src/scheduling/gslb_client_events.h"
#include "src/scheduling/gslb_client_messages.h"
#include "src/scheduling/gslb_client_thread.h"

namespace vela::rtc {

// What the scheduling client uses of the engine.
class GslbEngineContext {
 public:
  virtual ~GslbEngineContext() = default;
  // 0 idle, 1 joining or rejoining, 2 joined.
  virtual int GetRoomState() = 0;
  // Hands one "room_stats" event (a one-line JSON text) to the reporter.
  virtual void ReportSessionEvent(const std::string& event) = 0;
};

struct GslbClientOptions {
  // Time-out of one attempt (the HTTP client's total transfer time).
  int attemptTimeoutMs = 15000;
  // Pauses before the further attempts an answer with the code
  // "CLIENT_ERROR_BLOCK_BY_SERVICE" leads to (one attempt more than pauses).
  std::vector<int> blockRetryDelaysMs = {2000, 4000, 4000};
  // The join's watch that reports "gslbclient5sTimeout".
  int timeoutWatchMs = 5000;
  // Sleep of the retry pauses; null: the real clock.
  std::function<void(int ms)> sleep;
  // Cached addresses of the scheduling host; null: the process-wide
  // HttpDnsClient's cache (ResolveSync without force_parse).
  std::function<std::set<std::string>(const std::string& gslbUrl)> resolve;
  // The join's timer thread "gslb-client-timer"; null: MakeSchedulingThread.
  SchedulingThreadFactory timerThreadFactory;
};

class GslbClient {
 public:
  using JoinCallback = std::function<void(const GslbResult& result)>;
  // (join id without the "re_" prefix, success, token or error text)
  using RejoinCallback = std::function<void(const std::string& joinId, bool success, const std::string& result)>;

  explicit GslbClient(bool filterIpv6Hosts, GslbClientOptions options = GslbClientOptions());
  // Requests still running stop at their next step and never call back.
  ~GslbClient();
  GslbClient(const GslbClient&) = delete;
  GslbClient& operator=(const GslbClient&) = delete;

  // `authorization`: the application's token. Returns at once.
  void RequestJoin(std::weak_ptr<GslbEngineContext> engine, const std::string& authorization,
                   const GslbJoinInfo& joinInfo, const GslbDeviceInfo& deviceInfo, int64_t timestampMs,
                   const std::string& joinId, const std::string& roleInfo, int maxRequests, JoinCallback callback,
                   GslbProbeConfig traceRoute, GslbProbeConfig ping);
  // `securityToken`: from the previous join's answer. Returns at once.
  void RequestRejoin(std::weak_ptr<GslbEngineContext> engine, const std::string& joinId,
                     const std::string& gslbUrl, const std::string& appId, const std::string& userId,
                     const std::string& channelId, const std::string& securityToken,
                     const std::string& participantId, int maxRequests, RejoinCallback callback);

  // Task URLs of a request: `gslbUrl`, then "https://" + each address in set
  // order up to `maxRequests` entries, then `gslbUrl` again when fewer. The
  // probe list gets the scheduling host and the addresses used.
  static std::vector<std::string> BuildTaskUrls(const std::string& gslbUrl, int maxRequests,
                                                const std::set<std::string>& addresses,
                                                std::vector<std::string>* probeList);

  // Ids of the requests that have not succeeded and whose tasks have not all
  // finished (diagnostics, tests).
  std::vector<std::string> ActiveRequestIds() const;
  // Worker and task threads of all clients that have not ended yet.
  static int LiveThreads();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vela::rtc
