// Log folders end to end: an engine of the call stage joins and leaves with
// the object-store credentials of its scheduling answer; its closed session
// folder, and the folders that waited beside it, reach the loopback object
// store over HTTPS, signed, with the token and the CRC-64 the store checks.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "src/logging/log_store_call_stage.h"
// After the stage: its media headers need the engine's namespaces first.
#include "src/logging/log_storage_index.h"

namespace vela::onepc_e2e {
namespace {

constexpr const char* kBucket = kLogBucket;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LogUploadCallTest : public LogStoreCallTest {
 protected:
  // The stored archive's entries and their bytes, read by Python's zipfile
  // once `unzip -t` passed.
  std::map<std::string, std::string> Entries(const std::string& key) {
    const std::string zip = work_dir_ + "/stored.zip";
    const std::string dir = work_dir_ + "/unzipped";
    EXPECT_TRUE(store_->SaveObject(kBucket, key, zip));
    EXPECT_EQ(system(("unzip -tq '" + zip + "' > /dev/null").c_str()), 0);
    std::filesystem::remove_all(dir);
    const std::string extract = "python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
                                zip + "' '" + dir + "'";
    EXPECT_EQ(system(extract.c_str()), 0);
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file())
        entries[std::filesystem::relative(entry.path(), dir).string()] = FileText(entry.path().string());
    }
    return entries;
  }
};

TEST_F(LogUploadCallTest, ALeaveUploadsTheSessionFolderAndTheWaitingOnes) {
  // Two folders of an earlier run wait in the same root.
  std::filesystem::create_directories(LogRoot());
  const std::vector<std::string> waiting = {"velartc_2024-05-01T093005042", "velartc_2024-05-02T093005042"};
  for (const std::string& name : waiting) {
    std::filesystem::create_directories(LogRoot() + "/" + name);
    std::ofstream(LogRoot() + "/" + name + "/webrtc_1") << "earlier run " << name;
    vela::rtc::WriteLogSessionInfo(LogRoot(), name, {"old-room", kApp, "alice"});
  }
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras, false,
                        {std::string(vela::e2e::JoinStage::kObjectStoreCaEnv) + "=" + store_->ca_file()}));
  std::vector<std::string> before = Folders();
  ASSERT_EQ(before.size(), 3u) << ::testing::PrintToString(before);
  const std::string session = before.back();  // the newest: this run's
  ASSERT_TRUE(Join(alice_));
  ASSERT_EQ(alice_.process->Call("leave", 5000), "0");

  const std::string key = std::string(kApp) + "/" + session.substr(8, 10) + "/" + kChannel + "/alice/" + session + ".zip";
  ASSERT_TRUE(Eventually(
      [&] {
        return Index(session, "status") == "success" && Index(waiting[0], "status") == "success" &&
               Index(waiting[1], "status") == "success";
      },
      30000, 200))
      << Index(session, "status") << " " << Index(waiting[0], "status") << " " << Index(waiting[1], "status");
  // The leave opened the next folder beside the closed one.
  EXPECT_EQ(Folders().size(), 4u);

  // Three puts, one after another, over HTTPS with the answer's credentials.
  std::vector<vela::testing::ObjectStoreRequest> puts;
  for (const auto& r : store_->Requests())
    if (r.method == "PUT")
      puts.push_back(r);
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].key, key);
  for (size_t i = 0; i < puts.size(); ++i) {
    SCOPED_TRACE(puts[i].key);
    EXPECT_EQ(puts[i].scheme, "https");
    EXPECT_EQ(puts[i].verdict, "ok") << puts[i].message;
    EXPECT_EQ(puts[i].access_key_id, store_->temporary().id);
    EXPECT_EQ(puts[i].Header("x-yorb-security-token"), store_->temporary().token);
    EXPECT_EQ(puts[i].status, 200);
    if (i > 0) {
      EXPECT_GE(puts[i].arrival_ms, puts[i - 1].end_ms);
    }
  }
  for (const std::string& name : waiting) {
    const std::string old_key = std::string(kApp) + "/" + name.substr(8, 10) + "/old-room/alice/" + name + ".zip";
    const auto entries = Entries(old_key);
    EXPECT_EQ(entries.at(name + "/webrtc_1"), "earlier run " + name);
  }

  // The session's archive holds its log files, under the folder's name.
  const auto object = store_->Object(kBucket, key);
  ASSERT_TRUE(object);
  EXPECT_NE(object->crc64, 0u);
  const auto entries = Entries(key);
  std::string logs;
  for (const auto& [name, bytes] : entries) {
    EXPECT_EQ(name.rfind(session + "/", 0), 0u) << name;
    logs += bytes;
  }
  EXPECT_NE(logs.find("app calls SetLogPathAndLevel to begin this log file"), std::string::npos);
  EXPECT_NE(logs.find("joining channel"), std::string::npos);
  for (const std::string& name : {session, waiting[0], waiting[1]})
    EXPECT_FALSE(std::filesystem::exists(LogRoot() + "/" + name + ".zip")) << name;

  // The engine's records carry the log manager's one 8-character id.
  std::set<std::string> ids;
  ASSERT_TRUE(Eventually(
      [&] {
        ids.clear();
        size_t records = 0;
        for (const auto& post : services_->scheduling().server().LogPosts()) {
          for (const auto& log : post.logs) {
            ++records;
            ids.insert(log.Get("logmanid"));
          }
        }
        return records > 0;
      },
      20000, 200));
  ASSERT_EQ(ids.size(), 1u) << ::testing::PrintToString(ids);
  EXPECT_EQ(ids.begin()->size(), 8u) << *ids.begin();

  // No issued secret in the log root (the files, the index) or in any
  // archive.
  std::vector<std::string> secrets = RunSecrets();
  secrets.push_back(store_->temporary().secret);
  secrets.push_back(store_->temporary().token);
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(LogRoot())) {
    if (entry.is_regular_file())
      texts.push_back({entry.path().string(), FileText(entry.path().string())});
  }
  for (const std::string& k : store_->Keys(kBucket)) {
    const auto stored = store_->Object(kBucket, k, true);
    if (stored)
      texts.push_back({k, stored->data});
  }
  ASSERT_GT(texts.size(), 4u);
  for (const auto& [where, text] : texts) {
    for (const std::string& secret : secrets) {
      if (secret.size() >= 8) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in " << where;
      }
    }
  }
}

// A join while the last session's upload stalls at the store ends that
// transfer at once; the folder waits and goes up after the next leave.
TEST_F(LogUploadCallTest, AJoinDuringAStalledUploadAbortsItAndALaterLeaveTakesItAlong) {
  constexpr int kStallMs = 15000;
  ASSERT_TRUE(store_->AddFault({.method = "PUT"}, {{.times = 1, .stall_ms = kStallMs, .stall_at = -1}}));
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras, false,
                        {std::string(vela::e2e::JoinStage::kObjectStoreCaEnv) + "=" + store_->ca_file()}));
  const std::string stalled = Folders().back();
  ASSERT_TRUE(Join(alice_));
  ASSERT_EQ(alice_.process->Call("leave", 5000), "0");
  auto puts = [&] {
    std::vector<vela::testing::ObjectStoreRequest> out;
    for (const auto& r : store_->Requests())
      if (r.method == "PUT")
        out.push_back(r);
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return puts().size() == 1 && puts()[0].body_bytes > 0; }, 20000, 100));
  EXPECT_EQ(Index(stalled, "status"), "start");

  // The next join: the client gives up long before the store would answer.
  const auto join = std::chrono::steady_clock::now();
  const std::string started = alice_.process->Call("join", 5000);
  ASSERT_EQ(started, "0");
  auto log_text = [&] {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(LogRoot()))
      if (entry.is_regular_file() && entry.path().filename().string().rfind("webrtc", 0) == 0)
        all += FileText(entry.path().string());
    return all;
  };
  ASSERT_TRUE(Eventually([&] { return log_text().find("Uploader::OnError => 3 ") != std::string::npos; }, 5000,
                         100));
  EXPECT_LT(std::chrono::steady_clock::now() - join, std::chrono::milliseconds(kStallMs / 2));
  ASSERT_TRUE(alice_.events.WaitFor("join:", 20000) >= 0);
  // Nothing was stored, and the folder still waits.
  EXPECT_FALSE(store_->Object(kBucket, std::string(kApp) + "/" + stalled.substr(8, 10) + "/" + kChannel +
                                           "/alice/" + stalled + ".zip"));
  EXPECT_EQ(Index(stalled, "status"), "start");

  // The next leave uploads its own folder and chains to the waiting one.
  ASSERT_EQ(alice_.process->Call("leave", 5000), "0");
  ASSERT_TRUE(Eventually([&] { return Index(stalled, "status") == "success"; }, 30000, 200))
      << Index(stalled, "status");
  EXPECT_TRUE(store_->Object(kBucket, std::string(kApp) + "/" + stalled.substr(8, 10) + "/" + kChannel +
                                          "/alice/" + stalled + ".zip"));
  EXPECT_FALSE(std::filesystem::exists(LogRoot() + "/" + stalled + ".zip"));
}

// A scheduling answer without a log service gives no upload credentials:
// the leave's upload does not start, and the index says why.
class NoLogServiceCallTest : public OnePcCallTest {};

TEST_F(NoLogServiceCallTest, EmptyCredentialsLeaveConfigInvalidInTheIndex) {
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras));
  const std::string root = work_dir_ + "/alice-logs";
  std::string session;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.is_directory() && entry.path().filename().string().rfind("velartc_", 0) == 0)
      session = entry.path().filename().string();
  }
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(Join(alice_));
  ASSERT_EQ(alice_.process->Call("leave", 5000), "0");
  std::map<std::string, std::string> section;
  ASSERT_TRUE(Eventually(
      [&] {
        const auto index = vela::rtc::ReadLogIndexForTesting(root);
        const auto it = index.find(session);
        section = it == index.end() ? std::map<std::string, std::string>()
                                    : std::map<std::string, std::string>(it->second.begin(), it->second.end());
        return section.count("error") > 0;
      },
      10000, 100));
  EXPECT_EQ(section["error"], "config invalid");
  EXPECT_EQ(section["appId"], kApp);
  EXPECT_EQ(section["channelId"], kChannel);
  EXPECT_EQ(section["userId"], "alice");
  EXPECT_EQ(section.count("status"), 0u);
  EXPECT_FALSE(std::filesystem::exists(root + "/" + session + ".zip"));
}

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) { return vela::onepc_e2e::PeerOrTestsMain(argc, argv); }
