// libprotobuf's log messages (an invalid UTF-8 string field in a parsed
// frame, for one) go to the engine's log instead of its default stderr
// output, at most one line per kind (protobuf's source line) and second; the
// next line of a kind after that second carries how many were held back.
#pragma once

#include <chrono>

namespace vela::base {

// Sets our handler as protobuf's process-wide one, unless the process
// already set its own (or silenced protobuf with a null handler): that one
// is kept, and protobuf's output is the application's business. An
// application that sets a handler after this replaces ours; we do not set
// it back. Called once at load (log.cc); true when ours is in place.
bool RouteProtobufLog();

// The clock of the per-kind windows; null (the start) is the steady clock.
void SetProtobufLogClock(std::chrono::steady_clock::time_point (*clock)());

}  // namespace vela::base
