// Test support: members of the loopback data-sync service's own, for the
// engine's messaging features.
// - DsSubtitleService: the subtitle service. It makes the session
//   (2, "RTCSubtitle") for every pid attached over the link (the client
//   hears SessionCreated), keeps what members send to the top server (the
//   speak updates), watches the language groups ("source", "en", ...)
//   being joined and left, pushes result texts into a group, closes and
//   makes the session again and reports a service status.
// - DsAgent: an AI agent, a member of a messaging session with a pid and
//   uid of its own over a connection inside the process. It names itself
//   in the agent resource, sends unicast or broadcast data and keeps what
//   it receives, byte for byte.
// Both live on the link server's thread inside its data-sync service: each
// call below runs there (LinkTestServer::DsRun) and returns once done; the
// records may be read and waited for on any thread. Destroy an actor
// before its server.
//
//   DsSubtitleService subtitles(server);      // sessions for the pids attached
//   DsAgent agent(server, {101, "s1", pid, "agent-uid"});
//   agent.Announce(1);                        // resource ...agent_id.1 = uid
//   agent.Send(alice_pid, AgentStateJson("agent-uid", "thinking"));
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/link_server/link_test_server.h"

namespace vela::testing {

inline constexpr int kSubtitleSessionType = 2;
inline constexpr const char kSubtitleSessionKey[] = "RTCSubtitle";
inline constexpr const char kAgentResourcePrefix[] = "com.velatalk.rtm.agent.agent_id.";

class DsSubtitleService {
 public:
  struct Options {
    // Pids attached before the service started get the session at once;
    // later ones as they attach. Off: only CreateSessions makes it.
    bool create_on_attach = true;
  };
  // What a member sent to the top server in the subtitle session.
  struct SpeakUpdate {
    std::string pid;
    std::string text;
  };
  struct GroupChange {
    std::string pid;
    std::string group;
    bool join = false;  // else a leave
    uint32_t result = 0;
  };

  explicit DsSubtitleService(LinkTestServer& server) : DsSubtitleService(server, Options()) {}
  DsSubtitleService(LinkTestServer& server, const Options& options);
  ~DsSubtitleService();
  DsSubtitleService(const DsSubtitleService&) = delete;
  DsSubtitleService& operator=(const DsSubtitleService&) = delete;

  // The session for every pid attached over the link now (made when gone);
  // its endpoint, 0 when it cannot be made.
  uint32_t CreateSessions();
  // SessionClosed to every member; the session is gone (its groups too).
  bool CloseSession();
  // CloseSession, then CreateSessions at once: a member hears both back to
  // back. The new session's endpoint, 0 when there was none or it cannot be
  // made.
  uint32_t Recreate();
  // ServiceStatus to every joined member.
  bool Status(int status, const std::string& data);
  // The text as session data into the group: the number of members it
  // went to (0 when the group has none or does not exist).
  int Push(const std::string& group, const std::string& text);
  // Pids in the group now.
  std::vector<std::string> group_members(const std::string& group);

  std::vector<SpeakUpdate> speak_updates() const;
  std::vector<GroupChange> group_changes() const;
  // Waits until there are at least n records of the kind.
  bool WaitSpeakUpdates(size_t n, int timeout_ms = 5000) const;
  bool WaitGroupChanges(size_t n, int timeout_ms = 5000) const;
  void ClearRecords();

 private:
  struct State;
  LinkTestServer& server_;
  std::shared_ptr<State> state_;
};

class DsAgent {
 public:
  struct Options {
    int session_type = 101;
    std::string session_key = "s1";
    std::string pid;
    std::string uid;
    std::string name;
  };
  struct Received {
    std::string from_pid;  // empty when the node is not known
    bool broadcast = false;
    std::string data;
  };

  // Attaches the pid on a connection of its own and joins the session
  // (made when it does not exist).
  DsAgent(LinkTestServer& server, const Options& options);
  // Its connection ends cleanly: the others hear it leave.
  ~DsAgent();
  DsAgent(const DsAgent&) = delete;
  DsAgent& operator=(const DsAgent&) = delete;

  const Options& options() const { return options_; }
  bool joined() const;
  uint64_t node_id() const;

  // Sets resource kAgentResourcePrefix + n to the uid (as a member's
  // request, so every other joined member hears the update).
  void Announce(int n, int action = 0);
  void SetResource(const std::string& resource_id, int action, const std::string& data);
  // Session data to one member: false when the pid is no joined member.
  bool Send(const std::string& to_pid, const std::string& data);
  void Broadcast(const std::string& data);

  std::vector<Received> received() const;
  bool WaitReceived(size_t n, int timeout_ms = 5000) const;
  // Results of the resource requests, in order.
  std::vector<uint32_t> resource_results() const;
  bool WaitResourceResults(size_t n, int timeout_ms = 5000) const;
  void ClearReceived();

 private:
  struct State;
  LinkTestServer& server_;
  const Options options_;
  std::shared_ptr<State> state_;
};

// Agent message texts as an agent sends them (compact, members in byte
// order of their names).
struct AgentTranscription {
  std::string text;
  std::string reasoning_text;
  bool end = false;
  int speaker_type = 2;
  std::string speaker_id;
  int round_id = 0;
  uint64_t begin_time = 0;
  bool is_delta = false;
  std::string custom_attribute;
};
std::string AgentTranscriptionJson(const AgentTranscription& t);
std::string AgentStateJson(const std::string& agent_uid, const std::string& state);

// "subtitleResult" texts as the subtitle service pushes them: a recognised
// sentence for the group "source", a translation (one sentence per element)
// for a language's group.
struct SubtitleSentence {
  std::string text;
  uint64_t sentence_index = 0;
  bool sentence_end = true;
  uint64_t begin_time = 0;
  uint64_t end_time = 0;
};
std::string SubtitleSourceJson(const std::string& user_id, const std::string& source_lang, const SubtitleSentence& s);
std::string SubtitleTranslationJson(const std::string& user_id, const std::string& target_lang,
                                    const std::vector<SubtitleSentence>& sentences);

}  // namespace vela::testing
