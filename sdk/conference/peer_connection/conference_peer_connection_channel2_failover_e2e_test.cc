#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
