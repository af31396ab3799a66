/*
 * Builds the JSON text of a record, stores it and reads it back for the resumable transfers.
 * CheckpointRecordText makes the text that WriteCheckpointFile takes; ReadCheckpointFile fills the
 * string that ParseCheckpointJson turns into the object the ReadRecord functions pick members
 * from. Failed file and parse steps come back as return values. The only state shared is a
 * process-wide byte counter.
 */
#include "object_storage/resumable/checkpoint_file.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
std::atomic<uint64_t> g_checkpoint_bytes{0};

bool WriteAll(int fd, const char* data, size_t n) {
  // write may take only part: with n at 100 and 60 taken, the loop goes on with the last 40. EINTR
  // moved nothing, so the same range is tried again.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

std::string CheckpointScratchPath(const std::string& path) { return path + ".new"; }

std::string CheckpointJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

std::string CheckpointRecordText(Json::Value root, bool withDigest) {
  // root is a copy, so the caller's object gains no member. The right side is evaluated before
  // md5Sum is inserted, so the digest leaves it out; root has to arrive without that member.
  if (withDigest) root["md5Sum"] = ComputeContentETag(CheckpointJsonText(root));
  return CheckpointJsonText(root);
}

bool WriteCheckpointFile(const std::string& path, const std::string& text) {
  // One fixed name beside the record: a run killed mid-write leaves at most
  // this file, which the next write (or the record's removal) clears.
  const std::string temp = CheckpointScratchPath(path);
  int fd = -1;
  // A leftover file makes O_EXCL fail with EEXIST; it is unlinked and the second attempt creates
  // the file anew. Another error ends the call at once.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || ::unlink(temp.c_str()) != 0)) return false;
  }
  if (fd < 0) return false;
  // Synced before the rename, or a crash could leave the record's name on data that never reached
  // the disk.
  bool ok = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // rename replaces a link at `path` itself, never what it points to.
  ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  g_checkpoint_bytes += text.size();
  return true;
}

CheckpointRead ReadCheckpointFile(const std::string& path, std::string* text) {
  text->clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the S_ISREG test then
  // turns down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? CheckpointRead::kAbsent : CheckpointRead::kUnusable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kCheckpointReadLimit) {
    ::close(fd);
    return CheckpointRead::kUnusable;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Checked again while reading, since the file may have grown after fstat.
    if (n < 0 || text->size() + static_cast<size_t>(n) > kCheckpointReadLimit) {
      ::close(fd);
      text->clear();
      return CheckpointRead::kUnusable;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return CheckpointRead::kRead;
}

bool ParseCheckpointJson(const std::string& text, Json::Value* root) {
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), root, &errors)) return false;
    return root->isObject();
  } catch (const std::exception&) {
    return false;
  }
}

bool ReadRecordText(const Json::Value& object, const char* name, std::string* out) {
  const Json::Value& v = object[name];
  out->clear();
  if (v.isNull()) return true;
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

bool ReadRecordUInt64(const Json::Value& object, const char* name, uint64_t* out) {
  const Json::Value& v = object[name];
  *out = 0;
  if (v.isNull()) return true;
  // A whole-valued real such as 3.0 passes; 3.5 and -1 give false, with *out left at 0.
  if (!v.isIntegral() || !v.isUInt64()) return false;
  *out = v.asUInt64();
  return true;
}

bool ReadRecordInt64(const Json::Value& object, const char* name, int64_t* out) {
  const Json::Value& v = object[name];
  *out = 0;
  if (v.isNull()) return true;
  if (!v.isIntegral() || !v.isInt64()) return false;
  *out = v.asInt64();
  return true;
}

bool ReadRecordInt32(const Json::Value& object, const char* name, int32_t* out) {
  const Json::Value& v = object[name];
  *out = 0;
  if (v.isNull()) return true;
  // 2147483648 is integral but beyond int, so it gives false.
  if (!v.isIntegral() || !v.isInt()) return false;
  *out = v.asInt();
  return true;
}

uint64_t CheckpointBytesWritten() { return g_checkpoint_bytes.load(); }

}  // namespace NimbusCloud::YORB
