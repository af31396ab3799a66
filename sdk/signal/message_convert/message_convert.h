// Every signalling converter.
#pragma once

#include "sdk/signal/message_convert/batch_response_convert.h"
#include "sdk/signal/message_convert/convert_frame.h"
#include "sdk/signal/message_convert/group_convert.h"
#include "sdk/signal/message_convert/join_convert.h"
#include "sdk/signal/message_convert/participant_convert.h"
#include "sdk/signal/message_convert/peer_connection_convert.h"
#include "sdk/signal/message_convert/progress_convert.h"
#include "sdk/signal/message_convert/publish_convert.h"
#include "sdk/signal/message_convert/signal_convert.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"
#include "sdk/signal/message_convert/stream_convert.h"
#include "sdk/signal/message_convert/subscribe_convert.h"
#include "sdk/signal/message_convert/sync_convert.h"
