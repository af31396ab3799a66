// Every test process keeps its per-user state (the engine's local
// configuration store writes "$XDG_STATE_HOME/velartc/<program>/...") in a
// directory of its own: a fresh temporary XDG_STATE_HOME, set before main
// by the object every test program links (private_state_home.cc) and
// removed when the process exits. So no case sees the settings another
// case saved, and no test writes into the user's home.
//
// A state directory a parent gave its child on purpose (the peer launcher,
// a stage that names one per peer) is kept; one the child merely inherited
// from its parent's own environment is not, so two processes never share
// one. kStateHomeOwnerEnv tells the two apart: it names the directory the
// test support settled on for the process that set it.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vela::testing {

inline constexpr char kStateHomeEnv[] = "XDG_STATE_HOME";
inline constexpr char kStateHomeOwnerEnv[] = "VELA_TEST_STATE_HOME";

// A new, empty directory (mode 0700) under TMPDIR or /tmp; "" when it
// cannot be made.
inline std::string MakeStateHomeDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vela-state-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return std::string();
  return std::string(buffer.data());
}

inline void RemoveStateHomeDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// True when `value` (an XDG_STATE_HOME) is one a parent chose for this
// process: absolute and not the one the parent settled on for itself.
inline bool StateHomeGivenByParent(const char* value, const char* parents_own) {
  if (!value || value[0] != '/') return false;
  return !parents_own || strcmp(value, parents_own) != 0;
}

// The state directory settled on for this process before main ("" when
// none could be made) and whether this process made it (and removes it at
// exit).
const std::string& ProcessStateHome();
bool ProcessStateHomeIsOwn();

}  // namespace vela::testing
