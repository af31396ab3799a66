// The process-wide link from the statistics reporters to the log manager:
// its identifier, the receivers of forwarded log lines and the object-store
// credentials of folder uploads. The log manager installs its own; until
// then the default link answers an empty id, keeps no listener and reports
// no credentials as expiring.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

namespace vela::rtc {

// What the log manager calls on a registered reporter.
class LogRecordListener {
 public:
  // One forwarded log line as ordered key/value texts.
  virtual void AddLogRecord(const std::map<std::string, std::string>& record) = 0;

 protected:
  virtual ~LogRecordListener() = default;
};

class LogManagerLink {
 public:
  virtual ~LogManagerLink() = default;
  virtual std::string LogManagerId() { return std::string(); }
  virtual void RegisterLogListener(LogRecordListener* listener) { (void)listener; }
  virtual void UnregisterLogListener(LogRecordListener* listener) { (void)listener; }
  virtual void SetLogUploadCredentials(const std::string& endpoint, const std::string& bucket,
                                       const std::string& access_key_id, const std::string& access_key_secret,
                                       const std::string& security_token, int64_t lifetime_s) {
    (void)endpoint, (void)bucket, (void)access_key_id, (void)access_key_secret, (void)security_token,
        (void)lifetime_s;
  }
  virtual bool LogUploadCredentialsExpiring(int margin_s) {
    (void)margin_s;
    return false;
  }
};

// Null puts the default link back. Any thread.
void InstallLogManagerLink(std::shared_ptr<LogManagerLink> link);
// Never null.
std::shared_ptr<LogManagerLink> GetLogManagerLink();

}  // namespace vela::rtc
