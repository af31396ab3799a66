// What the test files of one program of this folder share in place of a
// main of their own each.
//
// - Peer kinds: a file whose peers are of a kind of their own (another peer
//   class, a setting made before it) names the kind with AddPeerKind at
//   static initialisation; its tests start their peers with
//   PeerKindSetting(kind) in their environment, and the program's peer mode
//   runs that kind's main in place of the stage's own peer.
// - Flags: a file that reads flags of its own from the command line adds a
//   reader (AddFlagReader); the program's main runs every reader on what
//   GoogleTest leaves of the command line.
// - SuiteRuns: a GoogleTest environment of one file acts only when a case of
//   that file runs in the process.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vela::e2e {

// A peer's kind: the name a file gave it with AddPeerKind.
inline constexpr char kPeerKindEnv[] = "VELA_E2E_PEER_KIND";

using PeerMain = int (*)();
using FlagReader = void (*)(int argc, char** argv);

struct ProgramParts {
  std::map<std::string, PeerMain> peer_kinds;
  std::vector<FlagReader> flag_readers;
};
inline ProgramParts& Parts() {
  static ProgramParts parts;
  return parts;
}

// Adds the peer kind `kind`, served by `main` (its return value is the peer
// process's status). True, for a namespace-scope constant.
inline bool AddPeerKind(const char* kind, PeerMain main) {
  Parts().peer_kinds[kind] = main;
  return true;
}

// The "NAME=value" setting that makes a peer one of `kind`.
inline std::string PeerKindSetting(const std::string& kind) { return std::string(kPeerKindEnv) + "=" + kind; }

// The main of this peer process's kind: null when it was started without
// one (the stage's own peer), one that fails when the kind is unknown here.
inline PeerMain PeerKindMain() {
  const char* kind = getenv(kPeerKindEnv);
  if (!kind || !kind[0]) return nullptr;
  const auto it = Parts().peer_kinds.find(kind);
  if (it != Parts().peer_kinds.end()) return it->second;
  return [] {
    fprintf(stderr, "no peer of kind %s in this program\n", getenv(kPeerKindEnv));
    return 3;
  };
}

inline bool AddFlagReader(FlagReader reader) {
  Parts().flag_readers.push_back(reader);
  return true;
}

// Hands the command line (after InitGoogleTest) to every flag reader.
inline void ReadFlags(int argc, char** argv) {
  for (FlagReader reader : Parts().flag_readers) reader(argc, argv);
}

// True when a case of the suite `suite` (or of an instantiation of it,
// "<prefix>/<suite>") runs in this process.
inline bool SuiteRuns(std::string_view suite) {
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const ::testing::TestSuite* s = unit->GetTestSuite(i);
    const std::string_view name = s->name();
    const bool match = name == suite || (name.size() > suite.size() && name.ends_with(suite) &&
                                         name[name.size() - suite.size() - 1] == '/');
    if (match && s->test_to_run_count() > 0) return true;
  }
  return false;
}

}  // namespace vela::e2e
