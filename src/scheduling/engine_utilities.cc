#include "src/scheduling/engine_utilities.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include "include/vela/rtc_engine_types.h"
#include "rtc_base/message_digest.h"

namespace vela::rtc {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  if (from.empty())
    return out;
  size_t pos = 0;
  while ((pos = out.find(from, pos)) != std::string::npos) {
    out.replace(pos, from.size(), to);
    pos += to.size();
  }
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsValidIdString(const std::string& text, bool allow_hash) {
  if (text.empty() || text.size() > 64)
    return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || (allow_hash && c == '#');
    if (!ok)
      return false;
  }
  return true;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> parts;
  if (text.empty())
    return parts;
  if (delimiter.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(delimiter, start);
    if (at == std::string_view::npos)
      break;
    parts.emplace_back(text.substr(start, at - start));
    start = at + delimiter.size();
  }
  if (start < text.size())
    parts.emplace_back(text.substr(start));
  return parts;
}

const char* BoolToString(bool value) { return value ? "true" : "false"; }

void SleepMs(int64_t ms) {
  if (ms <= 0)
    return;
  timespec want{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR)
    want = left;
}

std::string LocalTimeStamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  const time_t seconds = now.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const size_t n = strftime(text, sizeof(text), "%Y-%m-%dT%H%M%S", &local);
  snprintf(text + n, sizeof(text) - n, "%03d", static_cast<int>(now.tv_usec / 1000));
  return text;
}

std::string Md5Hex(std::string_view text) { return ::rtc::ComputeDigest(::rtc::DIGEST_MD5, std::string(text)); }

// Public: the digest of the text up to its first NUL. Exported by its own
// attribute: this library is not built with the API's export marker on.
__attribute__((visibility("default"))) String GenerateMD5(const String& text) { return String(Md5Hex(text.c_str()).c_str()); }

}  // namespace vela::rtc
