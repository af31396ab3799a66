// Checkpoint files of the resumable transfers: written whole into a new file
// beside the record (no link followed, 0600, synced) and renamed over it, so a
// crash leaves either the old record or the new one; read without following
// links and only up to a bound. Their JSON text is jsoncpp's default styled
// form, which the record digests are computed over.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace NimbusCloud::YORB {

// The largest record read back; a longer file is not a record of ours.
constexpr size_t kCheckpointReadLimit = 8u << 20;

// jsoncpp's stream writer with its default settings: members by name, one per
// line, a tab each, " : " between name and value, no final line feed.
std::string CheckpointJsonText(const Json::Value& value);

// A record's text: its members, with `withDigest` also "md5Sum", the content
// digest of the text without it (what a loaded record is checked against).
std::string CheckpointRecordText(Json::Value root, bool withDigest);

// Where a record is written before it is renamed over `path`.
std::string CheckpointScratchPath(const std::string& path);

// The text as `path`, replacing it by a rename; false when it could not be
// written (nothing at `path` changed then).
bool WriteCheckpointFile(const std::string& path, const std::string& text);

enum class CheckpointRead { kAbsent, kRead, kUnusable };
// kAbsent: no file; kUnusable: a link, not a regular file, too long or not
// readable.
CheckpointRead ReadCheckpointFile(const std::string& path, std::string* text);

// An object root, or false (parse errors and exceptions included).
bool ParseCheckpointJson(const std::string& text, Json::Value* root);

// Typed members of a record: a missing (or null) member gives the empty value;
// a member of another type, or a number out of range, gives false.
bool ReadRecordText(const Json::Value& object, const char* name, std::string* out);
bool ReadRecordUInt64(const Json::Value& object, const char* name, uint64_t* out);
bool ReadRecordInt64(const Json::Value& object, const char* name, int64_t* out);
bool ReadRecordInt32(const Json::Value& object, const char* name, int32_t* out);

// Bytes of checkpoint text written by this process, for the cost figures.
uint64_t CheckpointBytesWritten();

}  // namespace NimbusCloud::YORB
