// The engine with the platform's device monitor: what the monitor collects
// reaches the engine's statistics once, and the join request's device
// description.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_test_fakes.h"
#include "src/linux/engine_device_monitor_linux.h"
#include "src/scheduling/gslb_client_messages.h"
#include "src/session/session_scheduling.h"

namespace vela::rtc {
namespace monitor_join_test {
namespace {

// Keeps the device description of each join request; never answers.
class DeviceRecordingScheduling : public SessionScheduling {
 public:
  void RequestJoin(std::weak_ptr<GslbEngineContext>, const std::string&, const GslbJoinInfo& info,
                   const GslbDeviceInfo& device, int64_t, const std::string& join_id, const std::string&, int,
                   GslbClient::JoinCallback, GslbProbeConfig, GslbProbeConfig) override {
    std::lock_guard<std::mutex> lock(mutex_);
    joins_.push_back({info, device, join_id});
    cv_.notify_all();
  }
  void RequestRejoin(std::weak_ptr<GslbEngineContext>, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&, const std::string&, const std::string&, int,
                     GslbClient::RejoinCallback) override {}

  struct Join {
    GslbJoinInfo info;
    GslbDeviceInfo device;
    std::string join_id;
  };
  bool WaitForJoin(Join* join) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !joins_.empty(); }))
      return false;
    *join = joins_.back();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Join> joins_;
};

TEST(EngineMonitorTest, JoinRequestCarriesTheLinuxDeviceDescription) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);

  EngineFakes fakes;
  auto scheduling = std::make_shared<DeviceRecordingScheduling>();
  fakes.options.scheduling = scheduling;
  EngineCollaborators collaborators = fakes.Collaborators();
  collaborators.device_monitor = DefaultEngineCollaborators().device_monitor;
  ASSERT_TRUE(collaborators.device_monitor);
  std::shared_ptr<RtcEngineImpl> engine = RtcEngineImpl::Create(nullptr, collaborators, fakes.options);
  engine->SetEngineEventListener(&fakes.listener);

  // The monitor reports on the engine's task thread once: the description,
  // then the initial network type.
  ASSERT_TRUE(log.WaitFor("[DeviceMonitor] hardware info ready, os_name:Linux, os_version:" +
                              std::string(names.release) + ", device_model_name:linux, udid:" + names.nodename,
                          5000));
  ASSERT_TRUE(fakes.recorder->WaitFor("stats:network_type"));
  EXPECT_EQ(fakes.recorder->With("stats:hardware"), std::vector<std::string>{"stats:hardware Linux"});
  const int network_type = DeviceMonitorLinux().DetectNetworkType();
  EXPECT_EQ(fakes.recorder->With("stats:network_type"),
            std::vector<std::string>{Line("stats:network_type", network_type, 1)});

  RtcEngineAuthInfo auth;
  auth.appId = "app";
  auth.channelId = "chan";
  auth.userId = "alice";
  auth.token = "APP-TOKEN";
  auth.gslbServer = "https://127.0.0.1:1";
  ASSERT_EQ(engine->JoinChannel(auth, "Alice"), 0);
  DeviceRecordingScheduling::Join join;
  ASSERT_TRUE(scheduling->WaitForJoin(&join));

  // The request body the scheduling client sends for this description.
  const std::string body = BuildJoinBody(join.info, join.device, 1, join.join_id, "", GslbHardwareDescription());
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &root, &errors)) << errors;
  const Json::Value& specs = root["deviceSpecs"];
  EXPECT_EQ(specs["platform"].asString(), "Linux");
  EXPECT_EQ(specs["osv"].asString(), names.release);
  EXPECT_EQ(specs["manu"].asString(), "unknown");
  EXPECT_EQ(specs["model"].asString(), "linux");
  EXPECT_EQ(root["deviceId"].asString(), names.nodename);

  fakes.Destroy(engine);
}

TEST(EngineMonitorTest, EnginesReleasedBeforeTheMonitorReportsHearNothing) {
  // Each engine is shut down at once, while the monitor's collection task or
  // its relays may still be queued on the task thread: nothing of them may
  // run against the released engine (the address sanitizer build sees it).
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EngineFakes fakes;
    EngineCollaborators collaborators = fakes.Collaborators();
    collaborators.device_monitor = DefaultEngineCollaborators().device_monitor;
    std::shared_ptr<RtcEngineImpl> engine = RtcEngineImpl::Create(nullptr, collaborators, fakes.options);
    fakes.Destroy(engine);
    // Whatever reached the engine before it went, it came once at most.
    EXPECT_LE(fakes.recorder->Count("stats:hardware"), 1);
    EXPECT_LE(fakes.recorder->Count("stats:network_type"), 1);
  }
}

}  // namespace
}  // namespace monitor_join_test
}  // namespace vela::rtc
