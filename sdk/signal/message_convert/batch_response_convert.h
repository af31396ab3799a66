// Acknowledgement of the four batch requests ("batch-publish",
// "batch-unpublish", "batch-subscribe", "batch-unsubscribe").
#pragma once

#include <string>

#include "sdk/signal/message_convert/convert_frame.h"

namespace zuv::signal {

// "ok", or "error" and the reason ("unknown reason" without one); then the
// per-item results {"globalStatus", "detailStatus"} when the reply holds them.
AckArgs DecodeBatchResponse(const std::string& bytes);

}  // namespace zuv::signal
