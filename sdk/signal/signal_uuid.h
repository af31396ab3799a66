// Process-wide identifier generator of the signalling stack: transaction ids,
// dialog ids and trace ids. Layout DDDDDDDD-xxxx-4xxx-yyxx-xxxxxxxxxxxx: a
// decimal sequence number (mod 10^8) and hexadecimal groups drawn once per
// process.
#pragma once

#include <string>

namespace zuv::signal {

std::string GenerateUuid();

}  // namespace zuv::signal
