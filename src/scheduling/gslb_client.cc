#include "src/scheduling/gslb_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/http_dns_client.h"

namespace vela::rtc {

namespace {

std::atomic<int> g_gslb_threads{0};

constexpr char kTraceIdHeader[] = "Owlsight-TraceId";

// Runs `fn` on a new detached thread counted by LiveThreads().
void Detach(std::function<void()> fn) { DetachCounted(g_gslb_threads, "gslb", std::move(fn)); }

// One attempt's outputs.
struct Attempt {
  bool ok = false;
  int status = -999;
  std::string text;
  tinyhttp::Headers headers;
  GslbTiming timing;
};

std::string TraceId(const tinyhttp::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name == kTraceIdHeader)
      return value;
  }
  return std::string();
}

void LogHeaders(const char* prefix, const std::string& id, const tinyhttp::Headers& headers) {
  for (const auto& [name, value] : headers)
    VELA_LOG(INFO) << prefix << id << ", response header:" << name << ":" << value;
}

std::shared_ptr<GslbEngineContext> Alive(const std::weak_ptr<GslbEngineContext>& engine) {
  return engine.lock();
}

}  // namespace

struct GslbClient::Core {
  Core(bool filter, GslbClientOptions opts) : filterIpv6Hosts(filter), options(std::move(opts)) {}

  // The client lock: active requests, every request's shared state, the
  // completion of all tasks. Workers wait on `cv`.
  std::mutex mutex;
  std::condition_variable cv;
  bool destroyed = false;
  // Pending requests by serial: a request's own entry, so a second request
  // for the same join id never shares or ends the first one's.
  std::map<uint64_t, std::string> active;
  uint64_t nextSerial = 1;

  const bool filterIpv6Hosts;
  const GslbClientOptions options;

  uint64_t Register(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t serial = nextSerial++;
    active[serial] = id;
    return serial;
  }

  void Sleep(int ms) const {
    if (options.sleep)
      options.sleep(ms);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  std::set<std::string> Resolve(const std::string& gslbUrl) const {
    if (options.resolve)
      return options.resolve(gslbUrl);
    std::set<std::string> addresses;
    HttpDnsClient::GetInstance()->ResolveSync(gslbUrl, false, &addresses);
    return addresses;
  }

  std::vector<std::string> TaskUrls(const std::string& gslbUrl, int maxRequests,
                                    std::vector<std::string>* probeList) const {
    std::set<std::string> addresses;
    if (maxRequests > 1)
      addresses = Resolve(gslbUrl);
    return BuildTaskUrls(gslbUrl, maxRequests, addresses, probeList);
  }

  Attempt PostOnce(const std::string& id, const std::string& url, const std::string& body,
                   const std::string& authorization, const std::string& host, int attemptNumber) const;
  Attempt PostWithRetry(const std::string& id, const std::string& url, const std::string& body,
                        const std::string& authorization, const std::string& host) const;
};

Attempt GslbClient::Core::PostOnce(const std::string& id, const std::string& url, const std::string& body,
                                   const std::string& authorization, const std::string& host,
                                   int attemptNumber) const {
  VELA_LOG(INFO) << "joinId:" << id << ", request url: " << url << ", req_time: " << attemptNumber;
  Attempt attempt;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  {
    tinyhttp::HttpRequest request;
    int timeout_s = 15;
    int reserved = 31;
    request.setOption(tinyhttp::kOptionTimeout, &timeout_s, sizeof(timeout_s));
    request.setOption(tinyhttp::kOptionReserved, &reserved, sizeof(reserved));
    if (options.attemptTimeoutMs != timeout_s * 1000)
      request.setTimeoutMs(options.attemptTimeoutMs);
    request.setRequestHeader("Content-Type", "application/json");
    request.setRequestHeader("Authorization", authorization);
    request.setRequestHeader("Host", host);
    // An address stands for the scheduling host: its certificate must be
    // valid for that name.
    std::string url_host, url_port;
    ParseUrl(url, &url_host, &url_port);
    if (url_host != host)
      request.setServerName(host);
    request.setOnResponse([&](int status, const tinyhttp::Headers& headers, const std::string& text) {
      std::lock_guard<std::mutex> lock(done_mutex);
      attempt.status = status;
      attempt.text = text;
      attempt.headers.insert(attempt.headers.end(), headers.begin(), headers.end());
      attempt.ok = true;
      VELA_LOG(INFO) << "joinId:" << id << ", connect success, status:" << status;
      done = true;
      done_cv.notify_all();
    });
    request.setOnError([&](int code, const std::string& message) {
      std::lock_guard<std::mutex> lock(done_mutex);
      attempt.status = code;
      attempt.text = message;
      attempt.ok = false;
      VELA_LOG(INFO) << "joinId:" << id << ", connect error, code:" << code << ", msg: " << MaskSecrets(message);
      done = true;
      done_cv.notify_all();
    });
    request.open("POST", url, body);
    {
      std::unique_lock<std::mutex> lock(done_mutex);
      done_cv.wait(lock, [&] { return done; });
    }
    tinyhttp::TimingInfo timing = request.getTimingInfo();
    attempt.timing = {timing.name_lookup_ms, timing.connect_ms, timing.secure_connect_ms};
  }
  return attempt;
}

Attempt GslbClient::Core::PostWithRetry(const std::string& id, const std::string& url, const std::string& body,
                                        const std::string& authorization, const std::string& host) const {
  const int attempts = static_cast<int>(options.blockRetryDelaysMs.size()) + 1;
  Attempt result;
  for (int n = 1; n <= attempts; ++n) {
    result = PostOnce(id, url, body, authorization, host, n);
    if (n == attempts || !IsBlockedByService(result.text))
      break;
    Sleep(options.blockRetryDelaysMs[n - 1]);
  }
  return result;
}

namespace {

using Core = GslbClient::Core;

// State shared by a join's worker and its tasks (under the client lock,
// except `timedOut`).
struct JoinState {
  GslbResult result;
  int finishedTasks = 0;
  std::atomic<bool> timedOut{false};
};

struct JoinRequest {
  std::weak_ptr<GslbEngineContext> engine;
  std::string authorization;
  GslbJoinInfo joinInfo;
  GslbDeviceInfo deviceInfo;
  int64_t timestampMs = 0;
  std::string joinId;
  std::string roleInfo;
  int maxRequests = 0;
  GslbClient::JoinCallback callback;
  GslbProbeConfig traceRoute;
  GslbProbeConfig ping;
  uint64_t serial = 0;

  GslbEventNames Names() const {
    return {joinInfo.appId, joinInfo.channelId, joinInfo.userId, joinId, joinInfo.userName};
  }
};

void StartGslbTraceRoute(bool enabled, const std::vector<std::string>& probeList) {
  VELA_LOG(INFO) << "StartGslbTraceRoute begin enable:" << (enabled ? 1 : 0) << ", size:" << probeList.size();
  if (enabled)
    VELA_LOG(INFO) << "StartGslbTraceRoute end";
}

void StartGslbPing(bool enabled, const std::vector<std::string>& probeList) {
  VELA_LOG(INFO) << "StartGslbPing begin enable:" << (enabled ? 1 : 0) << ", size:" << probeList.size();
  if (enabled)
    VELA_LOG(INFO) << "StartGslbPing end";
}

// Sets the error text of a join none of whose tasks succeeded, from the last
// task's outcome.
void SetJoinFailure(const std::string& joinId, GslbResult* shared, const Attempt& last) {
  shared->success = false;
  if (!last.ok) {
    shared->errorMsg = "connect gslb failed: " + std::to_string(last.status) + "(" + last.text + ")";
  } else if (last.status == 200) {
    if (shared->channelId.empty() || shared->token.isEmpty())
      shared->errorMsg = "gslb returned error: " + shared->code + "(" + shared->cause + ")";
  } else {
    shared->errorMsg = "gslb returned wrong status: " + std::to_string(last.status);
  }
  VELA_LOG(INFO) << "joinId:" << joinId << ", all task failed, last one request success:" << (last.ok ? 1 : 0)
                 << ", response status:" << last.status << ", response body:" << MaskSecrets(last.text);
}

void RunJoinTask(std::shared_ptr<Core> core, std::shared_ptr<const JoinRequest> req,
                 std::shared_ptr<JoinState> state, std::string taskUrl, int index, int taskCount,
                 std::string body, std::string host, int64_t startMs) {
  const std::string& id = req->joinId;
  const GslbEventNames names = req->Names();
  std::string url = taskUrl + "/v1/users/" + req->joinInfo.userId + "/access/";
  if (auto engine = Alive(req->engine))
    engine->ReportSessionEvent(
        BuildGslbTaskEvent(taskUrl, index, names, engine->GetRoomState(), state->timedOut.load(), startMs));

  Attempt attempt = core->PostWithRetry(id, url, body, req->authorization, host);
  VELA_LOG(INFO) << "joinId:" << id << ", resp traceid:" << TraceId(attempt.headers);

  std::lock_guard<std::mutex> lock(core->mutex);
  if (core->destroyed)
    return;
  if (!core->active.count(req->serial)) {
    // Another task has already settled the join.
    if (auto engine = Alive(req->engine))
      engine->ReportSessionEvent(BuildGslbCancelEvent(taskUrl, index, names, NowUtcMs() - startMs, NowUtcMs()));
    return;
  }
  ++state->finishedTasks;
  VELA_LOG(INFO) << "joinId:" << id << ", finish task num:" << state->finishedTasks;
  GslbResult local = state->result;
  GslbResult& shared = state->result;
  const bool last = state->finishedTasks == taskCount;
  if (attempt.ok && attempt.status == 200 && !attempt.text.empty()) {
    if (ParseJoinResponse(id, attempt.text, req->joinInfo, &local, core->filterIpv6Hosts)) {
      shared = local;
      shared.endTimeMs = NowUtcMs();
      AdjustTimeOffset(shared);
      shared.host = taskUrl;
      shared.success = true;
      shared.errorMsg.clear();
      core->active.erase(req->serial);
      VELA_LOG(INFO) << "joinId:" << id << ", host: " << taskUrl
                     << ", active response body: " << MaskSecrets(attempt.text);
    } else if (!shared.success && last) {
      shared = local;
      shared.endTimeMs = NowUtcMs();
      SetJoinFailure(id, &shared, attempt);
    }
  } else {
    LogHeaders("joinId:", id, attempt.headers);
    if (!shared.success && last) {
      shared = local;
      shared.endTimeMs = NowUtcMs();
      SetJoinFailure(id, &shared, attempt);
    }
  }
  if (auto engine = Alive(req->engine)) {
    int64_t now = NowUtcMs();
    if (attempt.ok) {
      GslbResponseEventValues values;
      values.httpStatus = attempt.status;
      values.errCode = local.code;
      values.errCause = local.cause;
      values.timeCostMs = now - startMs;
      values.roomId = local.channelId;
      values.dateOffsetMs = GetClockOffset();
      values.timedOut = state->timedOut.load();
      values.reqUrl = url;
      values.reqBody = body;
      values.response = attempt.text;
      values.timing = attempt.timing;
      engine->ReportSessionEvent(
          BuildGslbResponseEvent(taskUrl, index, names, engine->GetRoomState(), values, now));
    } else {
      engine->ReportSessionEvent(BuildGslbFailureEvent(taskUrl, index, names, attempt.status, attempt.text,
                                                       now - startMs, state->timedOut.load(), attempt.timing,
                                                       now));
    }
  }
  core->cv.notify_all();
}

void RunJoinWorker(std::shared_ptr<Core> core, std::shared_ptr<const JoinRequest> req) {
  const std::string& id = req->joinId;
  const GslbEventNames names = req->Names();
  auto state = std::make_shared<JoinState>();
  state->result.joinId = id;
  state->result.host = req->joinInfo.gslbUrl;

  std::string body = BuildJoinBody(req->joinInfo, req->deviceInfo, req->timestampMs, id, req->roleInfo);
  VELA_LOG(INFO) << "joinId:" << id << ", post body: " << MaskSecrets(body);

  const int64_t startMs = NowUtcMs();
  state->result.startTimeMs = startMs;
  std::vector<std::string> probeList;
  std::vector<std::string> urls = core->TaskUrls(req->joinInfo.gslbUrl, req->maxRequests, &probeList);
  std::string host;
  ParseUrl(req->joinInfo.gslbUrl, &host, nullptr);
  const int taskCount = static_cast<int>(urls.size());

  if (auto engine = Alive(req->engine))
    engine->ReportSessionEvent(BuildGslbClientStartEvent(names, engine->GetRoomState(), taskCount, startMs));

  std::shared_ptr<SchedulingThread> timer = core->options.timerThreadFactory
                                                ? core->options.timerThreadFactory("gslb-client-timer")
                                                : MakeSchedulingThread("gslb-client-timer");
  timer->PostDelayed(
      RTC_FROM_HERE,
      [state, engine = req->engine, names, startMs] {
        state->timedOut.store(true);
        if (auto alive = engine.lock()) {
          int64_t now = NowUtcMs();
          alive->ReportSessionEvent(BuildGslbClient5sTimeoutEvent(names, now - startMs, now));
        }
      },
      core->options.timeoutWatchMs);
  if (req->traceRoute.enabled && req->traceRoute.delayMs >= 0) {
    timer->PostDelayed(
        RTC_FROM_HERE, [probeList] { StartGslbTraceRoute(true, probeList); }, req->traceRoute.delayMs);
  }
  if (req->ping.enabled && req->ping.delayMs >= 0)
    timer->PostDelayed(RTC_FROM_HERE, [probeList] { StartGslbPing(true, probeList); }, req->ping.delayMs);

  VELA_LOG(INFO) << "joinId:" << id << ", task num:" << taskCount;
  for (int i = 0; i < taskCount; ++i) {
    Detach([core, req, state, url = urls[i], i, taskCount, body, host, startMs] {
      RunJoinTask(core, req, state, url, i, taskCount, body, host, startMs);
    });
  }

  {
    std::unique_lock<std::mutex> lock(core->mutex);
    core->cv.wait(lock, [&] {
      return core->destroyed || state->finishedTasks == taskCount || state->result.success;
    });
    if (!core->destroyed) {
      if (auto engine = Alive(req->engine)) {
        int64_t now = NowUtcMs();
        engine->ReportSessionEvent(BuildGslbClientFinishEvent(names, state->result.success, state->timedOut.load(),
                                                              now - startMs, req->joinInfo.gslbUrl, now));
      }
      // Every task has reported (or the join succeeded, which already ended
      // its entry): nothing looks at the entry any more.
      core->active.erase(req->serial);
      if (req->callback)
        req->callback(state->result);
    }
  }
  timer->Clear();
  timer.reset();
}

struct RejoinState {
  int finishedTasks = 0;
  bool success = false;
  std::string resultText;
};

struct RejoinRequest {
  std::string joinId;
  std::string rejoinId;
  std::string gslbUrl;
  std::string userId;
  std::string securityToken;
  std::string body;
  int maxRequests = 0;
  GslbClient::RejoinCallback callback;
  uint64_t serial = 0;
};

void RunRejoinTask(std::shared_ptr<Core> core, std::shared_ptr<const RejoinRequest> req,
                   std::shared_ptr<RejoinState> state, std::string taskUrl, int taskCount, std::string host) {
  const std::string& id = req->rejoinId;
  std::string url = taskUrl + "/v1/users/" + req->userId + "/link-server/";
  Attempt attempt = core->PostWithRetry(id, url, req->body, req->securityToken, host);
  VELA_LOG(INFO) << "rejoinId:" << id << ", resp traceid:" << TraceId(attempt.headers);

  std::lock_guard<std::mutex> lock(core->mutex);
  if (core->destroyed || !core->active.count(req->serial))
    return;
  ++state->finishedTasks;
  VELA_LOG(INFO) << "rejoinId:" << id << ", finish task num:" << state->finishedTasks;
  if (attempt.ok && attempt.status == 200 && !attempt.text.empty()) {
    std::string token = ParseRejoinResponse(id, attempt.text);
    if (!token.empty()) {
      state->success = true;
      state->resultText = token;
      core->active.erase(req->serial);
      VELA_LOG(INFO) << "rejoinId:" << id << ", host: " << taskUrl
                     << ", active response body: " << MaskSecrets(attempt.text);
    }
  } else {
    LogHeaders("rejoinId:", id, attempt.headers);
  }
  if (!state->success && state->finishedTasks == taskCount) {
    if (attempt.ok && attempt.status == 200)
      state->resultText = "rejoin, gslb returned wrong response without token";
    else if (attempt.ok)
      state->resultText = "rejoin, gslb returned wrong status: " + std::to_string(attempt.status);
    else
      state->resultText = "rejoin, connect gslb failed: " + std::to_string(attempt.status) + "(" + attempt.text + ")";
    VELA_LOG(INFO) << "rejoinId:" << id << ", all task failed, last one request success:" << (attempt.ok ? 1 : 0)
                   << ", response status:" << attempt.status << ", response body:" << MaskSecrets(attempt.text);
  }
  core->cv.notify_all();
}

void RunRejoinWorker(std::shared_ptr<Core> core, std::shared_ptr<const RejoinRequest> req) {
  const std::string& id = req->rejoinId;
  VELA_LOG(INFO) << "rejoinId:" << id << ", post body: " << MaskSecrets(req->body);
  auto state = std::make_shared<RejoinState>();
  std::vector<std::string> probeList;
  std::vector<std::string> urls = core->TaskUrls(req->gslbUrl, req->maxRequests, &probeList);
  std::string host;
  ParseUrl(req->gslbUrl, &host, nullptr);
  const int taskCount = static_cast<int>(urls.size());
  VELA_LOG(INFO) << "rejoinId:" << id << ", task num:" << taskCount;
  for (const std::string& url : urls)
    Detach([core, req, state, url, taskCount, host] { RunRejoinTask(core, req, state, url, taskCount, host); });

  std::unique_lock<std::mutex> lock(core->mutex);
  core->cv.wait(lock, [&] { return core->destroyed || state->finishedTasks == taskCount || state->success; });
  if (core->destroyed)
    return;
  core->active.erase(req->serial);
  if (req->callback)
    req->callback(req->joinId, state->success, state->resultText);
}

}  // namespace

GslbClient::GslbClient(bool filterIpv6Hosts, GslbClientOptions options)
    : core_(std::make_shared<Core>(filterIpv6Hosts, std::move(options))) {}

GslbClient::~GslbClient() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->destroyed = true;
  core_->cv.notify_all();
}

void GslbClient::RequestJoin(std::weak_ptr<GslbEngineContext> engine, const std::string& authorization,
                             const GslbJoinInfo& joinInfo, const GslbDeviceInfo& deviceInfo, int64_t timestampMs,
                             const std::string& joinId, const std::string& roleInfo, int maxRequests,
                             JoinCallback callback, GslbProbeConfig traceRoute, GslbProbeConfig ping) {
  auto req = std::make_shared<JoinRequest>();
  req->engine = std::move(engine);
  req->authorization = authorization;
  req->joinInfo = joinInfo;
  req->deviceInfo = deviceInfo;
  req->timestampMs = timestampMs;
  req->joinId = joinId;
  req->roleInfo = roleInfo;
  req->maxRequests = maxRequests;
  req->callback = std::move(callback);
  req->traceRoute = traceRoute;
  req->ping = ping;
  req->serial = core_->Register(joinId);
  std::shared_ptr<const JoinRequest> request = std::move(req);
  Detach([core = core_, request] { RunJoinWorker(core, request); });
}

void GslbClient::RequestRejoin(std::weak_ptr<GslbEngineContext> engine, const std::string& joinId,
                               const std::string& gslbUrl, const std::string& appId, const std::string& userId,
                               const std::string& channelId, const std::string& securityToken,
                               const std::string& participantId, int maxRequests, RejoinCallback callback) {
  auto req = std::make_shared<RejoinRequest>();
  req->joinId = joinId;
  req->rejoinId = "re_" + joinId;
  req->gslbUrl = gslbUrl;
  req->userId = userId;
  req->securityToken = securityToken;
  req->body = BuildRejoinBody(appId, channelId, securityToken, participantId);
  req->maxRequests = maxRequests;
  req->callback = std::move(callback);
  req->serial = core_->Register(req->rejoinId);
  std::shared_ptr<const RejoinRequest> request = std::move(req);
  Detach([core = core_, request] { RunRejoinWorker(core, request); });
}

std::vector<std::string> GslbClient::BuildTaskUrls(const std::string& gslbUrl, int maxRequests,
                                                   const std::set<std::string>& addresses,
                                                   std::vector<std::string>* probeList) {
  std::string host;
  ParseUrl(gslbUrl, &host, nullptr);
  std::vector<std::string> probes{host};
  std::vector<std::string> urls{gslbUrl};
  if (maxRequests > 1) {
    for (const std::string& address : addresses) {
      if (static_cast<int>(urls.size()) >= maxRequests)
        break;
      probes.push_back(address);
      urls.push_back("https://" + address);
    }
    if (static_cast<int>(urls.size()) < maxRequests)
      urls.push_back(gslbUrl);
  }
  if (probeList)
    *probeList = std::move(probes);
  return urls;
}

std::vector<std::string> GslbClient::ActiveRequestIds() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  std::vector<std::string> ids;
  for (const auto& [serial, id] : core_->active)
    ids.push_back(id);
  return ids;
}

int GslbClient::LiveThreads() {
  return g_gslb_threads.load();
}

}  // namespace vela::rtc
