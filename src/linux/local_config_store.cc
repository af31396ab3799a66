/*
 * Keeps small texts on disk, one file per key, and strips secret members from JSON before it is
 * written. A save works out the path, parses the text, drops the secrets, writes a temporary file
 * and renames it over the target. Removal and log masking share one recursive walk over the JSON
 * tree and differ just in the action passed to it. Without a fixed directory the path is worked
 * out from the environment on each call, so a save and a later load meet only while those
 * variables stay the same.
 */
#include "src/linux/local_config_store.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "src/linux/engine_device_monitor_linux.h"

namespace vela::rtc {
namespace {

constexpr char kStateSubdirectory[] = "velartc";
constexpr char kMask[] = "******";

std::string HomeDirectory() {
  const char* home = getenv("HOME");
  if (home && home[0] == '/')
    return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  // The strings in pw point into this buffer, so the directory is copied into the returned string
  // before the buffer goes. A user without an entry gives 0 with a null result, hence the extra
  // test.
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] == '/')
    return result->pw_dir;
  return std::string();
}

// mkdir -p with mode 0700 for the parts it creates.
bool MakeDirectories(const std::string& path) {
  if (path.empty())
    return false;
  // Starts at 1 so that the root slash does not yield an empty part. "/a/b" makes "/a" at 2 and
  // "/a/b" at 4, where pos equals the size.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/')
      continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  // EEXIST also comes back when a plain file has the name, so the end result must be checked to be
  // a directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ParseJson(const std::string& text, Json::Value* root) { return vela::base::ReadJsonText(text, root); }

std::string Lower(const std::string& text) {
  std::string out = text;
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return out;
}

// Compares whole names, unlike IsSecretSettingsKey: a sibling called "token" does not make a
// "username" secret.
bool HoldsCredential(const Json::Value& object) {
  for (const std::string& name : object.getMemberNames()) {
    std::string lower = Lower(name);
    if (lower == "credential" || lower == "password" || lower == "passwd")
      return true;
  }
  return false;
}

// Applies `action` to every secret member of `value`; returns the number.
template <class Action>
int VisitSecrets(Json::Value* value, Action action) {
  int count = 0;
  if (value->isObject()) {
    // Decided before the loop: the action may remove "credential" before "username" is reached,
    // and the user name would then be kept.
    const bool credential_object = HoldsCredential(*value);
    // The names are a copy, so the action may remove members during the loop. A secret member is
    // handled whole, counts as one and is not walked into.
    for (const std::string& name : value->getMemberNames()) {
      if (IsSecretSettingsKey(name) || (credential_object && Lower(name) == "username")) {
        action(value, name);
        ++count;
      } else {
        count += VisitSecrets(&(*value)[name], action);
      }
    }
  } else if (value->isArray()) {
    for (Json::ArrayIndex i = 0; i < value->size(); ++i)
      count += VisitSecrets(&(*value)[i], action);
  }
  return count;
}

std::string WriteJson(const Json::Value& value, bool indented) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indented ? "\t" : "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take just part of the text, so the next round goes on from done. A result of 0
    // ends in failure, or the loop could spin without progress.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Matches by substring, ignoring case: "securityToken" and "accessKeyId" count, and so would
// "tokenCount". New words must be in lower case, as the key is lowered first.
bool IsSecretSettingsKey(const std::string& key) {
  static const char* const kSecretWords[] = {"token",  "password",   "passwd",    "credential",
                                             "secret", "privatekey", "accesskey", "ticket"};
  std::string lower = Lower(key);
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos)
      return true;
  }
  return false;
}

bool RemoveSecretMembers(Json::Value* value) {
  return VisitSecrets(value, [](Json::Value* object, const std::string& name) { object->removeMember(name); }) > 0;
}

std::string MaskSecretsForLog(const std::string& text) {
  if (text.empty())
    return text;
  Json::Value root;
  if (!ParseJson(text, &root))
    return "<text of " + std::to_string(text.size()) + " bytes, not JSON>";
  // With nothing to mask, the text comes back with its own layout; otherwise it is written anew,
  // indented with tabs.
  if (VisitSecrets(&root, [](Json::Value* object, const std::string& name) { (*object)[name] = kMask; }) == 0)
    return text;
  return WriteJson(root, true);
}

std::string LocalConfigStore::ApplicationNameFromLink(const char* buffer, ssize_t length, size_t capacity) {
  // A link read does not report truncation, so a length equal to the capacity has to be taken as
  // cut.
  if (!buffer || length <= 0 || static_cast<size_t>(length) >= capacity)
    return "default";
  std::string path(buffer, static_cast<size_t>(length));
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A deleted executable reads as "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
    name.resize(name.size() - deleted.size());
  // A path ending in a slash, such as "./", leaves an empty name. "." and ".." would lead out of
  // the application's own folder.
  if (name.empty() || name == "." || name == "..")
    return "default";
  return name;
}

std::string LocalConfigStore::ApplicationName() {
  // A path of the longest length read may have been cut; a failed read
  // ("./") names no file.
  const std::string path = GetExecutablePath();
  return ApplicationNameFromLink(path.data(), static_cast<ssize_t>(path.size()), kExecutablePathMaxBytes);
}

std::string LocalConfigStore::StateDirectory() {
  std::string base;
  const char* xdg = getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home = HomeDirectory();
    if (home.empty())
      return std::string();
    base = home + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  return base + "/" + kStateSubdirectory + "/" + ApplicationName();
}

std::string LocalConfigStore::PathOf(const std::string& key) const {
  std::string dir = directory_.empty() ? StateDirectory() : directory_;
  if (dir.empty())
    return std::string();
  return dir + "/" + key + ".json";
}

bool LocalConfigStore::Save(const std::string& key, const std::string& text) const {
  std::string path = PathOf(key);
  if (path.empty()) {
    VELA_LOG(ERROR) << "fopen failed, file_path:" << path << " (no state directory)";
    return false;
  }
  // The result is not checked here: if the directory is missing, mkstemp fails below and reports
  // it.
  if (directory_.empty())
    MakeDirectories(path.substr(0, path.rfind('/')));

  std::string content = text;
  Json::Value root;
  // Only a JSON text that lost a member is written anew, in compact form; otherwise the exact
  // bytes are kept.
  if (!text.empty() && ParseJson(text, &root) && RemoveSecretMembers(&root)) {
    VELA_LOG(INFO) << "secrets removed before saving " << key;
    content = WriteJson(root, false);
  }

  // Beside the target, so the rename stays within one file system. mkstemp fills in the X
  // characters in place, and temp then names the real file.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    VELA_LOG(ERROR) << "fopen failed, file_path:" << path << ", errno:" << errno;
    return false;
  }
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, content);
  // Closed even after a failed write, so the descriptor does not leak. close can report a late
  // write error, which must also stop the rename.
  if (close(fd) != 0)
    ok = false;
  if (!ok) {
    VELA_LOG(ERROR) << "Write failed, file_path:" << path;
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    VELA_LOG(ERROR) << "Write failed, rename to " << path << ", errno:" << errno;
    unlink(temp.c_str());
    return false;
  }
  return true;
}

std::string LocalConfigStore::Load(const std::string& key) const {
  std::string path = PathOf(key);
  FILE* file = path.empty() ? nullptr : fopen(path.c_str(), "re");
  if (!file) {
    VELA_LOG(WARNING) << "fopen failed, file_path:" << path;
    return std::string();
  }
  std::string text;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), file)) > 0)
    text.append(block, n);
  fclose(file);
  return text;
}

}  // namespace vela::rtc
