// The signalling message record and its callables, as the transports define
// them.
#pragma once

#include "sdk/signal/signal_transport.h"
