// Kill and resume: the transfer tool is SIGKILLed once the store holds at
// least 40 % of the parts, then run again; nothing stored is moved twice and
// the result is whole. Also a kill at any moment leaves a checkpoint that is
// the old one or the new one, never a torn one.
#include <signal.h>
#include <sys/wait.h>

#include <set>

#include "object_storage/resumable/resumable_test_support.h"
#include "testing/common/child_process.h"

namespace NimbusCloud::YORB {
namespace {

using namespace resumable_testing;

constexpr int kParts = 40;
constexpr int kThreads = 2;

class ResumableKillTest : public ResumableStoreTest {
 protected:
  std::vector<std::string> Args(const std::string& op, const std::string& key, const std::string& file,
                                const std::string& srcKey = "") {
    const auto& c = store_->long_term();
    std::vector<std::string> args = {VELA_OBJECT_STORE_TRANSFER, op, "endpoint=" + store_->http_endpoint(),
                                     "id=" + c.id, "secret=" + c.secret, std::string("bucket=") + kBucket,
                                     "key=" + key, "checkpoint=" + cp(), "part=" + std::to_string(kPart),
                                     "threads=" + std::to_string(kThreads)};
    if (!file.empty()) args.push_back("file=" + file);
    if (!srcKey.empty()) {
      args.push_back(std::string("src_bucket=") + kBucket);
      args.push_back("src_key=" + srcKey);
    }
    return args;
  }
  // Runs the tool and kills it once `done()` reaches `threshold`; false when
  // it ended by itself first.
  bool RunAndKill(const std::vector<std::string>& args, const std::function<int()>& done, int threshold) {
    pid_t pid = -1;
    EXPECT_TRUE(vela::testing::SpawnChild(args, {}, &pid));
    if (pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      if (done() >= threshold) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!killed) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return killed;
  }
  int RunToEnd(const std::vector<std::string>& args) {
    pid_t pid = -1;
    if (!vela::testing::SpawnChild(args, {}, &pid)) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int StoredPartCount(const std::string& key) {
    int n = 0;
    for (const auto& u : store_->Uploads(kBucket))
      if (u.key == key) n += static_cast<int>(u.parts.size());
    return n;
  }
  std::set<int> StoredPartSet(const std::string& key) {
    std::set<int> out;
    for (const auto& u : store_->Uploads(kBucket))
      if (u.key == key)
        for (const auto& p : u.parts) out.insert(p.number);
    return out;
  }
  std::vector<int> PartNumbers(const std::string& op) {
    std::vector<int> out;
    for (auto& r : store_->Requests())
      if (r.op == op) out.push_back(r.part_number);
    return out;
  }
  // The scratch file beside a record, not a record.
  static bool IsScratch(const std::string& f) {
    return f.size() > 4 && f == CheckpointScratchPath(f.substr(0, f.size() - 4));
  }
  // Once the tool is gone, what it left in flight reaches its end in the store.
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }
};

TEST_F(ResumableKillTest, UploadResumesWithoutSendingAStoredPartAgain) {
  const std::string data = RandomData(kParts * kPart - 777, 83);
  const std::string file = path("kill-up.bin");
  WriteText(file, data);
  ObjectStoreFault slow;
  slow.times = -1;
  slow.delay_ms = 40;
  ASSERT_TRUE(store_->AddFault(Match("PUT", "kill/up", "upload-part"), {slow}));
  ASSERT_TRUE(RunAndKill(Args("upload", "kill/up", file), [&] { return StoredPartCount("kill/up"); },
                         kParts * 4 / 10));
  Settle();
  store_->ClearFaults();
  const std::set<int> stored = StoredPartSet("kill/up");
  ASSERT_GE(stored.size(), static_cast<size_t>(kParts * 4 / 10));
  store_->ClearRequests();
  ASSERT_EQ(RunToEnd(Args("upload", "kill/up", file)), 0);
  const std::vector<int> sent = PartNumbers("upload-part");
  for (int n : sent) EXPECT_EQ(stored.count(n), 0u) << "part " << n << " was stored and sent again";
  EXPECT_EQ(sent.size() + stored.size(), static_cast<size_t>(kParts));
  const auto object = store_->Object(kBucket, "kill/up");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->crc64, LzmaCrc(data));
  EXPECT_TRUE(CheckpointFiles().empty());
}

TEST_F(ResumableKillTest, DownloadResumesAndFetchesLittleMoreThanTheRest) {
  const std::string data = RandomData(kParts * kPart, 89);
  ASSERT_TRUE(store_->PutObject(kBucket, "kill/down", data));
  const std::string file = path("kill-down.bin");
  ObjectStoreFault slow;
  slow.times = -1;
  slow.delay_ms = 40;
  ASSERT_TRUE(store_->AddFault(Match("GET", "kill/down"), {slow}));
  auto finished = [&] {
    int n = 0;
    for (auto& r : store_->Requests()) n += r.op == "get" && r.end_ms != 0 && r.status == 206;
    return n;
  };
  ASSERT_TRUE(RunAndKill(Args("download", "kill/down", file), finished, kParts * 4 / 10));
  Settle();
  store_->ClearFaults();
  const int fetchedBefore = finished();
  store_->ClearRequests();
  ASSERT_EQ(RunToEnd(Args("download", "kill/down", file)), 0);
  EXPECT_TRUE(FileText(file) == data);
  EXPECT_FALSE(fs::exists(file + ".temp"));
  EXPECT_TRUE(CheckpointFiles().empty());
  int64_t fetched = 0;
  for (const auto& r : PartGets()) fetched += r.status == 206 ? static_cast<int64_t>(kPart) : 0;
  const int64_t remainder = static_cast<int64_t>(data.size()) - static_cast<int64_t>(fetchedBefore) * kPart;
  const int64_t k = static_cast<int64_t>(ResumableDownloader::RecordInterval(kParts));
  EXPECT_LE(fetched, remainder + (kThreads + k) * static_cast<int64_t>(kPart));
  EXPECT_LT(fetched, static_cast<int64_t>(data.size()));
}

TEST_F(ResumableKillTest, CopyResumesCopyingEachPartOnce) {
  const std::string data = RandomData(kParts * kPart + 1, 97);
  ASSERT_TRUE(store_->PutObject(kBucket, "kill/src", data));
  ObjectStoreFault slow;
  slow.times = -1;
  slow.delay_ms = 40;
  ASSERT_TRUE(store_->AddFault(Match("PUT", "kill/dst", "part-copy"), {slow}));
  ASSERT_TRUE(RunAndKill(Args("copy", "kill/dst", "", "kill/src"), [&] { return StoredPartCount("kill/dst"); },
                         (kParts + 1) * 4 / 10));
  Settle();
  store_->ClearFaults();
  std::vector<int> copies = PartNumbers("part-copy");
  store_->ClearRequests();
  ASSERT_EQ(RunToEnd(Args("copy", "kill/dst", "", "kill/src")), 0);
  for (int n : PartNumbers("part-copy")) copies.push_back(n);
  std::sort(copies.begin(), copies.end());
  std::vector<int> once(kParts + 1);
  for (int i = 0; i <= kParts; ++i) once[i] = i + 1;
  EXPECT_EQ(copies, once);
  const auto object = store_->Object(kBucket, "kill/dst");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->crc64, LzmaCrc(data));
}

TEST_F(ResumableKillTest, AKillDuringACheckpointWriteLeavesAWholeRecord) {
  const std::string data = RandomData(kParts * kPart, 101);
  ASSERT_TRUE(store_->PutObject(kBucket, "kill/torn", data));
  // Parts slow enough that the kills fall within the run: its records are
  // written beside the parts, which no longer wait for them.
  ObjectStoreFault slow;
  slow.times = -1;
  slow.delay_ms = 8;
  ASSERT_TRUE(store_->AddFault(Match("GET", "kill/torn"), {slow}));
  const std::string file = path("torn.bin");
  int checked = 0;
  for (int round = 0; round < 8; ++round) {
    pid_t pid = -1;
    ASSERT_TRUE(vela::testing::SpawnChild(Args("download", "kill/torn", file), {}, &pid));
    // The first run is timed from its first record: on a disk busy with other
    // work that record's sync alone can outlast every kill below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto running = [pid] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    auto recorded = [this] {
      for (const std::string& f : CheckpointFiles())
        if (!IsScratch(f)) return true;
      return false;
    };
    while (round == 0 && !recorded() && std::chrono::steady_clock::now() < deadline && running())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Kill it at a different moment of its run each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (const std::string& f : CheckpointFiles()) {
      if (IsScratch(f)) continue;  // a write cut short, never renamed
      DownloadRecord record;
      ASSERT_EQ(ParseDownloadRecord(FileText(f), &record), 0) << "round " << round;
      EXPECT_EQ(ComputeContentETag(DownloadRecordText(record, false)), record.md5Sum) << "round " << round;
      ++checked;
    }
    if (fs::exists(file)) break;  // it finished before the kill
  }
  EXPECT_GT(checked, 0);
  store_->ClearFaults();
  ASSERT_EQ(RunToEnd(Args("download", "kill/torn", file)), 0);
  EXPECT_TRUE(FileText(file) == data);
}

}  // namespace
}  // namespace NimbusCloud::YORB
