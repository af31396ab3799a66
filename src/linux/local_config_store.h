// LocalConfigStore: small texts kept across runs, one file per key, in the
// user's state directory ("$XDG_STATE_HOME/velartc/<application>/<key>.json",
// or "~/.local/state/velartc/<application>/<key>.json"), where <application>
// is the running executable's file name. The store has no state of its own;
// every owner makes its own instance.
//
// Files are written to a temporary file beside the target, mode 0600, and
// renamed over it, so a reader sees either the old or the new text. Members
// that carry secrets (tokens, passwords, TURN credentials, private and
// access keys) are removed from JSON texts before they are written.
#pragma once

#include <sys/types.h>

#include <string>

#include <json/json.h>

namespace vela::rtc {

class LocalConfigStore {
 public:
  // Files in the user's state directory (created on first save).
  LocalConfigStore() = default;
  // Files in `directory` instead (tests, tools); the directory is not
  // created. An empty text means the user's state directory.
  explicit LocalConfigStore(std::string directory) : directory_(std::move(directory)) {}
  virtual ~LocalConfigStore() = default;

  // Replaces the file of `key` with `text` (a JSON text loses its secret
  // members first; any other text is written byte for byte). False (and an
  // error line) when the file cannot be written; the old file then stays.
  bool Save(const std::string& key, const std::string& text) const;
  // The whole file of `key`; empty (and a warning line) when it cannot be
  // opened.
  std::string Load(const std::string& key) const;

  // Path of the file of `key`; empty when no state directory is known.
  std::string PathOf(const std::string& key) const;

  // The store's directory for this user and application: XDG_STATE_HOME
  // (when absolute) or HOME/.local/state, then "velartc" and the
  // application's name. Empty when neither is known.
  static std::string StateDirectory();
  // File name of the running executable, "default" when "/proc/self/exe"
  // cannot be read.
  static std::string ApplicationName();
  // The application name from a link read of `length` bytes into a buffer of
  // `capacity` bytes: a failed read, an empty one, or one that fills the
  // whole buffer (the path may have been cut) gives "default".
  static std::string ApplicationNameFromLink(const char* buffer, ssize_t length, size_t capacity);

 private:
  std::string directory_;
};

// True for member names whose values are secrets.
bool IsSecretSettingsKey(const std::string& key);
// Removes every secret member from `value`, at any depth (and the "username"
// of an object that also holds a credential or password). True when
// something was removed.
bool RemoveSecretMembers(Json::Value* value);
// `text` for a log line: a JSON text with every secret value replaced by
// "******"; a text that does not parse is not shown, only its size.
std::string MaskSecretsForLog(const std::string& text);

}  // namespace vela::rtc
