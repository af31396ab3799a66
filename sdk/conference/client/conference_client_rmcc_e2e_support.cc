// The light part of the remote-control end-to-end support: the recording
// engine, the remote-control calls' outcomes, the hex text and the
// data-sync service over it, the request results, the waits. (The clients: conference_client_rmcc_e2e_member.cc; the stage:
// conference_client_rmcc_e2e_stage.cc.)
#include <stdio.h>

#include <chrono>
#include <thread>
#include <utility>

#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_rmcc_e2e_test_util.h"
#include "testing/common/wait_until.h"
#include "testing/ds_fake/relay_line.h"

namespace zuv::conference::rmcc_e2e {

// ---------------------------------------------------------------------------
// RecordingEngine.

std::vector<std::string> RecordingEngine::With(const std::string& prefix) const {
  // A recorded line is a first word, a space and the text; the prefix is matched against the text.
  // Prefix "b" finds "a bc", but not "bc", which has no space.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> found;
  for (const std::string& line : lines_) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

// Counts over all recorded lines, not just those added since the call: to wait for a second match
// after a first, pass 2. A count of 0 returns true at once.
bool RecordingEngine::WaitFor(const std::string& prefix, size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t n = 0;
    for (const std::string& line : lines_) {
      const size_t space = line.find(' ');
      // The same match as in With; the two must stay alike, or a wait could succeed on lines that
      // With does not return.
      if (space != std::string::npos && line.compare(space + 1, prefix.size(), prefix) == 0) ++n;
    }
    return n >= count;
  });
}

void RecordingEngine::Add(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set and not cleared here, so a single call off the SDK thread stays visible however many
  // correct ones follow.
  if (!zuv::base::SdkThread::IsCurrent()) off_thread_ = true;
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// The remote-control calls.

namespace {

// Both callbacks of one call; they hold it by shared pointer, so that a late
// one writes nowhere the caller still reads.
class CallWait : public std::enable_shared_from_this<CallWait> {
 public:
  // shared_from_this needs an object owned by a shared_ptr, which is why Invite and Accept use
  // make_shared. The captured self keeps the state alive after they return.
  TextCallback OnSuccess() {
    return [self = shared_from_this()](const std::string& value) { self->Add(true, value); };
  }
  FailureCallback OnFailure() {
    return [self = shared_from_this()](ExceptionPtr e) {
      // The numeric type comes before the message: type 5 with "busy" gives "5 busy", which Wait
      // reports as "failure: 5 busy".
      self->Add(false, e ? std::to_string(static_cast<int32_t>(e->Type())) + " " + e->Message()
                         : std::string("(no exception)"));
    };
  }
  // The first callback's text with the counts at the end of the wait.
  Member::CallOutcome Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    Member::CallOutcome outcome;
    // Wakes on the first callback of either kind, so a further one is counted only if it gets in
    // before the lock is retaken. On a time-out came is false and the description is "none".
    outcome.came = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return successes_ + failures_ > 0; });
    outcome.successes = successes_;
    // A success that follows a failure is counted, but its text was not kept, so value stays
    // empty.
    if (successes_ > 0 && first_was_success_) outcome.value = first_;
    outcome.description = successes_ > 0 ? "success" : failures_ > 0 ? "failure: " + failure_ : "none";
    return outcome;
  }

 private:
  void Add(bool success, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before the counter goes up, so just the first callback stores its text; later ones
    // only raise a count, which lets a caller notice duplicates.
    if (successes_ + failures_ == 0) {
      first_was_success_ = success;
      (success ? first_ : failure_) = std::move(text);
    }
    ++(success ? successes_ : failures_);
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int successes_ = 0;
  int failures_ = 0;
  bool first_was_success_ = false;
  std::string first_;    // the first success's value
  std::string failure_;  // the first failure's text
};

}  // namespace

// Blocks the calling thread until a callback or the time-out. The request itself is not cancelled
// on a time-out; a late callback lands in the CallWait it still holds.
Member::CallOutcome Member::Invite(const std::string& peer, int timeout_ms) {
  auto offer = std::make_shared<CallWait>();
  client().InviteRemoteControl(peer, offer->OnSuccess(), offer->OnFailure());
  return offer->Wait(timeout_ms);
}

Member::CallOutcome Member::Accept(const std::string& from, const std::string& offer, int timeout_ms) {
  auto answer = std::make_shared<CallWait>();
  client().AcceptRemoteControl(from, offer, answer->OnSuccess(), answer->OnFailure());
  return answer->Wait(timeout_ms);
}

// ---------------------------------------------------------------------------
// Hex.

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned so that bytes from 0x80 up give valid indexes: 0xe9 becomes 14 and 9, "e9". A
  // signed char could give a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts lower-case digits only, as Hex writes them: "4f" is 4 * 16 + 15 = 79. Empty text is
// valid and gives no bytes. An odd length leaves *bytes untouched, while a bad digit leaves what
// was decoded before it: "41zz" fails with "A" stored.
bool Unhex(const std::string& text, std::string* bytes) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// ---------------------------------------------------------------------------
// PipeDataSync.

PipeDataSync::PipeDataSync(std::function<void(const std::string&)> out, std::string peer_id)
    : out_(std::move(out)), peer_id_(std::move(peer_id)), line_(std::make_unique<vela::testing::RelayLine>()) {}

PipeDataSync::~PipeDataSync() = default;

// Reads "<kind> <key> <action> <hex>" without the leading "ds". For "res k 2 4142" the offset is
// 8, the data "AB", and the listener gets resource "k" with action 2. True means the line was well
// formed, not that it was delivered: after Stop, Later drops it.
bool PipeDataSync::Incoming(const std::string& line) {
  char kind[8] = {0};
  char key[128] = {0};
  int action = 0;
  char hex_start = 0;
  int offset = 0;
  // Empty data is allowed: %c then finds nothing and %n is not counted, so the result is 3. The
  // widths leave room for the terminating null in each buffer.
  if (sscanf(line.c_str(), "%7s %127s %d %n%c", kind, key, &action, &offset, &hex_start) < 3) return false;
  std::string data;
  if (!Unhex(line.substr(offset), &data)) return false;
  const std::string k = kind;
  const std::string resource = key;
  if (k == "send" || k == "all") {
    const bool to_all = k == "all";
    // Everything is captured by value because the call runs after this method has returned. The
    // key and action of these kinds are parsed but not passed on.
    Later([from = peer_id_, to_all, data](zuv::base::DataSyncSessionListener* l) { l->OnReceive(from, to_all, data); });
  } else if (k == "res") {
    Later([resource, action, data](zuv::base::DataSyncSessionListener* l) {
      l->OnResourceUpdateNotify(resource, action, data);
    });
  } else {
    return false;
  }
  return true;
}

// The line is moved out under the lock but destroyed after it is released, so a concurrent Later
// can take the mutex and finds line_ null. A second Stop has nothing left to destroy.
void PipeDataSync::Stop() {
  std::unique_ptr<vela::testing::RelayLine> line;
  {
    std::lock_guard<std::mutex> lock(line_mutex_);
    line = std::move(line_);
  }
}

// Writes the form that Incoming reads: "res", "k", 2 and "AB" become "ds res k 2 4142". The key
// must be a single word, since Incoming splits at white space. The result is 0 in each case.
int32_t PipeDataSync::Out(const char* kind, const std::string& key, int32_t action, const std::string& data) {
  out_(std::string("ds ") + kind + " " + key + " " + std::to_string(action) + " " + Hex(data));
  return 0;
}

void PipeDataSync::Later(std::function<void(zuv::base::DataSyncSessionListener*)> call) {
  // A queued call holds only a weak pointer, so it does not prolong this object's life and does
  // nothing once the object is gone.
  std::weak_ptr<PipeDataSync> weak = weak_from_this();
  std::lock_guard<std::mutex> lock(line_mutex_);
  if (!line_) return;
  line_->PostReliable([weak, call = std::move(call)] {
    std::shared_ptr<PipeDataSync> self = weak.lock();
    if (!self) return;
    // Held while the listener runs, which keeps deliveries one at a time; being recursive, it can
    // be taken again on the same thread from inside the listener.
    std::lock_guard<std::recursive_mutex> lock(self->deliver_mutex_);
    zuv::base::DataSyncSessionListener* listener;
    {
      // The listener is read at delivery, not when the call was queued, so a replaced listener
      // gets none of the remaining calls. This lock is released before the listener is called.
      std::lock_guard<std::mutex> inner(self->listener_mutex_);
      listener = self->listener_;
    }
    if (listener) call(listener);
  });
}

// ---------------------------------------------------------------------------
// The rest.

std::string RequestResults(RmccManager& manager, const std::string& peer) {
  std::string out;
  auto add = [&](const char* name, int32_t result) {
    if (!out.empty()) out += " ";
    out += std::string(name) + "=" + std::to_string(result);
  };
  // The requests are really made on the manager, one after another, and the text keeps their
  // order, as in "InviteControl=0 RequestControl=0" for two results of 0.
  add("InviteControl", manager.InviteControl(peer));
  add("RequestControl", manager.RequestControl(peer, false));
  add("ElevatePrivilege", manager.ElevatePrivilege(true));
  add("StartController", manager.StartController(peer));
  add("StopController", manager.StopController(peer));
  return out;
}

bool Eventually(const std::function<bool()>& done, int timeout_ms) { return vela::testing::WaitUntil(done, timeout_ms); }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace zuv::conference::rmcc_e2e
