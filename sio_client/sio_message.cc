/*
 * Supplies the node factories of the value tree and the neutral answers a node gives when asked
 * for a kind it does not hold. Derived classes override what they can answer, and other calls land
 * in the base versions here. Nodes are built through one helper and handed out as shared pointers,
 * so one node can sit in several trees.
 */
#include "sio_client/sio_message.h"

#include <utility>

namespace sio {

message::~message() = default;

bool message::get_bool() const { return false; }

int64_t message::get_int() const { return 0; }

double message::get_double() const { return 0.0; }

// The fallbacks are per thread and emptied at every wrong-kind call, so what a
// caller wrote into one never reaches the next caller.
const std::string& message::get_string() const {
  thread_local std::string fallback;
  fallback.clear();
  return fallback;
}

const std::shared_ptr<const std::string>& message::get_binary() const {
  thread_local std::shared_ptr<const std::string> fallback;
  fallback.reset();
  return fallback;
}

// Goes through the non-const overload so that both share one fallback; array nodes override both
// and do not come here.
const std::vector<message::ptr>& message::get_vector() const {
  return const_cast<message*>(this)->get_vector();
}

std::vector<message::ptr>& message::get_vector() {
  // References from two wrong-kind calls on one thread name the same object, and the later call
  // empties what the earlier one exposed.
  thread_local std::vector<ptr> fallback;
  fallback.clear();
  return fallback;
}

const std::map<std::string, message::ptr>& message::get_map() const {
  return const_cast<message*>(this)->get_map();
}

std::map<std::string, message::ptr>& message::get_map() {
  thread_local std::map<std::string, ptr> fallback;
  fallback.clear();
  return fallback;
}

namespace {

// Node and control block share one allocation; the helper type only opens the
// protected constructor to make_shared.
template <typename Node, typename... Args>
message::ptr MakeNode(Args&&... args) {
  struct Open : Node {
    // Args is the pack deduced by MakeNode, so an lvalue is copied into the node and an rvalue
    // string is moved.
    explicit Open(Args&&... a) : Node(std::forward<Args>(a)...) {}
  };
  return std::make_shared<Open>(std::forward<Args>(args)...);
}

}  // namespace

message::ptr int_message::create(int64_t value) { return MakeNode<int_message>(value); }

message::ptr double_message::create(double value) { return MakeNode<double_message>(value); }

message::ptr string_message::create(const std::string& value) {
  return MakeNode<string_message>(std::string(value));
}

message::ptr string_message::create(std::string&& value) {
  return MakeNode<string_message>(std::move(value));
}

message::ptr binary_message::create(const std::shared_ptr<const std::string>& data) {
  return MakeNode<binary_message>(data);
}

message::ptr array_message::create() { return MakeNode<array_message>(); }

message::ptr object_message::create() { return MakeNode<object_message>(); }

message::ptr bool_message::create(bool value) { return MakeNode<bool_message>(value); }

message::ptr null_message::create() { return MakeNode<null_message>(); }

message::ptr to_array_message(const std::string& event_name, const message::list& args) {
  message::ptr array = array_message::create();
  auto& elements = array->get_vector();
  // One slot more than the arguments: two arguments give three elements, with the name at index 0.
  // Empty pointers in args are kept as elements.
  elements.reserve(args.size() + 1);
  elements.push_back(string_message::create(event_name));
  elements.insert(elements.end(), args.begin(), args.end());
  return array;
}

}  // namespace sio
