// Batch subscription, batch unsubscription and subscription control.
#pragma once

#include <memory>
#include <string>

#include "proto/signal_subscribe.pb.h"
#include "sio_client/sio_message.h"

namespace zuv::signal {

std::string EncodeBatchSubscribeRequest(const sio::message::list& args);
std::string EncodeBatchUnsubscribeRequest(const sio::message::list& args);
// Update of a subscription's video ("data"."data"."video") or, for pause and
// play, the track the operation applies to ("data"."data" as text).
std::string EncodeSubscriptionControlRequest(const sio::message::list& args);

std::unique_ptr<signal_msg::MediaBatchSubOptions> FillMediaBatchSubOptions(const sio::message::ptr& media);

}  // namespace zuv::signal
