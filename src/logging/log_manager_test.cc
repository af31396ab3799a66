// The log manager: session folders, the "arcrtcLog" section, the file log's
// restarts, session ends and the upload credentials.
#include "src/logging/log_manager.h"

#include <json/json.h>
#include <string.h>

#include <future>
#include <thread>

#include "log_producer/tinyhttp/http_request.h"

#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper_log_settings.h"
#include "src/logging/log_manager_test_support.h"
#include "src/logging/log_service_test_support.h"
#include "src/logging/log_storage_index.h"
#include "src/session/engine_event_reporter.h"
#include "testing/https_server/test_server.h"

namespace vela::rtc {
namespace {

using log_testing::LogManagerCase;
using log_testing::Parse;
using log_testing::Mode;
using log_testing::ReadTree;
using log_testing::SessionFolders;

class LogManagerTest : public LogManagerCase {};

TEST_F(LogManagerTest, SessionFoldersAreMadeBelowTheRootAndReadBack) {
  const std::string root = root_.path() + "/a/b/logs";
  ASSERT_EQ(SetLogDirPath(root.c_str()), 0);
  const std::string first = Folder();
  ASSERT_EQ(SessionFolders(root).size(), 1u);
  EXPECT_EQ(first, root + "/" + SessionFolders(root)[0]);
  EXPECT_EQ(CurrentLogRoot(), root);
  EXPECT_EQ(CurrentLogFolderName(), SessionFolders(root)[0]);
  // "velartc_" + %Y-%m-%dT%H%M%S + milliseconds.
  EXPECT_EQ(CurrentLogFolderName().size(), 8u + 20u) << CurrentLogFolderName();
  EXPECT_EQ(Mode(first), 0700);
  char buffer[512];
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(GetLogDirPath(buffer, sizeof(buffer)), 1);
  EXPECT_EQ(std::string(buffer), first);
  // Exactly the path and its terminator fit, one byte less does not.
  std::string exact(first.size() + 1, 'x');
  EXPECT_EQ(GetLogDirPath(exact.data(), static_cast<int>(exact.size())), 1);
  std::string short_buffer(first.size(), 'x');
  EXPECT_EQ(GetLogDirPath(short_buffer.data(), static_cast<int>(short_buffer.size())), 0);
  EXPECT_EQ(short_buffer[0], '\0');
  // A second call at once never reuses the folder.
  ASSERT_EQ(SetLogDirPath(root.c_str()), 0);
  EXPECT_NE(Folder(), first);
  EXPECT_GT(Folder(), first);
  EXPECT_EQ(SessionFolders(root).size(), 2u);
}

TEST_F(LogManagerTest, RefusedPathsAndLevelSixChangeNothing) {
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  const std::string kept = Folder();
  const std::string file = root_.path() + "/plain";
  { std::ofstream(file) << "x"; }
  const std::string below = file + "/below";
  for (const char* path : {static_cast<const char*>(nullptr), "", file.c_str(), below.c_str()}) {
    EXPECT_EQ(SetLogDirPath(path), kLogRootPathError) << (path ? path : "null");
    EXPECT_EQ(Folder(), kept);
  }
  SetLogLevel(kLogLevelNone);
  char buffer[256] = "unchanged";
  EXPECT_EQ(GetLogDirPath(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(CurrentLogRoot(), "");
  const std::string off = root_.path() + "/off";
  EXPECT_EQ(SetLogDirPath(off.c_str()), -1);
  EXPECT_FALSE(std::filesystem::exists(off));
  SetLogLevel(4);
  EXPECT_EQ(SetLogDirPath(off.c_str()), 0);
  EXPECT_EQ(SessionFolders(off).size(), 1u);
}

// What one "arcrtcLog" section does: before the file log started (at an
// engine's creation or from a server), and after it (a second engine's
// creation, a server's section).
TEST_F(LogManagerTest, SectionEdgeCases) {
  enum How { kServer, kCreation };
  struct Case {
    const char* name;
    const char* started_with;  // the first engine's settings; null: not started
    How how;
    const char* section;
    uint64_t single_mb, disk_mb;
    int level;
    const char* filter;
    bool qls;
  };
  const char* const kFirst = R"({"arcrtcLog":{"level":"info","maxDiskUsageMb":150,"maxSingleFolderMb":50}})";
  const Case cases[] = {
      {"defaults", nullptr, kServer, R"({})", 8, 80, 3, "", true},
      {"built-in defaults", nullptr, kServer, R"({"maxDiskUsageMb":150,"maxSingleFolderMb":50,"level":"info"})", 50,
       150, 3, "", true},
      {"single below 8", nullptr, kServer, R"({"maxDiskUsageMb":100,"maxSingleFolderMb":7})", 8, 80, 3, "", true},
      {"disk above 400", nullptr, kServer, R"({"maxDiskUsageMb":401,"maxSingleFolderMb":8})", 8, 80, 3, "", true},
      {"disk below single", nullptr, kServer, R"({"maxDiskUsageMb":20,"maxSingleFolderMb":30})", 8, 80, 3, "", true},
      {"only one key", nullptr, kServer, R"({"maxDiskUsageMb":100})", 8, 80, 3, "", true},
      {"8 and 8", nullptr, kServer, R"({"maxDiskUsageMb":8,"maxSingleFolderMb":8})", 8, 8, 3, "", true},
      {"400", nullptr, kServer, R"({"maxDiskUsageMb":400,"maxSingleFolderMb":100})", 100, 400, 3, "", true},
      {"limits as text", nullptr, kServer, R"({"maxDiskUsageMb":"100","maxSingleFolderMb":"50"})", 8, 80, 3, "", true},
      {"limits as objects", nullptr, kServer, R"({"maxDiskUsageMb":{},"maxSingleFolderMb":[]})", 8, 80, 3, "", true},
      {"warn", nullptr, kServer, R"({"level":"warn"})", 8, 80, 4, "", true},
      {"error", nullptr, kServer, R"({"level":"error"})", 8, 80, 5, "", true},
      {"built name warning", nullptr, kServer, R"({"level":"warning"})", 8, 80, 4, "", true},
      {"built name verbose", nullptr, kServer, R"({"level":"verbose"})", 8, 80, 2, "", true},
      {"built name sensitive", nullptr, kServer, R"({"level":"sensitive"})", 8, 80, 1, "", true},
      {"none", nullptr, kServer, R"({"level":"none"})", 8, 80, 6, "", true},
      {"a typo keeps the level", nullptr, kServer, R"({"level":"debug"})", 8, 80, 3, "", true},
      {"a number keeps the level", nullptr, kServer, R"({"level":5})", 8, 80, 3, "", true},
      {"upper case keeps the level", nullptr, kServer, R"({"level":"INFO"})", 8, 80, 3, "", true},
      {"level 6 at creation", nullptr, kCreation, R"({"level":"none"})", 8, 80, 6, "", true},
      {"a typo at creation keeps the level", nullptr, kCreation, R"({"level":"debug"})", 8, 80, 3, "", true},
      {"a server before the start", nullptr, kServer, R"({"level":"warn","maxDiskUsageMb":100,"maxSingleFolderMb":50,)"
       R"("filter":"ICE","outputToQls":false})", 50, 100, 4, "ICE", false},
      {"a second engine", kFirst, kCreation, R"({"level":"error","maxDiskUsageMb":100,"maxSingleFolderMb":8,)"
       R"("filter":"x","outputToQls":false})", 50, 150, 3, "", true},
      {"a server after the start", kFirst, kServer, R"({"level":"none","maxDiskUsageMb":20,"maxSingleFolderMb":10,)"
       R"("filter":"ICE","outputToQls":false})", 50, 150, 3, "ICE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLogManagerForTesting();
    ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
    if (c.started_with) {
      InitLogFile(c.started_with);
      ASSERT_TRUE(LogFileStartedForTesting());
    }
    const std::string folder = Folder();
    base::CapturingLogSink log;
    base::ScopedLogSink scoped(&log, base::LogSeverity::kWarning);
    if (c.how == kServer)
      ApplyLogConfig(Parse(c.section));
    else
      InitLogFile(std::string(R"({"arcrtcLog":)") + c.section + "}");
    EXPECT_EQ(MaxSingleFolderBytes(), c.single_mb << 20);
    EXPECT_EQ(MaxDiskUsageBytes(), c.disk_mb << 20);
    EXPECT_EQ(GetLogLevel(), c.level);
    EXPECT_EQ(LogFilterText(), c.filter);
    EXPECT_EQ(LogForwardingEnabled(), c.qls);
    // The file log runs unless the level is 6; started, it stays in its folder.
    EXPECT_EQ(LogFileStartedForTesting(), c.started_with != nullptr || (c.how == kCreation && c.level != 6));
    EXPECT_EQ(Folder(), c.level == 6 ? "" : folder);
    const bool typo = std::string(c.name).find("keeps the level") != std::string::npos;
    EXPECT_EQ(log.LinesContaining("arcrtcLog: unknown level").size(), typo ? 1u : 0u);
  }
}

TEST_F(LogManagerTest, SwitchesAndTheirConversions) {
  struct Case {
    const char* section;
    bool qls, pause, yorb;
    const char* filter;
  };
  const Case cases[] = {
      {R"({"outputToQls":false,"pauseAfterLeave":true,"outputToYorb":false,"filter":"ICE"})", false, true, false,
       "ICE"},
      {R"({"outputToQls":0,"pauseAfterLeave":2,"outputToYorb":null})", false, true, false, ""},
      // Texts, objects and arrays are not flags: the values stay.
      {R"({"outputToQls":"false","pauseAfterLeave":{},"outputToYorb":[1],"filter":{"a":1}})", true, false, true,
       ""},
      {R"({"filter":null})", true, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    ResetLogManagerForTesting();
    ApplyLogConfig(Parse(c.section));
    EXPECT_EQ(LogForwardingEnabled(), c.qls);
    EXPECT_EQ(PauseLogAfterLeave(), c.pause);
    EXPECT_EQ(LogUploadEnabled(), c.yorb);
    EXPECT_EQ(LogFilterText(), c.filter);
  }
  // Not an object: nothing.
  ResetLogManagerForTesting();
  ApplyLogConfig(Parse(R"(["outputToQls",false])"));
  EXPECT_TRUE(LogForwardingEnabled());
}

// Text that is not JSON, not an object or without the section only
// restarts the file log.
TEST_F(LogManagerTest, ConfigurationTextWithoutASectionOnlyRestartsTheFileLog) {
  for (const char* text : {"", "not json", "[1]", R"({"other":{"level":"none"}})", R"({"arcrtcLog":"none"})"}) {
    SCOPED_TRACE(text);
    ResetLogManagerForTesting();
    ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
    ApplyLogConfigText(text);
    EXPECT_TRUE(LogFileStartedForTesting());
    EXPECT_EQ(GetLogLevel(), 3);
    EXPECT_EQ(MaxDiskUsageBytes(), kDefaultMaxDiskUsageBytes);
    VELA_LOG(INFO) << "written after " << text;
    EXPECT_NE(ReadTree(Folder()).find(std::string("written after ") + text), std::string::npos);
  }
}

TEST_F(LogManagerTest, ALoweredBudgetStartsADiskCheckARaisedOneDoesNot) {
  std::atomic<int> checks{0};
  SetLogCleanupStarterForTesting([&] { ++checks; });
  ApplyLogConfig(Parse(R"({"maxDiskUsageMb":150,"maxSingleFolderMb":50})"));
  EXPECT_EQ(checks.load(), 0);  // 80 -> 150
  ApplyLogConfig(Parse(R"({"maxDiskUsageMb":100,"maxSingleFolderMb":50})"));
  EXPECT_EQ(checks.load(), 1);  // 150 -> 100
  ApplyLogConfig(Parse(R"({"maxDiskUsageMb":100,"maxSingleFolderMb":50})"));
  EXPECT_EQ(checks.load(), 1);
  // Every new folder is followed by a check.
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  EXPECT_EQ(checks.load(), 2);
}

// The file log runs in the current folder; after that the constructor's
// entry of a second engine, and sections from the servers, change only the
// four switches.
TEST_F(LogManagerTest, AfterTheFileLogStartedOnlyTheFourSwitchesChange) {
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  const std::string folder = Folder();
  InitLogFile(R"({"arcrtcLog":{"level":"info","maxDiskUsageMb":150,"maxSingleFolderMb":50}})");
  ASSERT_TRUE(LogFileStartedForTesting());
  VELA_LOG(INFO) << "first engine line";
  EXPECT_NE(ReadTree(folder).find("app calls SetLogPathAndLevel to begin this log file"), std::string::npos);
  EXPECT_NE(ReadTree(folder).find("first engine line"), std::string::npos);

  // A second engine: nothing is applied and the files are not reopened
  // (reopening would delete what the first one wrote).
  InitLogFile(R"({"arcrtcLog":{"level":"error","maxDiskUsageMb":100,"maxSingleFolderMb":8,"filter":"x"}})");
  EXPECT_EQ(GetLogLevel(), 3);
  EXPECT_EQ(MaxDiskUsageBytes(), 150ull << 20);
  EXPECT_EQ(LogFilterText(), "");
  EXPECT_NE(ReadTree(folder).find("first engine line"), std::string::npos);
  EXPECT_EQ(Folder(), folder);

  // A server section: the switches only.
  ApplyLogConfig(Parse(R"({"level":"none","maxDiskUsageMb":20,"maxSingleFolderMb":10,"outputToQls":false,)"
                       R"("pauseAfterLeave":true,"filter":"ICE","outputToYorb":false})"));
  EXPECT_EQ(GetLogLevel(), 3);
  EXPECT_EQ(MaxSingleFolderBytes(), 50ull << 20);
  EXPECT_EQ(MaxDiskUsageBytes(), 150ull << 20);
  EXPECT_FALSE(LogForwardingEnabled());
  EXPECT_TRUE(PauseLogAfterLeave());
  EXPECT_EQ(LogFilterText(), "ICE");
  EXPECT_FALSE(LogUploadEnabled());
  EXPECT_TRUE(LogFileStartedForTesting());
  EXPECT_EQ(Folder(), folder);
}

TEST_F(LogManagerTest, AnUnknownLevelAtCreationKeepsLoggingOnANoneLevelSwitchesItOff) {
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  InitLogFile(R"({"arcrtcLog":{"level":"debug"}})");
  EXPECT_EQ(GetLogLevel(), 3);
  EXPECT_TRUE(LogFileStartedForTesting());
  ResetLogManagerForTesting();
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  InitLogFile(R"({"arcrtcLog":{"level":"none"}})");
  EXPECT_EQ(GetLogLevel(), 6);
  EXPECT_FALSE(LogFileStartedForTesting());
  EXPECT_EQ(Folder(), "");
}

TEST_F(LogManagerTest, ASessionEndOpensTheNextFolderAndQueuesTheClosedOne) {
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  const LogSessionInfo info{"c1", "a1", "u1"};
  // Before the file log started: nothing.
  const std::string first = Folder();
  EndLogSessionAndUpload(info);
  EXPECT_EQ(Folder(), first);
  InitLogFile("{}");
  // Upload off: the folder stays open.
  SetLogUploadEnabled(false);
  EndLogSessionAndUpload(info);
  EXPECT_EQ(Folder(), first);
  EXPECT_EQ(LogUploadTasksForTesting(), 0u);
  SetLogUploadEnabled(true);
  VELA_LOG(INFO) << "line of the first session";
  // No credentials yet: the upload does not start, and says why.
  EndLogSessionAndUpload(info);
  const std::string second = Folder();
  EXPECT_NE(second, first);
  EXPECT_EQ(CurrentLogRoot(), root_.path());
  EXPECT_EQ(SessionFolders(root_.path()).size(), 2u);
  EXPECT_TRUE(LogUploadChainActive());
  VELA_LOG(INFO) << "line of the second session";
  const std::string old_text = ReadTree(first);
  const std::string new_text = ReadTree(second);
  EXPECT_NE(old_text.find("line of the first session"), std::string::npos);
  EXPECT_NE(old_text.find("app calls SetLogPathAndLevel to end this log file"), std::string::npos);
  EXPECT_EQ(old_text.find("line of the second session"), std::string::npos);
  EXPECT_NE(new_text.find("line of the second session"), std::string::npos);
  const auto index = ReadLogIndexForTesting(root_.path());
  const std::string name = std::filesystem::path(first).filename().string();
  ASSERT_TRUE(index.count(name));
  EXPECT_EQ(index.at(name).at("error"), "config invalid");
  EXPECT_EQ(index.at(name).at("appId"), "a1");
  EXPECT_EQ(index.at(name).count("status"), 0u);
  EXPECT_EQ(LogUploadTasksForTesting(), 0u);
}

// Without a next folder (the root became a file) a session end changes
// nothing: the file log is not reopened in its folder and nothing is queued.
TEST_F(LogManagerTest, ASessionEndWithoutANextFolderKeepsTheFileLog) {
  const std::string root = root_.path() + "/sub";
  ASSERT_EQ(SetLogDirPath(root.c_str()), 0);
  InitLogFile("{}");
  const std::string folder = Folder();
  std::filesystem::rename(root, root_.path() + "/moved");
  { std::ofstream(root) << "in the way"; }
  EndLogSessionAndUpload({"c1", "a1", "u1"});
  EXPECT_EQ(Folder(), folder);
  EXPECT_FALSE(LogUploadChainActive());
  VELA_LOG(INFO) << "still the moved folder";
  EXPECT_NE(ReadTree(root_.path() + "/moved").find("still the moved folder"), std::string::npos);
}

// A directory set while an engine runs is recorded at once; the file log
// stays in the old folder until the next session end, which closes the
// newly recorded folder and opens yet another.
TEST_F(LogManagerTest, ADirectorySetWhileRunningTakesEffectAtTheNextSessionEnd) {
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  const std::string old_folder = Folder();
  InitLogFile("{}");
  log_testing::ScratchDir other;
  ASSERT_EQ(SetLogDirPath(other.path().c_str()), 0);
  const std::string recorded = Folder();
  VELA_LOG(INFO) << "still the old folder";
  EXPECT_NE(ReadTree(old_folder).find("still the old folder"), std::string::npos);
  EXPECT_EQ(ReadTree(recorded).find("still the old folder"), std::string::npos);
  RecordLogSessionInfo({"c1", "a1", "u1"});
  EndLogSessionAndUpload({"c1", "a1", "u1"});
  EXPECT_EQ(SessionFolders(other.path()).size(), 2u);
  EXPECT_NE(Folder(), recorded);
  VELA_LOG(INFO) << "now the third folder";
  EXPECT_NE(ReadTree(Folder()).find("now the third folder"), std::string::npos);
  const auto index = ReadLogIndexForTesting(other.path());
  const std::string name = std::filesystem::path(recorded).filename().string();
  ASSERT_TRUE(index.count(name));
  EXPECT_EQ(index.at(name).at("error"), "config invalid");
}

TEST_F(LogManagerTest, UploadCredentialsExpireByTheirLifetimeAndAreReplacedWhole) {
  int64_t now = 1000000;
  SetLogManagerClockForTesting([&] { return now; });
  EXPECT_FALSE(LogUploadCredentialsExpiring(10));
  auto link = GetLogManagerLink();
  link->SetLogUploadCredentials("os.join", "bkt", "KID", "SECRET", "STS", 3600);
  struct Step {
    int64_t elapsed;
    bool expiring;
  };
  for (const Step& step : {Step{0, false}, Step{3589, false}, Step{3590, false}, Step{3591, true}}) {
    now = 1000000 + step.elapsed;
    EXPECT_EQ(LogUploadCredentialsExpiring(10), step.expiring) << step.elapsed;
    EXPECT_EQ(link->LogUploadCredentialsExpiring(10), step.expiring) << step.elapsed;
  }
  // A refresh's upload group replaces every text and restarts the clock.
  link->SetLogUploadCredentials("os.refresh", "bkt2", "KID2", "SECRET2", "STS2", 3600);
  const LogUploadCredentials c = GetLogUploadCredentials();
  EXPECT_EQ(c.endpoint, "os.refresh");
  EXPECT_EQ(c.bucket, "bkt2");
  EXPECT_EQ(c.access_key_id, "KID2");
  EXPECT_EQ(c.access_key_secret, "SECRET2");
  EXPECT_EQ(c.security_token, "STS2");
  EXPECT_FALSE(LogUploadCredentialsExpiring(10));
  // Without a token they never expire.
  SetLogUploadCredentials("os", "b", "k", "s", "", 1);
  now += 100000;
  EXPECT_FALSE(LogUploadCredentialsExpiring(10));
}

TEST_F(LogManagerTest, OneIdentifierAndTheInstalledLinkAndBackend) {
  const std::string id = LogManagerId();
  ASSERT_EQ(id.size(), 8u);
  for (char ch : id)
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << id;
  EXPECT_EQ(GetLogManagerLink()->LogManagerId(), id);
  ResetLogManagerForTesting();
  EXPECT_EQ(LogManagerId(), id);
  // The public statics reach the manager.
  LogSettingsBackend* backend = SetLogSettingsBackend(nullptr);
  SetLogSettingsBackend(backend);
  ASSERT_EQ(backend->SetLogDirPath(root_.path().c_str()), 0);
  EXPECT_EQ(backend->GetLogDirPath(), Folder());
  // Listeners: no duplicates, the first receives.
  log_testing::RecordingListener a, b;
  auto link = GetLogManagerLink();
  link->RegisterLogListener(&a);
  link->RegisterLogListener(&b);
  link->RegisterLogListener(&a);
  LogRecordListener* first = nullptr;
  EXPECT_TRUE(WithFirstLogListener([&](LogRecordListener* l) { first = l; }));
  EXPECT_EQ(first, &a);
  link->UnregisterLogListener(&a);
  EXPECT_TRUE(WithFirstLogListener([&](LogRecordListener* l) { first = l; }));
  EXPECT_EQ(first, &b);
  link->UnregisterLogListener(&b);
  EXPECT_FALSE(WithFirstLogListener([&](LogRecordListener*) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace vela::rtc

namespace vela::rtc {
namespace {

// The statistics reporter asks for fresh credentials when the manager says
// the upload credentials expire within 10 s, and the answer's upload group
// replaces them in the manager.
class LogManagerRefreshTest : public log_testing::LogServiceCase {
 protected:
  void SetUp() override {
    LogServiceCase::SetUp();
    if (HasFatalFailure())
      return;
    vela::testing::ScriptedResponse answer;
    answer.status = 200;
    answer.body =
        R"({"logService":{"endpoint":")" + server_->address(0) +
        R"(","project":"proj","logstore":"store","storeBucket":"bkt-2","storeEndpoint":"os.refresh",)"
        R"("credentials":{"securityToken":"STS-2","accessKeySecret":"SECRET-2","accessKeyId":"KID-2",)"
        R"("durationSeconds":3600}},"securityToken":{"securityToken":"NEW-TOKEN"}})";
    ASSERT_TRUE(server_->Script(0, "/v1/users/", {answer}));
  }
  void TearDown() override {
    reporter_.reset();
    LogServiceCase::TearDown();
  }
  // One refresh attempt; the engine token it gave ("" when none came within
  // `wait_ms`: no request is answered at once by nothing).
  std::string Refresh(int wait_ms = 5000) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto future = done->get_future();
    reporter_->RefreshLogServiceToken("https://" + server_->address(0), "u1", "ENGINE-TOKEN", "app1", "ch1",
                                      [done](const std::string& token) { done->set_value(token); });
    if (future.wait_for(std::chrono::milliseconds(wait_ms)) != std::future_status::ready)
      return "";
    return future.get();
  }

  std::unique_ptr<EngineEventReporter> reporter_;
};

TEST_F(LogManagerRefreshTest, ExpiringUploadCredentialsMakeARefreshWhoseAnswerReplacesThem) {
  int64_t now = 5000000;
  SetLogManagerClockForTesting([&] { return now; });
  auto owner = std::make_shared<int>(1);
  // A producer whose own keys never fall due: only the upload credentials
  // decide.
  EngineEventReporterOptions options;
  options.qls.create = [] { return reinterpret_cast<QlsClient*>(0x51); };
  options.qls.set_keys = [](QlsClient*, const char*, const char*, const char*, const char*, const char*,
                            const char*, const char*) {};
  options.qls.need_refresh_keys = [](QlsClient*) { return 0; };
  options.qls.add_log = [](QlsClient*, const char* const*) {};
  options.qls.destroy = [](QlsClient*) {};
  reporter_ = std::make_unique<EngineEventReporter>(options);
  reporter_->SetOwner(owner);
  reporter_->SetLogServiceKeys(server_->address(0), "proj", "store", "STS-1", "2099-01-01T00:00:00Z", "SECRET-1",
                               "KID-1");
  SetLogUploadCredentials("os.join", "bkt-1", "KID-1", "SECRET-1", "STS-1", 3600);
  now += 3589;
  EXPECT_EQ(Refresh(500), "");
  EXPECT_TRUE(server_->Requests("/v1/users/").empty());
  now += 2;
  EXPECT_EQ(Refresh(), "NEW-TOKEN");
  EXPECT_EQ(server_->Requests("/v1/users/").size(), 1u);
  const LogUploadCredentials c = GetLogUploadCredentials();
  EXPECT_EQ(c.endpoint, "os.refresh");
  EXPECT_EQ(c.bucket, "bkt-2");
  EXPECT_EQ(c.access_key_id, "KID-2");
  EXPECT_EQ(c.access_key_secret, "SECRET-2");
  EXPECT_EQ(c.security_token, "STS-2");
  EXPECT_FALSE(LogUploadCredentialsExpiring(10));
}

}  // namespace
}  // namespace vela::rtc
