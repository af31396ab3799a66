// The upload queue and the uploader against the loopback object store: keys,
// signed HTTPS puts with the token and the CRC-64, the archive's content,
// chains, cancels, failures and the index they leave.
#include "src/logging/log_upload_queue.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "object_storage/client_configuration.h"
#include "src/logging/log_file_utils.h"
#include "src/logging/log_manager_test_support.h"
#include "src/logging/log_storage_index.h"
#include "testing/common/child_process.h"
#include "testing/object_store/object_store_fixture.h"

namespace vela::rtc {
namespace {

using log_testing::LogManagerCase;
using log_testing::ReadFile;
using log_testing::ReadTree;
using vela::testing::ObjectStoreFault;
using vela::testing::ObjectStoreMatch;
using vela::testing::ObjectStoreServer;
using vela::testing::WaitUntil;

constexpr char kBucket[] = "vela-logs";

TEST(LogObjectKeyTest, DateFromTheFolderName) {
  const LogSessionInfo info{"c1", "a1", "u1"};
  struct Case {
    const char* folder;
    const char* key;
  };
  const Case cases[] = {
      {"velartc_2024-05-01T093005042", "a1/2024-05-01/c1/u1/velartc_2024-05-01T093005042.zip"},
      {"velartc_2024-05-01", "a1/2024-05-01/c1/u1/velartc_2024-05-01.zip"},
      {"2024T1", "a1/2024/c1/u1/2024T1.zip"},
      {"plain", "a1//c1/u1/plain.zip"},
      {"xT_y", "a1//c1/u1/xT_y.zip"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildLogObjectKey(c.folder, info), c.key) << c.folder;
}

// Keeps every report of one uploader.
class RecordingUploaderListener : public UploaderListener {
 public:
  void OnStart() override { Add("start"); }
  void OnEnd(bool succeeded) override { Add(succeeded ? "end ok" : "end failed"); }
  void OnError(int32_t code, const std::string& message) override {
    Add("error " + std::to_string(code) + " " + message);
  }
  void OnProcess(int64_t transferred, int64_t total) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_progress_ = {transferred, total};
  }
  std::vector<std::string> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::pair<int64_t, int64_t> last_progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_progress_;
  }
  bool Ended() const {
    for (const std::string& r : reports())
      if (r.rfind("end", 0) == 0)
        return true;
    return false;
  }

 private:
  void Add(const std::string& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(r);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
  std::pair<int64_t, int64_t> last_progress_{0, 0};
};

class LogUploadTest : public LogManagerCase {
 protected:
  void SetUp() override {
    LogManagerCase::SetUp();
    ASSERT_TRUE(pki_.ok());
    ObjectStoreServer::Options options;
    options.buckets = {kBucket};
    store_ = ObjectStoreServer::Start(pki_, options);
    ASSERT_TRUE(store_);
    NimbusCloud::YORB::TransportSettings transport;
    transport.ca_file = store_->ca_file();
    transport.direct = true;
    NimbusCloud::YORB::SetTransportSettings(transport);
    creds_ = store_->temporary();
    // As the scheduling answer names it: no scheme.
    SetLogUploadCredentials(store_->address(), kBucket, creds_.id, creds_.secret, creds_.token, 3600);
    log_sink_ = std::make_unique<base::ScopedLogSink>(&log_, base::LogSeverity::kVerbose);
  }
  void TearDown() override {
    CancelLogUploads(true);
    // Workers of cancelled uploads end on their own; give them their time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log_sink_.reset();
    for (const std::string& secret : {creds_.secret, creds_.token})
      EXPECT_FALSE(log_.Contains(secret)) << "a secret in the engine log";
    LogManagerCase::TearDown();
    NimbusCloud::YORB::SetTransportSettings({});
  }

  // A session folder with files (relative path, text).
  std::string MakeFolder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string folder = root_.path() + "/" + name;
    for (const auto& [path, text] : files) {
      std::filesystem::create_directories(std::filesystem::path(folder + "/" + path).parent_path());
      std::ofstream(folder + "/" + path) << text;
    }
    std::filesystem::create_directories(folder);
    return folder;
  }
  std::map<std::string, std::string> Section(const std::string& name) {
    const auto index = ReadLogIndexForTesting(root_.path());
    const auto it = index.find(name);
    return it == index.end() ? std::map<std::string, std::string>()
                             : std::map<std::string, std::string>(it->second.begin(), it->second.end());
  }
  bool WaitStatus(const std::string& name, const std::string& status, int timeout_ms = 20000) {
    return WaitUntil([&] { return Section(name)["status"] == status; }, timeout_ms);
  }
  std::vector<vela::testing::ObjectStoreRequest> Puts() {
    std::vector<vela::testing::ObjectStoreRequest> puts;
    for (auto& r : store_->Requests())
      if (r.method == "PUT")
        puts.push_back(r);
    return puts;
  }
  // The stored archive's entries (name, bytes), read by Python's zipfile
  // after `unzip -t` passed.
  std::map<std::string, std::string> StoredEntries(const std::string& key) {
    const std::string path = work_.path() + "/stored.zip";
    EXPECT_TRUE(store_->SaveObject(kBucket, key, path)) << key;
    EXPECT_EQ(system(("unzip -tq '" + path + "' > /dev/null").c_str()), 0);
    const std::string listing = work_.path() + "/entries.txt";
    const std::string script =
        "import sys,zipfile,binascii\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "o=open(sys.argv[2],'w')\n"
        "for i in z.infolist(): o.write(i.filename+' '+binascii.hexlify(z.read(i)).decode()+'\\n')\n";
    const std::string script_path = work_.path() + "/read.py";
    std::ofstream(script_path) << script;
    EXPECT_EQ(system(("python3 '" + script_path + "' '" + path + "' '" + listing + "'").c_str()), 0);
    std::map<std::string, std::string> entries;
    std::istringstream lines(ReadFile(listing));
    std::string name, hex;
    while (lines >> name) {
      hex.clear();
      std::getline(lines, hex);
      if (!hex.empty() && hex[0] == ' ')
        hex.erase(0, 1);
      std::string bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      entries[name] = bytes;
    }
    return entries;
  }

  vela::testing::TestPki pki_;
  std::unique_ptr<ObjectStoreServer> store_;
  vela::testing::ObjectStoreCredentials creds_;
  log_testing::ScratchDir work_;
  base::CapturingLogSink log_;
  std::unique_ptr<base::ScopedLogSink> log_sink_;
};

TEST_F(LogUploadTest, AClosedFolderGoesUpSignedWithTheTokenAndUnzipsToItsFiles) {
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  InitLogFile("{}");
  const std::string closing = Folder();
  const std::string name = CurrentLogFolderName();
  std::ofstream(closing + "/sub/extra.txt") << "";  // no parent yet: not made
  std::filesystem::create_directories(closing + "/sub");
  std::ofstream(closing + "/sub/extra.txt") << "extra text";
  std::ofstream(closing + "/.hidden") << "hidden";
  VELA_LOG(INFO) << "marker of the closing session";
  const LogSessionInfo info{"c1", "a1", "u1"};
  RecordLogSessionInfo(info);
  EndLogSessionAndUpload(info);
  ASSERT_TRUE(WaitStatus(name, "success")) << Section(name)["error"];
  const std::string key = "a1/" + name.substr(8, 10) + "/c1/u1/" + name + ".zip";
  const auto puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  const auto& put = puts[0];
  EXPECT_EQ(put.scheme, "https");
  EXPECT_EQ(put.bucket, kBucket);
  EXPECT_EQ(put.key, key);
  EXPECT_EQ(put.verdict, "ok") << put.message;
  EXPECT_EQ(put.auth, "header");
  EXPECT_EQ(put.access_key_id, creds_.id);
  EXPECT_EQ(put.Header("x-yorb-security-token"), creds_.token);
  EXPECT_EQ(put.status, 200);
  const auto object = store_->Object(kBucket, key);
  ASSERT_TRUE(object);
  EXPECT_NE(object->crc64, 0u);
  // The archive holds the folder's files under the folder's name.
  const auto entries = StoredEntries(key);
  EXPECT_EQ(entries.at(name + "/sub/extra.txt"), "extra text");
  EXPECT_FALSE(entries.count(name + "/.hidden"));
  bool marker = false;
  for (const auto& [entry, bytes] : entries) {
    EXPECT_EQ(entry.rfind(name + "/", 0), 0u) << entry;
    marker = marker || bytes.find("marker of the closing session") != std::string::npos;
  }
  EXPECT_TRUE(marker);
  // The index says so, and the archive is gone.
  auto section = Section(name);
  EXPECT_EQ(section["appId"], "a1");
  EXPECT_EQ(section["channelId"], "c1");
  EXPECT_EQ(section["userId"], "u1");
  EXPECT_FALSE(section["start"].empty());
  EXPECT_FALSE(section["end"].empty());
  EXPECT_EQ(section.count("error"), 0u);
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(closing + ".zip"); }, 2000));
  EXPECT_FALSE(std::filesystem::exists(closing + ".tmp"));
  EXPECT_TRUE(log_.Contains("Uploader::OnStart"));
  EXPECT_TRUE(log_.Contains("Uploader::OnProcess => 1 "));
  EXPECT_TRUE(log_.Contains("Uploader::OnEnd"));
  // The new current folder was never uploaded.
  EXPECT_EQ(Puts().size(), 1u);
}

// Three folders wait; one session end uploads its own, then the three one
// after another. The current folder, though its session is recorded, and a
// folder whose upload is running are never chained.
TEST_F(LogUploadTest, ASessionEndChainsTheWaitingFoldersOneAfterAnother) {
  const LogSessionInfo old_info{"c0", "a0", "u0"};
  std::vector<std::string> waiting;
  for (const char* name : {"velartc_2024-01-01T000000001", "velartc_2024-01-02T000000001",
                           "velartc_2024-01-03T000000001"}) {
    MakeFolder(name, {{"webrtc_1", std::string("old log of ") + name}});
    WriteLogSessionInfo(root_.path(), name, old_info);
    waiting.push_back(name);
  }
  // One already went up: never again.
  MakeFolder("velartc_2023-12-31T000000001", {{"webrtc_1", "done"}});
  WriteLogSessionInfo(root_.path(), "velartc_2023-12-31T000000001", old_info);
  UpdateLogUploadStatus(root_.path(), "velartc_2023-12-31T000000001", true);
  // One is being uploaded by someone else (it holds the folder's lock), and
  // its put stalls.
  const std::string busy = "velartc_2024-01-04T000000001";
  MakeFolder(busy, {{"webrtc_1", "busy"}});
  WriteLogSessionInfo(root_.path(), busy, old_info);
  LogFolderLock busy_lock;
  ASSERT_TRUE(busy_lock.TryLock(root_.path() + "/" + busy));

  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  InitLogFile("{}");
  const std::string closing = CurrentLogFolderName();
  RecordLogSessionInfo({"c1", "a1", "u1"});
  EndLogSessionAndUpload({"c1", "a1", "u1"});
  // The join of the next session recorded at once (as a chained upload can
  // see it).
  RecordLogSessionInfo({"c2", "a2", "u2"});
  const std::string current = CurrentLogFolderName();
  for (const std::string& name : waiting)
    ASSERT_TRUE(WaitStatus(name, "success")) << name << ": " << Section(name)["error"];
  ASSERT_TRUE(WaitStatus(closing, "success"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto puts = Puts();
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[0].key, BuildLogObjectKey(closing, {"c1", "a1", "u1"}));
  std::set<std::string> keys;
  for (size_t i = 0; i < puts.size(); ++i) {
    keys.insert(puts[i].key);
    EXPECT_EQ(puts[i].verdict, "ok");
    // One after another: each starts after the one before was answered.
    if (i > 0) {
      EXPECT_GE(puts[i].arrival_ms, puts[i - 1].end_ms) << i;
    }
  }
  for (const std::string& name : waiting)
    EXPECT_TRUE(keys.count(BuildLogObjectKey(name, old_info))) << name;
  EXPECT_TRUE(Section(current)["status"].empty());
  EXPECT_TRUE(Section(busy)["status"].empty());
  EXPECT_TRUE(std::filesystem::exists(root_.path() + "/" + current));
}

// Folder upload switched off while an upload runs: that upload ends, no
// waiting folder is chained, and the next session end keeps the folder open.
TEST_F(LogUploadTest, UploadSwitchedOffEndsTheChain) {
  MakeFolder("velartc_2024-01-01T000000001", {{"webrtc_1", "waits"}});
  WriteLogSessionInfo(root_.path(), "velartc_2024-01-01T000000001", {"c0", "a0", "u0"});
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  InitLogFile("{}");
  const std::string closing = CurrentLogFolderName();
  // The worker waits until upload is off.
  std::promise<void> off;
  std::shared_future<void> gate = off.get_future().share();
  SetUploaderWorkerHookForTesting([gate] { gate.wait(); });
  EndLogSessionAndUpload({"c1", "a1", "u1"});
  SetLogUploadEnabled(false);
  off.set_value();
  SetUploaderWorkerHookForTesting(nullptr);
  ASSERT_TRUE(WaitStatus(closing, "success"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Puts().size(), 1u);
  EXPECT_TRUE(Section("velartc_2024-01-01T000000001")["status"].empty());
  const std::string open = Folder();
  EndLogSessionAndUpload({"c1", "a1", "u1"});
  EXPECT_EQ(Folder(), open);
  EXPECT_EQ(Puts().size(), 1u);
}

TEST_F(LogUploadTest, AJoinDuringAStalledUploadAbortsItAndTheFolderWaits) {
  // The store holds its answer back far longer than the test waits for the
  // cancel to end the transfer.
  constexpr int kStallMs = 2500;
  ASSERT_TRUE(store_->AddFault({.method = "PUT"}, {{.times = 1, .stall_ms = kStallMs, .stall_at = -1}}));
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  InitLogFile("{}");
  const std::string stalled = CurrentLogFolderName();
  RecordLogSessionInfo({"c1", "a1", "u1"});
  EndLogSessionAndUpload({"c1", "a1", "u1"});
  ASSERT_TRUE(WaitUntil([&] { return Puts().size() == 1 && Puts()[0].body_bytes > 0; }, 10000));
  EXPECT_EQ(Section(stalled)["status"], "start");
  EXPECT_EQ(Puts()[0].end_ms, 0);
  // The join: the client gives up at once, long before the store answers.
  const auto cancel = std::chrono::steady_clock::now();
  CancelLogUploads(true);
  EXPECT_FALSE(LogUploadChainActive());
  EXPECT_EQ(LogUploadTasksForTesting(), 0u);
  ASSERT_TRUE(log_.WaitFor("Uploader::OnEnd", 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - cancel, std::chrono::milliseconds(kStallMs / 2));
  EXPECT_TRUE(log_.Contains("Uploader::OnError => 3 "));
  // The store finds the connection gone when its answer is due: nothing was
  // answered to the client.
  ASSERT_TRUE(WaitUntil([&] { return Puts()[0].end_ms != 0; }, kStallMs + 5000));
  EXPECT_EQ(store_->Object(kBucket, BuildLogObjectKey(stalled, {"c1", "a1", "u1"})).has_value(),
            Puts()[0].status == 200)
      << "status " << Puts()[0].status;
  // The cancelled task is gone: the index keeps the upload's start, so the
  // folder waits.
  EXPECT_EQ(Section(stalled)["status"], "start");
  EXPECT_TRUE(std::filesystem::exists(root_.path() + "/" + stalled));
  RecordLogSessionInfo({"c2", "a2", "u2"});
  // A later session end takes it along.
  EndLogSessionAndUpload({"c2", "a2", "u2"});
  ASSERT_TRUE(WaitStatus(stalled, "success")) << Section(stalled)["error"];
  EXPECT_TRUE(store_->Object(kBucket, BuildLogObjectKey(stalled, {"c1", "a1", "u1"})));
}

// Another process holds a session folder of the same root: uploads, chains
// and disk checks leave it whole until that process lets it go.
TEST_F(LogUploadTest, TwoProcessesOnOneRootLeaveEachOthersOpenFolderAlone) {
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  pid_t pid = -1;
  ASSERT_TRUE(vela::testing::SpawnChild({VELA_LOG_FOLDER_HOLDER, root_.path()},
                                        {.in = to_child[0], .out = from_child[1], .err = -1}, &pid));
  close(to_child[0]);
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  char line[1024] = {0};
  ASSERT_NE(fgets(line, sizeof(line), out), nullptr);
  fclose(out);
  std::string held(line);
  held.erase(held.find_last_not_of('\n') + 1);
  const std::string held_name = std::filesystem::path(held).filename().string();
  ASSERT_TRUE(std::filesystem::is_directory(held)) << held;
  EXPECT_EQ(Section(held_name)["appId"], "a9");  // it waits, as far as the index goes
  // Made long ago, so that the disk check would take it first.
  const timeval old_times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimes(held.c_str(), old_times), 0);
  const std::string unheld = MakeFolder("velartc_1999-12-31T000000001", {{"f", std::string(4096, 'u')}});
  ASSERT_EQ(utimes(unheld.c_str(), old_times), 0);
  WriteLogSessionInfo(root_.path(), "velartc_1999-12-31T000000001", {"c0", "a0", "u0"});

  // This process's session ends: its own folder and the waiting one go up,
  // the held one does not.
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  InitLogFile("{}");
  const std::string mine = CurrentLogFolderName();
  RecordLogSessionInfo({"c1", "a1", "u1"});
  EndLogSessionAndUpload({"c1", "a1", "u1"});
  ASSERT_TRUE(WaitStatus(mine, "success"));
  ASSERT_TRUE(WaitStatus("velartc_1999-12-31T000000001", "success"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Puts().size(), 2u);
  EXPECT_TRUE(Section(held_name)["status"].empty());
  EXPECT_FALSE(std::filesystem::exists(held + ".zip"));
  EXPECT_FALSE(std::filesystem::exists(held + ".tmp"));

  // A disk check with no budget at all: six newer folders are kept, of the
  // older ones the held folder stays and the other goes.
  for (int i = 0; i < 6; ++i)
    MakeFolder("velartc_2030-01-0" + std::to_string(i + 1) + "T000000001", {{"f", "x"}});
  ASSERT_EQ(utimes(unheld.c_str(), old_times), 0);
  CleanupLogFolders(root_.path(), 1, 0);
  EXPECT_TRUE(std::filesystem::is_directory(held));
  EXPECT_NE(ReadTree(held).find("a line of the holding process"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(unheld));

  // Let go: the folder is free for this process's uploads now.
  close(to_child[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(LogFolderLock::IsLocked(held));
}

// A process that returns from main while its upload is zipping, sending or
// chaining (the folders of the earlier rows wait in the same root): the exit
// ends in time, without a crash, and leaves nothing that keeps its folder
// from going up whole later.
TEST_F(LogUploadTest, AnExitDuringAnUploadEndsCleanly) {
  std::vector<std::string> left;
  for (const char* exit_after_ms : {"100", "700", "1200", "1800"}) {
    SCOPED_TRACE(exit_after_ms);
    int from_child[2];
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(vela::testing::SpawnChild({VELA_LOG_FOLDER_HOLDER, root_.path(), store_->address(), kBucket,
                                           creds_.id, creds_.secret, creds_.token, store_->ca_file(), exit_after_ms},
                                          {.in = -1, .out = from_child[1], .err = -1}, &pid));
    close(from_child[1]);
    // The child names its session folder before it starts the upload.
    std::string folder;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n')
      folder.push_back(c);
    close(from_child[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(status));
    EXPECT_LT(took, std::chrono::seconds(8));
    ASSERT_FALSE(folder.empty());
    left.push_back(folder);
  }
  // How far each child got depends on the machine's load; a session end
  // here chains every folder not yet up, so each reaches the store as an
  // archive that tests whole, and no archive or partial one stays beside
  // it. The disk check may take an older row's folder once newer ones are
  // written, never the last row's: it keeps the five newest.
  ASSERT_EQ(SetLogDirPath(root_.path().c_str()), 0);
  InitLogFile("{}");
  RecordLogSessionInfo({"c1", "a1", "u1"});
  EndLogSessionAndUpload({"c1", "a1", "u1"});
  for (size_t i = 0; i < left.size(); ++i) {
    const std::string& folder = left[i];
    const std::string name = std::filesystem::path(folder).filename().string();
    SCOPED_TRACE(name);
    const bool last = i + 1 == left.size();
    ASSERT_TRUE(WaitUntil(
        [&] { return Section(name)["status"] == "success" || (!last && !std::filesystem::exists(folder)); }, 90000))
        << Section(name)["status"] << " / " << Section(name)["error"];
    if (Section(name)["status"] != "success")
      continue;
    const std::string stored = work_.path() + "/stored.zip";
    ASSERT_TRUE(store_->SaveObject(kBucket, BuildLogObjectKey(name, {"c9", "a9", "u9"}), stored));
    EXPECT_EQ(system(("unzip -tq '" + stored + "' > /dev/null").c_str()), 0);
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(folder + ".zip"); }, 2000));
    EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));
  }
}

// What a failed upload leaves in the index, and the chain it ends.
TEST_F(LogUploadTest, FailuresLeaveTheirTraceAndEndTheChain) {
  struct Case {
    const char* name;
    std::vector<ObjectStoreFault> faults;
    bool empty_credentials;
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"empty credentials", {}, true, "", "config invalid"},
      {"refused", {{.times = -1, .status = 403, .code = "AccessDenied", .message = "no\r\n[velartc_x]\nk = v"}},
       false, "failed", "no"},
      {"wrong CRC-64", {{.times = -1, .crc = "wrong"}}, false, "failed", "Crc64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLogManagerForTesting();
    ASSERT_TRUE(store_->ClearFaults());
    if (!c.faults.empty()) {
      ASSERT_TRUE(store_->AddFault({.method = "PUT"}, c.faults));
    }
    if (c.empty_credentials)
      SetLogUploadCredentials("", "", "", "", "", 0);
    else
      SetLogUploadCredentials(store_->address(), kBucket, creds_.id, creds_.secret, creds_.token, 3600);
    log_testing::ScratchDir root;
    const std::string next = "velartc_2024-02-01T000000001";
    std::filesystem::create_directories(root.path() + "/" + next);
    std::ofstream(root.path() + "/" + next + "/f") << "waits";
    WriteLogSessionInfo(root.path(), next, {"c0", "a0", "u0"});
    ASSERT_EQ(SetLogDirPath(root.path().c_str()), 0);
    InitLogFile("{}");
    const std::string name = CurrentLogFolderName();
    const std::string folder = Folder();
    const size_t puts_before = Puts().size();
    EndLogSessionAndUpload({"c1", "a1", "u1"});
    const auto section = [&] {
      const auto index = ReadLogIndexForTesting(root.path());
      return index.count(name) ? index.at(name) : LogStorageIndex::Section();
    };
    ASSERT_TRUE(WaitUntil([&] { return section().count("error") && section()["status"] == c.status; }, 20000))
        << section()["status"] << " / " << section()["error"];
    EXPECT_NE(section()["error"].find(c.error), std::string::npos) << section()["error"];
    EXPECT_EQ(section()["error"].find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(section()["appId"], "a1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The waiting folder was not chained, and nothing else came in.
    const auto index = ReadLogIndexForTesting(root.path());
    EXPECT_EQ(index.at(next).count("status"), 0u);
    EXPECT_EQ(index.count("velartc_x"), 0u);
    EXPECT_EQ(Puts().size() - puts_before, c.empty_credentials ? 0u : 1u);
    EXPECT_EQ(LogUploadTasksForTesting(), c.empty_credentials ? 0u : 1u);
    if (!c.empty_credentials) {
      // The archive stays for a later try, and holds no secret.
      EXPECT_TRUE(std::filesystem::exists(folder + ".zip"));
      const std::string zip = ReadFile(folder + ".zip");
      EXPECT_EQ(zip.find(creds_.secret), std::string::npos);
      EXPECT_EQ(zip.find(creds_.token), std::string::npos);
    }
    const std::string tree = ReadTree(root.path());
    EXPECT_EQ(tree.find(creds_.secret), std::string::npos);
    EXPECT_EQ(tree.find(creds_.token), std::string::npos);
    CancelLogUploads(false);
    EXPECT_EQ(LogUploadTasksForTesting(), 0u);
  }
}

// The uploader alone: its checks, and exactly one end for every started
// upload.
TEST_F(LogUploadTest, EveryStartedUploadEndsOnce) {
  const UploaderConfig config{store_->address(), kBucket, creds_.id, creds_.secret, creds_.token};
  const std::string folder = MakeFolder("velartc_2024-03-01T000000001", {{"a.log", std::string(300000, 'a')}});
  const std::string empty = MakeFolder("velartc_2024-03-02T000000001", {{".only-hidden", "x"}});
  struct Case {
    const char* name;
    UploaderConfig config;
    std::string folder, key;
    bool cancel_first;
    bool started;
    std::vector<std::string> reports;
  };
  UploaderConfig no_token = config;
  no_token.security_token.clear();
  UploaderConfig no_bucket = config;
  no_bucket.bucket.clear();
  const Case cases[] = {
      {"no bucket", no_bucket, folder, "k", false, false, {"error 1 config invalid"}},
      {"no key", config, folder, "", false, false, {"error 2 filepath not set or objectName not set"}},
      {"no file to zip", config, empty, "k2", false, true, {"error 2 zip file invalid", "end failed"}},
      {"cancelled before the worker ran", config, folder, "k3", true, true, {"end failed"}},
      // A temporary key without its token: the store refuses it.
      {"token missing", no_token, folder, "k4", false, true, {"start", "error 3 ", "end failed"}},
      {"uploaded", config, folder, "k5", false, true, {"start", "end ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUploaderListener listener;
    auto uploader = GetUploaderFactory().Create(c.config);
    uploader->SetListener(&listener);
    uploader->SetSource(c.folder, c.key);
    bool started = false;
    if (c.cancel_first) {
      // The worker waits at its first step until the cancel came.
      std::promise<void> cancelled;
      std::shared_future<void> gate = cancelled.get_future().share();
      SetUploaderWorkerHookForTesting([gate] { gate.wait(); });
      started = uploader->Start();
      uploader->Cancel();
      cancelled.set_value();
      SetUploaderWorkerHookForTesting(nullptr);
    } else {
      started = uploader->Start();
    }
    EXPECT_EQ(started, c.started);
    if (started) {
      ASSERT_TRUE(WaitUntil([&] { return listener.Ended(); }, 20000));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto reports = listener.reports();
    ASSERT_EQ(reports.size(), c.reports.size()) << ::testing::PrintToString(reports);
    for (size_t i = 0; i < reports.size(); ++i)
      EXPECT_EQ(reports[i].rfind(c.reports[i], 0), 0u) << reports[i];
    if (std::string(c.name) == "uploaded") {
      EXPECT_EQ(listener.last_progress().first, listener.last_progress().second);
      EXPECT_GT(listener.last_progress().second, 0);
      EXPECT_FALSE(uploader->Start());  // a finished uploader waits for a cancel
      EXPECT_EQ(listener.reports().back(), "error 4 already started");
      uploader->RemoveArchive();
      EXPECT_FALSE(std::filesystem::exists(folder + ".zip"));
    }
    uploader->SetListener(nullptr);
  }
}

// A store that keeps the put alive with a trickle: the uploader's deadline
// ends it, and the run ends failed.
TEST_F(LogUploadTest, APutDrippingPastItsDeadlineFails) {
  vela::testing::ObjectStoreFault drip;
  drip.times = -1;
  drip.drip_ms = 200;
  ASSERT_TRUE(store_->AddFault({.method = "PUT", .key = "drip"}, {drip}));
  UploaderConfig config{store_->address(), kBucket, creds_.id, creds_.secret, creds_.token};
  config.put_deadline_ms = 300;
  const std::string folder = MakeFolder("velartc_2024-03-03T000000001", {{"a.log", std::string(1000, 'a')}});
  RecordingUploaderListener listener;
  auto uploader = GetUploaderFactory().Create(config);
  uploader->SetListener(&listener);
  uploader->SetSource(folder, "drip");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(uploader->Start());
  ASSERT_TRUE(WaitUntil([&] { return listener.Ended(); }, 20000));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::cout << "log upload dripping past a 300 ms deadline: " << ms << " ms\n";
  const auto reports = listener.reports();
  ASSERT_EQ(reports.size(), 3u) << ::testing::PrintToString(reports);
  EXPECT_EQ(reports[1].rfind("error 3 ", 0), 0u) << reports[1];
  EXPECT_EQ(reports[2], "end failed");
  // Four attempts of 300 ms and the waits of 300, 600 and 1200 ms between them.
  EXPECT_LT(ms, 6000);
  uploader->SetListener(nullptr);
  uploader->RemoveArchive();
}

}  // namespace
}  // namespace vela::rtc
