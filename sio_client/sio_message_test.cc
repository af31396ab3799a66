/*
 * Checks the node kinds through their create functions and the base-class pointer, so the accessor
 * calls go through virtual dispatch. Besides flags and values it covers the neutral answers of
 * wrong-kind calls, the order kept by containers, and the sharing of nodes and buffers. Each test
 * builds its own nodes and depends on no other test.
 */
#include "sio_client/sio_message.h"

#include <gtest/gtest.h>

#include <thread>

namespace sio {
namespace {

TEST(SioMessage, EachKindHasItsFlagAndValue) {
  auto buffer = std::make_shared<const std::string>("\x01\x02", 2);
  EXPECT_EQ(int_message::create(-7)->get_int(), -7);
  EXPECT_EQ(int_message::create(-7)->get_flag(), message::flag_integer);
  EXPECT_EQ(double_message::create(2.5)->get_flag(), message::flag_double);
  EXPECT_EQ(string_message::create("x")->get_flag(), message::flag_string);
  EXPECT_EQ(binary_message::create(buffer)->get_flag(), message::flag_binary);
  EXPECT_EQ(array_message::create()->get_flag(), message::flag_array);
  EXPECT_EQ(object_message::create()->get_flag(), message::flag_object);
  EXPECT_EQ(bool_message::create(true)->get_flag(), message::flag_boolean);
  EXPECT_EQ(null_message::create()->get_flag(), message::flag_null);
  EXPECT_EQ(message::flag_null, 7);
  EXPECT_EQ(message::flag_array, 4);
  std::string moved = "moved text";
  EXPECT_EQ(string_message::create(std::move(moved))->get_string(), "moved text");
}

TEST(SioMessage, WrongKindAccessorsYieldNeutralValues) {
  // An integer node also answers as a double, but a double node does not answer as an integer: 2.5
  // gives 0, not 2.
  EXPECT_DOUBLE_EQ(int_message::create(5)->get_double(), 5.0);
  EXPECT_EQ(double_message::create(2.5)->get_int(), 0);
  EXPECT_FALSE(int_message::create(1)->get_bool());
  EXPECT_FALSE(null_message::create()->get_bool());
  EXPECT_FALSE(bool_message::create(false)->get_bool());
  EXPECT_EQ(string_message::create("5")->get_int(), 0);
  EXPECT_EQ(int_message::create(1)->get_binary(), nullptr);
  EXPECT_TRUE(string_message::create("x")->get_map().empty());
  EXPECT_TRUE(object_message::create()->get_vector().empty());
}

TEST(SioMessage, FallbacksAreEmptiedAtEveryWrongKindCall) {
  auto i = int_message::create(1);
  // The text goes into this thread's fallback, and the next call has to clear it before returning.
  const_cast<std::string&>(i->get_string()).append("leak");
  EXPECT_EQ(i->get_string(), "");
  i->get_vector().push_back(int_message::create(2));
  EXPECT_TRUE(i->get_vector().empty());
  i->get_map()["k"] = int_message::create(3);
  EXPECT_TRUE(i->get_map().empty());
  // Each thread has its own fallbacks.
  i->get_map()["mine"] = nullptr;
  std::thread([&] { EXPECT_TRUE(i->get_map().empty()); }).join();
}

TEST(SioMessage, ObjectsIterateInKeyByteOrderAndReplaceOnAssign) {
  auto o = object_message::create();
  for (const char* k : {"b", "a", "B", "10", "9"}) o->get_map()[k] = string_message::create(k);
  std::string order;
  for (const auto& [k, v] : o->get_map()) order += k + ",";
  // '1' is 0x31, '9' is 0x39, 'B' is 0x42 and 'a' is 0x61, so "10" comes before "9" and capitals
  // before small letters.
  EXPECT_EQ(order, "10,9,B,a,b,");
  o->get_map()["a"] = int_message::create(1);
  o->get_map()["a"] = int_message::create(2);
  // Assigning to an existing key swaps the node and adds no member, so the five keys inserted
  // above remain five.
  EXPECT_EQ(o->get_map().size(), 5u);
  EXPECT_EQ(o->get_map()["a"]->get_int(), 2);
  // Bytes compare unsigned: a key starting with 0xC3 sorts after 'z'.
  o->get_map()["\xc3\xa9"] = nullptr;
  o->get_map()["z"] = nullptr;
  EXPECT_EQ(o->get_map().rbegin()->first, "\xc3\xa9");
}

TEST(SioMessage, ArraysKeepEmptyPointersAndOrder) {
  auto a = array_message::create();
  a->get_vector().push_back(int_message::create(1));
  a->get_vector().push_back(nullptr);
  a->get_vector().push_back(int_message::create(3));
  ASSERT_EQ(a->get_vector().size(), 3u);
  // An empty pointer is an element in its own right, and differs from a null_message node.
  EXPECT_EQ(a->get_vector()[1], nullptr);
  EXPECT_EQ(a->get_vector()[2]->get_int(), 3);
}

TEST(SioMessage, BinaryNodesShareTheirBuffer) {
  auto buffer = std::make_shared<const std::string>("payload");
  std::weak_ptr<const std::string> watch = buffer;
  {
    auto first = binary_message::create(buffer);
    auto second = binary_message::create(buffer);
    EXPECT_EQ(first->get_binary().get(), second->get_binary().get());
    // The local pointer is one owner and each node is another; the weak pointer is not counted. A
    // copied buffer would leave the count at 1.
    EXPECT_EQ(buffer.use_count(), 3);
  }
  EXPECT_EQ(buffer.use_count(), 1);
  buffer.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(SioMessage, ToArrayMessagePutsTheEventNameFirstAndSharesArguments) {
  auto arg = object_message::create();
  message::list args{arg, nullptr};
  auto array = to_array_message("login", args);
  // The name plus two arguments, the empty one included.
  ASSERT_EQ(array->get_vector().size(), 3u);
  EXPECT_EQ(array->get_vector()[0]->get_string(), "login");
  EXPECT_EQ(array->get_vector()[1].get(), arg.get());
  EXPECT_EQ(array->get_vector()[2], nullptr);
}

}  // namespace
}  // namespace sio
