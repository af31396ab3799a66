/*
 * Routes signalling messages between transports in one process and injects drops, refusals,
 * duplicates and delays, decided by a policy or by seeded knobs. Send passes a message to Route,
 * which records it, takes the decision and queues timed entries. One router thread pops due
 * entries, turns them into calls and makes those calls without the router lock. Messages stay
 * stored while their ttl runs, so that a device that gets its receiver late can catch up. The
 * router mutex guards the routing state, each transport's State has its own mutex, and the two are
 * not held together. Due times are SDK time.
 */
#include "testing/p2p_signaling/in_process_transport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "json/reader.h"
#include "json/value.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::p2p::testing {
namespace {

using zuv::base::SdkThread;

// Stands when the route text does not parse, is not an object or has no integral "ttl".
constexpr int64_t kRouterDefaultTtlMs = 8000;

struct RouterRoute {
  std::vector<std::string> excluded;
  int64_t ttl_ms = kRouterDefaultTtlMs;
};

// The router's own reading of the route text: string elements of
// "exclude_device_ids" and an integral "ttl".
RouterRoute ParseRouterRoute(const std::string& text) {
  RouterRoute route;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return route;
  // A missing key yields a null value, which is neither an array nor integral, so the defaults
  // stay.
  const Json::Value& excluded = root["exclude_device_ids"];
  if (excluded.isArray()) {
    for (const Json::Value& did : excluded) {
      if (did.isString()) route.excluded.push_back(did.asString());
    }
  }
  const Json::Value& ttl = root["ttl"];
  // Zero and negative values are kept. With 0, an undelayed copy is still delivered, as its due
  // time equals the expiry, but a delayed one is not.
  if (ttl.isIntegral()) route.ttl_ms = ttl.asInt64();
  return route;
}

// FNV-1a, continuing from `hash` so that calls can be chained. The unsigned char matters: a
// sign-extended byte would flip the high bits too.
uint64_t FnvText(uint64_t hash, const std::string& text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // A separator, so that "ab"+"c" and "a"+"bc" differ.
  hash ^= 0xff;
  hash *= 1099511628211ull;
  return hash;
}

// Identifies a message by its content, so that the draws do not depend on the order in which
// threads send. Messages alike in these fields share a hash, and `seen` then tells them apart by
// count.
uint64_t RouterMessageHash(const SignalingMessage& m) {
  uint64_t h = 14695981039346656037ull;
  for (const std::string* text : {&m.type, &m.method, &m.call_id, &m.from.uid, &m.from.domain, &m.from.did,
                                  &m.to.uid, &m.to.domain, &m.to.did, &m.route}) {
    h = FnvText(h, *text);
  }
  h = FnvText(h, std::to_string(m.status_code) + "/" + std::to_string(m.cseq) + "/" + std::to_string(m.reason_code));
  for (const auto& [key, value] : m.headers) h = FnvText(FnvText(h, key), value);
  return h;
}

// The splitmix64 step, which spreads a change of one input bit over the whole result.
uint64_t MixBits(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A number in [0, 1) fixed by the seed, the message, how often the router
// saw that message before and what it is drawn for.
double DrawUnit(uint32_t seed, uint64_t message_hash, uint64_t occurrence, uint64_t salt) {
  // Mixing between the inputs keeps them from cancelling: under plain xor, seed 1 with occurrence
  // 0 would equal seed 0 with occurrence 1. The top 53 bits fit a double exactly, so the largest
  // result is (2^53 - 1) / 2^53, below 1.
  const uint64_t h = MixBits(MixBits(MixBits(message_hash ^ seed) ^ occurrence) ^ salt);
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

bool SameRouterDevice(const SignalingUser& a, const SignalingUser& b) {
  return a.uid == b.uid && a.domain == b.domain && a.did == b.did;
}

}  // namespace

// Shared by the transport and the deliveries in flight, while the router's device list holds it
// weakly. A delivery can thus finish after its transport is gone.
struct InProcessTransport::State {
  std::mutex mutex;
  std::weak_ptr<P2pSignalingReceiver> receiver;
  std::vector<SignalingMessage> sent;
};

// The router thread holds its own reference to this, so it can outlive the SignalingRouter.
struct SignalingRouter::Impl {
  struct Device {
    SignalingUser user;
    std::weak_ptr<InProcessTransport::State> state;
  };
  // A routed message while its ttl runs.
  struct Stored {
    // Counts from 1: the message's record is records[index - 1].
    uint64_t index = 0;
    std::shared_ptr<const SignalingMessage> message;
    SignalingUser sender;
    std::vector<std::string> excluded;
    int64_t expires_at_ms = 0;
    bool resolved = false;        // the first copy's delivery time came
    std::set<std::string> claimed;  // dids that got it (or have it queued)
  };
  enum class Kind { kCopy, kLate, kCallback };
  struct Entry {
    int64_t due_ms = 0;
    uint64_t seq = 0;
    Kind kind = Kind::kCopy;
    std::shared_ptr<Stored> stored;
    int copy = 0;
    std::string target_did;                 // kLate
    std::function<void()> callback;         // kCallback
    // With std::greater the queue gives the earliest due entry first and, at equal times, the one
    // pushed first.
    bool operator>(const Entry& other) const { return std::tie(due_ms, seq) > std::tie(other.due_ms, other.seq); }
  };
  struct Knobs {
    uint64_t drop_nth = 0;
    double drop_rate = 0;
    uint32_t drop_seed = 0;
    double duplicate_rate = 0;
    uint32_t duplicate_seed = 0;
    int64_t delay_min_ms = 0;
    int64_t delay_max_ms = 0;
    uint32_t delay_seed = 0;
    bool black_hole = false;
    bool refuse_all = false;
  };

  mutable std::mutex mutex;
  // Notified on each push, after each batch of calls and on stop. The router thread and WaitIdle
  // callers both wait on it, hence notify_all: a single wake-up could go to the wrong one.
  mutable std::condition_variable changed;
  bool stop = false;
  bool busy = false;  // the thread runs actions outside the lock
  uint64_t next_seq = 0;
  uint64_t taken = 0;  // entries popped
  std::vector<Device> devices;
  std::vector<std::shared_ptr<Stored>> stored;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  std::vector<Record> records;
  std::map<uint64_t, uint64_t> seen;  // message hash -> times routed
  Knobs knobs;
  std::function<RouteDecision(const SignalingMessage&, uint64_t)> policy;
  std::thread thread;

  // Under the lock.
  void Push(Entry entry) {
    entry.seq = ++next_seq;
    queue.push(std::move(entry));
    changed.notify_all();
  }
  // Send results go through the queue, so they run on the router thread and not inside Send.
  void PushCallback(std::function<void()> callback) {
    if (!callback) return;
    Entry e;
    e.kind = Kind::kCallback;
    e.due_ms = SdkThread::NowMs();
    e.callback = std::move(callback);
    Push(std::move(e));
  }
  // A transport replaced by a later Attach for the same device fails here, because the entry then
  // holds the other state.
  bool IsAttached(const SignalingUser& user, const std::shared_ptr<InProcessTransport::State>& state) const {
    for (const Device& d : devices) {
      if (SameRouterDevice(d.user, user)) return d.state.lock() == state;
    }
    return false;
  }
  bool Addressed(const Stored& s, const SignalingUser& device) const {
    // A response carries its request's sender as "from" and the answering
    // side as "to": it goes back to "from".
    const SignalingUser& to = s.message->type == SIGNALING_TYPE_RESPONSE ? s.message->from : s.message->to;
    if (to.uid != device.uid || to.domain != device.domain) return false;
    if (std::find(s.excluded.begin(), s.excluded.end(), device.did) != s.excluded.end()) return false;
    // A named did reaches that device alone, even if it is the sender. Without one, all the user's
    // other devices get it: sent from A to its own uid, it reaches B and C. Exclusion is checked
    // first and beats a named did.
    if (!to.did.empty()) return to.did == device.did;
    return !SameRouterDevice(device, s.sender);
  }

  RouteDecision KnobDecision(const SignalingMessage& message, uint64_t index, uint64_t hash,
                             uint64_t occurrence, std::vector<int64_t>* delays) const {
    RouteDecision d;
    // Message indexes start at 1, so a drop_nth of 0 means off. A drop leaves `delays` empty,
    // which works because Route returns before it reads them.
    if (knobs.black_hole || (knobs.drop_nth != 0 && knobs.drop_nth == index) ||
        (knobs.drop_rate > 0 && DrawUnit(knobs.drop_seed, hash, occurrence, 1) < knobs.drop_rate)) {
      d.drop = true;
      return d;
    }
    d.refuse = knobs.refuse_all;
    if (knobs.duplicate_rate > 0 && DrawUnit(knobs.duplicate_seed, hash, occurrence, 2) < knobs.duplicate_rate) {
      d.copies = 2;
    }
    for (int c = 0; c < d.copies; ++c) {
      int64_t delay = knobs.delay_min_ms;
      if (knobs.delay_max_ms > knobs.delay_min_ms) {
        // The salts differ per purpose and per copy, so equal seeds still give separate draws. The
        // + 1 includes the maximum: for 10 to 20, u * 11 truncates to 0..10, giving 10..20.
        const double u = DrawUnit(knobs.delay_seed, hash, occurrence, 3 + c);
        delay += static_cast<int64_t>(u * static_cast<double>(knobs.delay_max_ms - knobs.delay_min_ms + 1));
      }
      delays->push_back(delay);
    }
    d.delay_ms = delays->front();
    return d;
  }

  void Route(const std::shared_ptr<InProcessTransport::State>& sender_state,
             const SignalingUser& sender,
             const SignalingMessage& message,
             std::function<void()> on_success,
             std::function<void(int32_t, const std::string&)> on_failure) {
    std::unique_lock<std::mutex> lock(mutex);
    // A send from an unattached transport leaves no record and uses up no index; it just fails.
    if (!IsAttached(sender, sender_state)) {
      if (on_failure) {
        PushCallback([on_failure] { on_failure(InProcessTransport::kNotAttached, "transport not attached"); });
      }
      return;
    }
    const uint64_t index = records.size() + 1;
    const uint64_t hash = RouterMessageHash(message);
    const uint64_t occurrence = seen[hash]++;
    Record record;
    record.index = index;
    record.sender_did = sender.did;
    record.message = message;
    record.sent_at_ms = SdkThread::NowMs();
    // Recorded before the policy runs, since the lock is released there and another send may
    // append. The index stays valid across that, while a reference into the vector might not.
    records.push_back(record);
    std::vector<int64_t> delays;
    RouteDecision decision;
    if (policy) {
      auto decide = policy;
      // Unlocked so that the policy can call the router's own methods without deadlock. The copy
      // lets SetPolicy replace the policy meanwhile.
      lock.unlock();
      decision = decide(message, index);
      lock.lock();
      if (decision.copies < 1) decision.copies = 1;
      // A policy gives one delay for all copies, whereas the knobs draw one for each.
      delays.assign(decision.copies, decision.delay_ms);
    } else {
      decision = KnobDecision(message, index, hash, occurrence, &delays);
    }
    records[index - 1].decision = decision;
    if (decision.refuse) {
      if (on_failure) PushCallback([on_failure] { on_failure(InProcessTransport::kRefused, "refused by the router"); });
      return;
    }
    PushCallback(std::move(on_success));
    // The sender of a dropped message has already been given success, so it notices the loss only
    // by the missing answer. Nothing is stored, so no device catches up on it either.
    if (decision.drop) return;
    const RouterRoute route = ParseRouterRoute(message.route);
    auto s = std::make_shared<Stored>();
    s->index = index;
    s->message = std::make_shared<const SignalingMessage>(message);
    s->sender = sender;
    s->excluded = route.excluded;
    s->expires_at_ms = records[index - 1].sent_at_ms + route.ttl_ms;
    stored.push_back(s);
    for (int c = 0; c < decision.copies; ++c) {
      Entry e;
      e.kind = Kind::kCopy;
      // Counted from the send time, so time spent in the policy does not add to the delay. The
      // success callback is due at a later clock reading, so an undelayed copy can come before it.
      e.due_ms = records[index - 1].sent_at_ms + std::max<int64_t>(0, delays[c]);
      e.stored = s;
      e.copy = c;
      Push(std::move(e));
    }
  }

  // Under the lock: what one due entry delivers, as calls to make unlocked.
  std::vector<std::function<void()>> Take(Entry& e) {
    std::vector<std::function<void()>> calls;
    if (e.kind == Kind::kCallback) {
      calls.push_back(std::move(e.callback));
      return calls;
    }
    Stored& s = *e.stored;
    // Set before the ttl check, so that Prune can also remove a message whose first copy came too
    // late. Until then CatchUp skips the message, because this copy will reach the devices
    // attached by that time.
    if (e.kind == Kind::kCopy && e.copy == 0) s.resolved = true;
    // A copy is held to the ttl by its planned time, so that a loaded
    // machine running this thread late does not drop it.
    if (e.kind == Kind::kCopy && e.due_ms > s.expires_at_ms) return calls;
    // Devices are matched at delivery time, so one that attached during the delay gets the message
    // too.
    for (const Device& d : devices) {
      const bool wanted = e.kind == Kind::kLate ? d.user.did == e.target_did && Addressed(s, d.user)
                                                : Addressed(s, d.user);
      if (!wanted) continue;
      auto state = d.state.lock();
      if (!state) continue;
      if (e.kind == Kind::kCopy && e.copy == 0) {
        // The claim keeps CatchUp from delivering the message to this device again. Later copies
        // skip it, which is how a duplicate gets through.
        if (!s.claimed.insert(d.user.did).second) continue;
      }
      // Noted when the call is made up, before the receiver is looked up, so a device without a
      // receiver is listed as well.
      records[s.index - 1].delivered_to.push_back(d.user.did);
      calls.push_back([state, message = e.stored->message] {
        std::shared_ptr<P2pSignalingReceiver> receiver;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          // The receiver is called after this lock is released, so it may call Send or SetReceiver
          // on its transport.
          receiver = state->receiver.lock();
        }
        if (receiver) receiver->OnReceiveSignaling(*message);
      });
    }
    // The device went away before its late delivery; giving the claim back lets its next
    // attachment catch up.
    if (e.kind == Kind::kLate && calls.empty()) s.claimed.erase(e.target_did);
    return calls;
  }

  // Under the lock: messages still within their ttl for a device that
  // (re)attached.
  void CatchUp(const SignalingUser& device) {
    const int64_t now = SdkThread::NowMs();
    for (const auto& s : stored) {
      // The last millisecond counts: sent at 1000 with a ttl of 8000, a message can be caught up
      // at 9000 but not at 9001.
      if (!s->resolved || now > s->expires_at_ms || !Addressed(*s, device)) continue;
      // Claimed when queued, so a second SetReceiver before the delivery does not queue it twice.
      if (!s->claimed.insert(device.did).second) continue;
      Entry e;
      e.kind = Kind::kLate;
      e.due_ms = now;
      e.stored = s;
      e.target_did = device.did;
      Push(std::move(e));
    }
  }

  // Removal only ends catching up. Queued entries hold their own reference to the message, so
  // copies still to come are unaffected.
  void Prune() {
    const int64_t now = SdkThread::NowMs();
    stored.erase(std::remove_if(stored.begin(), stored.end(),
                                [now](const std::shared_ptr<Stored>& s) { return s->resolved && now > s->expires_at_ms; }),
                 stored.end());
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      if (queue.empty()) {
        changed.wait(lock);
        continue;
      }
      const int64_t now = SdkThread::NowMs();
      if (queue.top().due_ms > now) {
        // SDK time runs at least as fast as real time: waiting the SDK
        // milliseconds left (at most one) never oversleeps the due time.
        changed.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(queue.top().due_ms - now, 1)));
        continue;
      }
      Entry e = queue.top();
      queue.pop();
      ++taken;
      std::vector<std::function<void()>> calls = Take(e);
      Prune();
      // Keeps WaitIdle and IdleAt from reporting idle while the queue is empty but calls are still
      // running.
      busy = true;
      lock.unlock();
      for (auto& call : calls) call();
      // Released while unlocked: what the calls and the entry hold may own the last reference to a
      // transport, whose destructor takes this mutex and would deadlock.
      calls.clear();
      e = Entry();
      lock.lock();
      busy = false;
      changed.notify_all();
    }
  }
};

// The transport owns the router, and the router refers back only weakly, so there is no cycle and
// the router lives as long as its transports.
InProcessTransport::InProcessTransport(std::shared_ptr<SignalingRouter> router, SignalingUser device)
    : router_(std::move(router)), device_(std::move(device)), state_(std::make_shared<State>()) {}

InProcessTransport::~InProcessTransport() {
  SignalingRouter::Impl& impl = *router_->impl_;
  std::lock_guard<std::mutex> lock(impl.mutex);
  impl.devices.erase(std::remove_if(impl.devices.begin(), impl.devices.end(),
                                    [this](const SignalingRouter::Impl::Device& d) {
                                      // The state is compared too, so that a replaced transport
                                      // does not detach its successor when it is destroyed.
                                      return SameRouterDevice(d.user, device_) && d.state.lock() == state_;
                                    }),
                     impl.devices.end());
}

void InProcessTransport::SetReceiver(std::weak_ptr<P2pSignalingReceiver> receiver) {
  bool can_take = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receiver = std::move(receiver);
    can_take = !state_->receiver.expired();
  }
  // An empty or expired receiver could not take the messages, and catching up would use up their
  // claims.
  if (!can_take) return;
  std::lock_guard<std::mutex> lock(router_->impl_->mutex);
  if (router_->impl_->IsAttached(device_, state_)) router_->impl_->CatchUp(device_);
}

void InProcessTransport::Send(const SignalingMessage& message,
                              std::function<void()> on_success,
                              std::function<void(int32_t, const std::string&)> on_failure) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Kept for every send, including those the router then refuses, drops or fails as unattached.
    state_->sent.push_back(message);
  }
  router_->impl_->Route(state_, device_, message, std::move(on_success), std::move(on_failure));
}

std::vector<SignalingMessage> InProcessTransport::sent() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->sent;
}

std::shared_ptr<SignalingRouter> SignalingRouter::Create() {
  return std::shared_ptr<SignalingRouter>(new SignalingRouter());
}

SignalingRouter::SignalingRouter() : impl_(std::make_shared<Impl>()) {
  impl_->thread = std::thread([impl = impl_] { impl->Run(); });
}

// Entries still queued at this point are discarded, so their callbacks and deliveries do not
// happen.
SignalingRouter::~SignalingRouter() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop = true;
    impl_->changed.notify_all();
  }
  // The last transport can go on the router's own thread (a receiver that
  // held it ended inside a delivery): that thread ends by itself.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

std::shared_ptr<InProcessTransport> SignalingRouter::Attach(const SignalingUser& device) {
  std::shared_ptr<InProcessTransport> transport(new InProcessTransport(shared_from_this(), device));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& devices = impl_->devices;
  // A new attachment takes over the device: the older transport's sends then fail with
  // kNotAttached.
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [&](const Impl::Device& d) { return SameRouterDevice(d.user, device); }),
                devices.end());
  devices.push_back({device, transport->state_});
  // Messages waiting within their ttl follow once the device can take them
  // (SetReceiver): caught up here, they could be delivered before it had a
  // receiver and be lost.
  return transport;
}

// Ignores the domain. The transport object stays alive but cannot send, and messages routed
// meanwhile wait out their ttl for a new attachment.
void SignalingRouter::Detach(const std::string& uid, const std::string& did) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& devices = impl_->devices;
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [&](const Impl::Device& d) { return d.user.uid == uid && d.user.did == did; }),
                devices.end());
}

// Counts recorded messages from the router's creation, not from this call. A new value replaces
// the last one.
void SignalingRouter::DropNth(uint64_t n) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->knobs.drop_nth = n;
}

// This and the other knobs have no effect while a policy is set. A rate of 1 drops every message,
// since the draws stay below 1.
void SignalingRouter::SetDropRate(double rate, uint32_t seed) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->knobs.drop_rate = rate;
  impl_->knobs.drop_seed = seed;
}

void SignalingRouter::SetDuplicateRate(double rate, uint32_t seed) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->knobs.duplicate_rate = rate;
  impl_->knobs.duplicate_seed = seed;
}

void SignalingRouter::SetDelayMs(int64_t min_ms, int64_t max_ms, uint32_t seed) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->knobs.delay_min_ms = std::max<int64_t>(0, min_ms);
  // A maximum below the minimum is raised to it, so (50, 20) means a fixed 50 ms.
  impl_->knobs.delay_max_ms = std::max(impl_->knobs.delay_min_ms, max_ms);
  impl_->knobs.delay_seed = seed;
}

void SignalingRouter::SetBlackHole(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->knobs.black_hole = on;
}

// Refused messages are recorded but not stored, so they cannot be caught up.
void SignalingRouter::SetRefuseAll(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->knobs.refuse_all = on;
}

// An empty function brings the knobs back. The policy runs on the sending thread, so concurrent
// sends can run it at the same time.
void SignalingRouter::SetPolicy(std::function<RouteDecision(const SignalingMessage&, uint64_t)> policy) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->policy = std::move(policy);
}

std::vector<SignalingRouter::Record> SignalingRouter::records() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

std::vector<SignalingRouter::Record> SignalingRouter::records(
    const std::function<bool(const Record&)>& match) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<Record> out;
  for (const Record& record : impl_->records) {
    // `match` runs under the router mutex and must not call the router.
    if (match(record)) out.push_back(record);
  }
  return out;
}

// The timeout is real time, not SDK time. Entries due in the future count as work, so this also
// waits for delayed copies.
bool SignalingRouter::WaitIdle(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [this] { return impl_->queue.empty() && !impl_->busy; });
}

bool SignalingRouter::IdleAt(int64_t now_ms, std::optional<int64_t>* next_due_ms) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  next_due_ms->reset();
  if (impl_->busy) return false;
  if (impl_->queue.empty()) return true;
  // An entry due exactly now counts as work. With the next one due at 120, the answer at 100 is
  // true with 120 reported, and at 120 it is false.
  if (impl_->queue.top().due_ms <= now_ms) return false;
  *next_due_ms = impl_->queue.top().due_ms;
  return true;
}

uint64_t SignalingRouter::activity() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Both counters only grow, so two equal readings mean that nothing was queued or taken in
  // between. The queue's size would not show that: a push and a pop bring it back to where it was.
  return impl_->next_seq + impl_->taken;
}

}  // namespace zuv::p2p::testing
