/*
 * A dying handler withdraws its messages from all threads, unless constructed otherwise.
 */
#include "media_engine/rtc_base/message_handler.h"

#include "media_engine/rtc_base/message_thread.h"

namespace rtc {

MessageHandler::~MessageHandler() {
  if (auto_cleanup_) MessageThread::WithdrawFromAllThreads(this);
}

}  // namespace rtc
