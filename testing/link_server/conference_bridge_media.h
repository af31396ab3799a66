// Test support: the media half of the conference bridge's conversions
// (testing/link_server/conference_bridge.h), the server's direction of the
// client's media converters (sdk/signal/message_convert): the one-connection
// requests (connections, batch publish and subscribe, collation, session
// signalling, stream and subscription control, stream queries) as the trees
// the socket.io path emits, their acknowledgements as Response members, the
// stream, progress and failover notifications as bytes, and stream records.
// Stateless; any thread.
#pragma once

#include <stdint.h>

#include <string>

#include "proto/signal_common.pb.h"
#include "proto/signal_response.pb.h"
#include "sio_client/sio_message.h"

namespace vela::testing::conference_bridge {

// Whether `node` is set and of `kind`.
bool IsKind(const sio::message::ptr& node, sio::message::flag kind);
// Integers the fixture writes as JavaScript numbers: integer nodes, doubles
// for large ones, or decimal text; 0 for anything else.
int64_t Number(const sio::message::ptr& node);

// The envelope's "data" of media request `method` (an empty pointer when the
// request carries none) with its "trace-id" and "tid". False when the method
// is not a media request or the bytes do not parse.
bool MediaRequestData(const std::string& method, const std::string& payload, sio::message::ptr* data,
                      std::string* trace_id, std::string* tid);

// Fills the reply member of media request `method` from the fixture's
// acknowledgement payload `payload` (the ack's second element); for a batch
// request also when it failed (its per-item statuses). False when `method`
// is not a media request.
bool FillMediaReply(const std::string& method, bool ok, const sio::message::ptr& payload,
                    signal_msg::Response* response);

// The bytes of the "stream", "progress" and "serverFailover" notifications;
// false for other events.
bool MediaNotificationBytes(const std::string& event, const sio::message::ptr& tree, std::string* bytes);

// A stream record of the fixture ({"id", "type", "media", "info", "ver"}).
void FillStream(const sio::message::ptr& record, signal_msg::Stream* out);

}  // namespace vela::testing::conference_bridge
