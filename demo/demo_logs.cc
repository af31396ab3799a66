/*
 * Sets up a TLS object store before the call and, after it, compares what the engines uploaded and
 * reported with what they left on disk. Start must succeed before Configure or Report, since both
 * use the store without a check. Report goes through the engines' uploads, then their statistics,
 * and last searches the log files and service records through FindSecrets. WaitForLogUpload needs
 * no DemoLogServices: it polls the index that an engine writes under its log root. The checks
 * print their findings as they go, and their results are combined so that one failure does not
 * hide later ones.
 */
#include "demo/demo_logs.h"

#include <stdlib.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "object_storage/crc64.h"
#include "src/logging/log_folder_zip.h"
#include "src/logging/log_storage_index.h"
#include "testing/e2e/engine_join_e2e_support.h"
#include "testing/object_store/object_store_fixture.h"

namespace vela::demo {
namespace {

namespace fs = std::filesystem;

constexpr char kBucket[] = "vela-logs";
// Shorter texts would match by chance.
constexpr size_t kShortestSecret = 8;

void Say(const std::string& text) {
  std::printf("vela-call-demo: %s\n", text.c_str());
  std::fflush(stdout);
}

void SayOf(const std::string& user, const std::string& text) {
  std::printf("[%-5s] %s\n", user.c_str(), text.c_str());
  std::fflush(stdout);
}

// An empty file is a success with empty text, so FindSecrets counts it as read. When the file
// cannot be opened, `out` keeps its old contents.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Always sixteen digits, padded with zeros, so two checksums can be compared by eye: 255 gives
// 00000000000000ff.
std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

// A copy of the folder with the files' modification times, which the
// archive's entries carry.
bool CopyFolder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Files left by an earlier copy would be zipped along with the new ones and change the CRC.
  fs::remove_all(to, ec);
  fs::create_directories(to, ec);
  if (ec) return false;
  // The iterator yields a directory before its contents, so the target directory exists by the
  // time its files are copied.
  for (const auto& entry : fs::recursive_directory_iterator(from, ec)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target, ec);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target, ec);
      // The copy gets a time of its own, so the source's is set afterwards; otherwise the new
      // archive would differ from the stored one.
      if (!ec) fs::last_write_time(target, fs::last_write_time(entry.path()), ec);
    }
    if (ec) return false;
  }
  // A source folder that cannot be opened gives a loop without a pass, and only `ec` tells that
  // from an empty folder.
  return !ec;
}

}  // namespace

DemoLogServices::DemoLogServices() = default;
// Defined here because the header only forward-declares both types, which unique_ptr must see
// complete to delete. The store was started from the PKI, so it goes first.
DemoLogServices::~DemoLogServices() {
  store_.reset();
  pki_.reset();
}

// Call it before the engines' processes are created, since a child receives the environment as it
// stands at that moment. After a false return store_ is null.
bool DemoLogServices::Start(std::string* why) {
  pki_ = std::make_unique<vela::testing::TestPki>();
  if (!pki_->ok()) {
    *why = "no PKI for the object store";
    return false;
  }
  vela::testing::ObjectStoreServer::Options options;
  options.buckets = {kBucket};
  store_ = vela::testing::ObjectStoreServer::Start(*pki_, options);
  if (!store_) {
    *why = "the object store did not start";
    return false;
  }
  // The engines' processes inherit it: their uploads trust the store's CA.
  setenv(vela::e2e::JoinStage::kObjectStoreCaEnv, store_->ca_file().c_str(), 1);
  return true;
}

void DemoLogServices::Configure(vela::testing::SchedulingFixture::Options* options) const {
  const auto& key = store_->temporary();
  options->with_log_service = true;
  options->store_endpoint = store_->address();
  options->store_bucket = kBucket;
  options->fixed_log_credentials = {key.id, key.secret, key.token};
}

// Matches keys by application at the start and by channel and user further on, so the date between
// them need not be known. For app "a1", channel "room" and user "bob", "a1/day/room/bob/s1.zip"
// matches. The slashes keep "a1" from matching "a12/" and "bob" from matching "bobby".
bool DemoLogServices::ReportUploads(const std::string& work_dir, const std::string& app, const std::string& channel,
                                    const Engine& engine) {
  const std::string prefix = app + "/";
  const std::string owner = "/" + channel + "/" + engine.user + "/";
  int matched = 0;
  bool ok = true;
  for (const std::string& key : store_->Keys(kBucket)) {
    if (key.rfind(prefix, 0) != 0 || key.find(owner) == std::string::npos) continue;
    const auto object = store_->Object(kBucket, key);
    // An object that cannot be fetched is not counted, so a listed key alone does not pass as an
    // upload.
    if (!object) continue;
    ++matched;
    const std::string archive = fs::path(key).filename().string();
    // Cuts the four characters of the extension: "s1.zip" has six, so "s1" stays. A name of four
    // characters or fewer stays whole.
    const std::string folder = archive.substr(0, archive.size() - (archive.size() > 4 ? 4 : 0));
    // The engine deleted its archive once stored; its compressor makes the
    // same archive again from the folder, which no longer changes.
    const fs::path copy = fs::path(work_dir) / ("check-" + engine.user) / folder;
    std::string local;
    vela::rtc::CompressImpl zip;
    bool made = CopyFolder(fs::path(engine.logs) / folder, copy);
    if (made) {
      zip.SetSource(copy.string(), archive);
      made = zip.Compress() && ReadFile(zip.ArchivePath(), &local);
    }
    // The 0 of a failed zip is a placeholder only; `same` requires `made`, so it cannot pass by
    // equalling a stored CRC of 0.
    const uint64_t crc = made ? NimbusCloud::YORB::CRC64::CalcCRC(0, local.data(), local.size()) : 0;
    const bool same = made && crc == object->crc64 && static_cast<int64_t>(local.size()) == object->size;
    Say(engine.user + "'s log object " + key + ", " + std::to_string(object->size) + " bytes, store CRC-64 " +
        Hex(object->crc64) +
        (!made    ? ": the local folder could not be zipped again"
         : same   ? " = the local archive's"
                  : " != the local archive's " + Hex(crc) + " (" + std::to_string(local.size()) + " bytes)"));
    ok = ok && same;
  }
  if (matched == 0) {
    Say(engine.user + " uploaded no log folder to the object store");
    return false;
  }
  return ok;
}

bool DemoLogServices::ReportStatistics(const std::string& user, vela::testing::HttpsTestServer& log_service) {
  // Every record names its engine's log manager ("logmanid"); the records
  // before the join name no user, so the engine's are those of the log
  // managers whose records name it. Accepted groups only, a retried group
  // once; the relayed log lines are no statistics.
  const auto posts = log_service.LogPosts();
  // This needs a pass of its own, because a manager's early records can precede the one that
  // reveals its user. With records {m1, no user} and {m1, bob}, a single pass would count one for
  // bob; two passes count both. Repeated groups do no harm here, as the set holds an id once.
  std::set<std::string> managers;
  for (const auto& post : posts) {
    if (!post.error.empty()) continue;
    for (const auto& log : post.logs)
      if (log.Get("usrid") == user && !log.Get("logmanid").empty()) managers.insert(log.Get("logmanid"));
  }
  std::map<std::string, int> categories;
  int total = 0;
  for (const auto& post : posts) {
    if (!post.error.empty() || post.pack_repeat) continue;
    for (const auto& log : post.logs) {
      const std::string category = log.Get("logCatgory");
      if (category == "log" || managers.count(log.Get("logmanid")) == 0) continue;
      ++categories[category.empty() ? "other" : category];
      ++total;
    }
  }
  std::string parts;
  for (const auto& [name, count] : categories) parts += (parts.empty() ? "" : ", ") + name + " " + std::to_string(count);
  Say("the log service took " + std::to_string(total) + " statistics events from " + user +
      (parts.empty() ? "" : " (" + parts + ")"));
  return total > 0;
}

// `secrets` is taken by value and extended with the run's other secrets, leaving the caller's list
// alone.
bool DemoLogServices::Report(const std::string& work_dir, const std::string& app, const std::string& channel,
                             const std::vector<Engine>& engines, vela::testing::SchedulingFixture& scheduling,
                             std::vector<std::string> secrets) {
  bool ok = true;
  // The call stands before `&& ok` so that it runs for each engine; the other way round, the first
  // failure would silence the reports of the rest.
  for (const Engine& engine : engines) ok = ReportUploads(work_dir, app, channel, engine) && ok;
  auto& log_service = scheduling.server();
  for (const Engine& engine : engines) ok = ReportStatistics(engine.user, log_service) && ok;

  // Every secret of the run: what the scheduling service issued (conference
  // tokens, TURN passwords, security tokens, log-service keys), the keys the
  // log service accepts, the store's keys, and the caller's.
  for (const std::string& s : scheduling.IssuedSecrets()) secrets.push_back(s);
  for (const auto& keys : log_service.LogKeys()) {
    secrets.push_back(keys.access_key_secret);
    secrets.push_back(keys.security_token);
  }
  for (const auto& key : store_->credentials()) {
    secrets.push_back(key.secret);
    secrets.push_back(key.token);
  }
  std::vector<std::string> paths;
  for (const Engine& engine : engines) paths.push_back(engine.logs);
  std::vector<std::pair<std::string, std::string>> records;
  // Unlike the statistics, this takes rejected and repeated groups too: a secret that was sent has
  // leaked whether or not the group was accepted.
  for (const auto& post : log_service.LogPosts()) {
    for (const auto& log : post.logs) {
      std::string text;
      for (const auto& [k, v] : log.contents) text += k + "=" + v + "\n";
      records.push_back({"a record of the log service (" + log.Get("usrid") + ", " + log.Get("event") + ")", text});
    }
  }
  // Counts the secrets FindSecrets really looks for: of lengths 4, 8 and 20, two are counted.
  size_t checked = 0;
  for (const std::string& s : secrets) checked += s.size() >= kShortestSecret ? 1 : 0;
  size_t files = 0;
  const auto found = FindSecrets(paths, records, secrets, &files);
  for (const std::string& where : found) Say("a secret in clear in " + where);
  // Finding nothing means something only if there was something to search, so a run without usable
  // secrets, without records or with fewer files than engines fails. Places already found were
  // printed above.
  if (checked == 0 || records.empty() || files < engines.size()) {
    Say("the secret check had nothing to check");
    return false;
  }
  if (found.empty())
    Say("no secret in clear in the engines' " + std::to_string(files) + " log files or the " +
        std::to_string(records.size()) + " records of the log service (" + std::to_string(checked) +
        " secrets checked)");
  return ok && found.empty();
}

// The index is read once before the deadline is looked at, so a timeout of 0 still gives one try.
// The wait can overrun by one sleep and one reading.
bool WaitForLogUpload(const std::string& user, const std::string& logs, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  vela::rtc::LogStorageIndex::Sections sections;
  // One folder still at "start" keeps the wait going, even beside a finished one. "success" with
  // "start" is false, "success" with some other status is true, and without any "success" the
  // answer stays false until the deadline. Folders without a status are passed over.
  auto settled = [&] {
    vela::rtc::LogStorageIndex index;
    index.ReadLogIndex(vela::rtc::LogIndexPath(logs));
    sections = index.sections();
    bool succeeded = false;
    for (const auto& [name, section] : sections) {
      const auto status = section.find("status");
      if (status == section.end()) continue;
      if (status->second == "start") return false;
      succeeded = succeeded || status->second == "success";
    }
    return succeeded;
  };
  bool done = settled();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = settled();
  }
  // `sections` holds the last reading, so this also runs after a timeout and then shows which
  // folders are still at "start".
  for (const auto& [name, section] : sections) {
    const auto status = section.find("status");
    const auto error = section.find("error");
    if (status != section.end())
      SayOf(user, "log folder " + name + ": upload " + (status->second == "success" ? "done" : status->second) +
                      (error != section.end() ? " (" + error->second + ")" : ""));
    else if (error != section.end())
      SayOf(user, "log folder " + name + ": not uploaded (" + error->second + ")");
  }
  if (!done) SayOf(user, "no log folder was uploaded in " + std::to_string(timeout_ms / 1000) + " s");
  return done;
}

// An engine without the line does not end the loop; the others' lines are still printed.
bool PrintMediaAdditions(const std::vector<DemoLogServices::Engine>& engines) {
  constexpr std::string_view kNeedle = "media additions: ";
  bool ok = true;
  for (const DemoLogServices::Engine& engine : engines) {
    // The sinks write one folder per session; the first line found is the
    // engine's (it logs one per factory, and an engine makes one).
    std::string line;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(engine.logs, ec)) {
      std::string text;
      if (!entry.is_regular_file() || !ReadFile(entry.path().string(), &text)) continue;
      const size_t at = text.find(kNeedle);
      if (at == std::string::npos) continue;
      const size_t end = text.find('\n', at);
      // Drops what the logger put before the text and stops at the line's end, or at the file's
      // end if no newline follows.
      line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      break;
    }
    if (line.empty()) {
      SayOf(engine.user, "the engine logged no media additions line in " + engine.logs);
      ok = false;
    } else {
      SayOf(engine.user, line);
    }
  }
  return ok;
}

// Gives back only the names of places, so that printing the result does not expose the secret
// itself.
std::vector<std::string> FindSecrets(const std::vector<std::string>& paths,
                                     const std::vector<std::pair<std::string, std::string>>& texts,
                                     const std::vector<std::string>& secrets, size_t* files) {
  std::vector<std::string> found;
  *files = 0;
  auto check = [&](const std::string& where, const std::string& text) {
    for (const std::string& s : secrets) {
      // The length test also rules out empty strings, which `find` would report in every text.
      if (s.size() >= kShortestSecret && text.find(s) != std::string::npos) {
        found.push_back(where);
        // One hit is enough: a place holding several secrets is listed once.
        return;
      }
    }
  };
  for (const std::string& root : paths) {
    std::error_code ec;
    // A root that cannot be opened adds no files, which Report notices through the file count.
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
      std::string text;
      if (entry.is_regular_file() && ReadFile(entry.path().string(), &text)) {
        ++*files;
        check(entry.path().string(), text);
      }
    }
  }
  for (const auto& [where, text] : texts) check(where, text);
  return found;
}

}  // namespace vela::demo
