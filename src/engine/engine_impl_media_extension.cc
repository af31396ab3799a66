// Media extension messages: sending bytes with the media, and received
// payloads reported with the user that owns the carrying stream.
#include <stdio.h>
#include <string.h>

#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

namespace {
std::string DescribeUint64(const char* label, const uint8_t bytes[8]) {
  uint64_t value;
  memcpy(&value, bytes, 8);
  char buffer[1024];
  snprintf(buffer, sizeof(buffer), "%s uint64 %016llx (mem %02x %02x %02x %02x %02x %02x %02x %02x)", label,
           static_cast<unsigned long long>(value), bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
           bytes[6], bytes[7]);
  return buffer;
}
}  // namespace

int RtcEngineImpl::SendMediaExtensionMsg(unsigned char* message, unsigned int length, int repeatCount) {
  auto client = conference_client();
  if (!client) {
    VELA_LOG(ERROR) << "Invalid conference client!";
    return -1;
  }
  if (!message || length == 0) {
    VELA_LOG(ERROR) << "Invalid media extension message!";
    return -2;
  }
  // Messages travel unchanged: the receiver gets the bytes in the order the
  // sender gave.
  if (length == 8)
    VELA_LOG(INFO) << "SendMediaExtensionMsg: " << DescribeUint64("original", message) << ", repeat "
                   << repeatCount;
  return client->SendMediaExtensionMsg(message, length, repeatCount);
}

void RtcEngineImpl::OnRtpExtensionHeader(const std::vector<uint8_t>& data, uint32_t ssrc) {
  auto remote = Load(remote_manager_);
  std::string user = remote ? remote->FindUserIdBySsrc(ssrc) : std::string();
  if (user.empty()) {
    VELA_LOG(ERROR) << "Invalid ssrc:" << ssrc;
    return;
  }
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnMediaExtensionMsgReceived(RTC_FROM_HERE, data.data(), data.size(), user);
}

}  // namespace vela::rtc
