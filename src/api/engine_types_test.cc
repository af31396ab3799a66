// Public value types through the shared library's exported members only.
#include <gtest/gtest.h>
#include <string.h>

#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "vela/rtc_engine_types.h"

namespace vela::rtc {
namespace {

// Copies the array into standard strings so that whole lists can be compared at once. Each
// std::string is built before its full expression ends, so c_str() is still valid even where at()
// returns a temporary.
std::vector<std::string> Texts(const StringArray& array) {
  std::vector<std::string> texts;
  for (int i = 0; i < array.size(); ++i) texts.push_back(array.at(i).c_str());
  return texts;
}

// A null pointer and the default constructor give a capacity of 16, while a real text gets its
// length plus one for the terminator: 1 for "" and 4 for "abc".
TEST(StringTest, ConstructionCapacities) {
  String null_text(nullptr);
  EXPECT_STREQ(null_text.c_str(), "");
  EXPECT_TRUE(null_text.isEmpty());
  EXPECT_EQ(null_text.capacity(), 16);
  EXPECT_EQ(String().capacity(), 16);

  String empty("");
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.capacity(), 1);

  String abc("abc");
  EXPECT_EQ(abc.capacity(), 4);
  EXPECT_EQ(abc.size(), 3);
  EXPECT_FALSE(abc.isEmpty());
}

// Capacity is visible to applications, so its exact values are pinned. "abc" starts at 4, "abcdef"
// raises it to 7, and the shorter "x" leaves it at 7.
TEST(StringTest, AssignmentGrowsButNeverShrinks) {
  String s("abc");
  s = "abcdef";
  EXPECT_STREQ(s.c_str(), "abcdef");
  EXPECT_EQ(s.capacity(), 7);
  s = "x";
  EXPECT_STREQ(s.c_str(), "x");
  EXPECT_EQ(s.capacity(), 7);

  String copy(s);  // keeps the source's capacity, not its length + 1
  EXPECT_STREQ(copy.c_str(), "x");
  EXPECT_EQ(copy.capacity(), 7);

  // Starts at capacity 3. The text "x" would fit, yet assigning a String takes over the larger
  // capacity of its source.
  String small("ab");
  small = s;  // grows to the source's capacity
  EXPECT_EQ(small.capacity(), 7);
  EXPECT_STREQ(small.c_str(), "x");

  // Ten characters give capacity 11. The source has only 2, so the existing buffer stays.
  String big("0123456789");
  big = String("y");  // keeps its larger capacity
  EXPECT_EQ(big.capacity(), 11);
  EXPECT_STREQ(big.c_str(), "y");

  // An assignment that released its buffer before copying would read freed memory here.
  big = big;  // self-assignment changes nothing
  EXPECT_STREQ(big.c_str(), "y");
  EXPECT_EQ(big.capacity(), 11);
}

TEST(StringTest, NullAssignmentEmptiesAndKeepsCapacity) {
  String s("abc");
  // The cast selects the assignment from a C string. Unlike construction from null, which gives
  // 16, this keeps the capacity of 4.
  s = static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.isEmpty());
  EXPECT_EQ(s.size(), 0);
  EXPECT_EQ(s.capacity(), 4);
}

TEST(StringTest, AssignmentFromOwnText) {
  String s("abcdef");
  // The source is bytes 2 to 6 of the buffer and the target is bytes 0 to 4, so the ranges overlap
  // and the copy has to allow for that.
  s = s.c_str() + 2;  // overlapping source inside the own buffer
  EXPECT_STREQ(s.c_str(), "cdef");
  String t("ab");
  // The temporary lives until the end of the statement, so its text is still valid while t grows
  // from capacity 3.
  t = String("a much longer text").c_str();
  EXPECT_STREQ(t.c_str(), "a much longer text");
}

TEST(StringTest, ConcatenationCapacityIsSumPlusOne) {
  String abc("abc");
  String de("de");
  String sum = abc + de;
  EXPECT_STREQ(sum.c_str(), "abcde");
  // 4 + 3 + 1 = 8, although "abcde" needs just 6 bytes.
  EXPECT_EQ(sum.capacity(), 8);
  EXPECT_STREQ(abc.c_str(), "abc");  // operands unchanged

  String grown("x");
  grown = "";  // capacity 2, text empty: capacities add, not lengths
  grown += String(nullptr);
  EXPECT_EQ(grown.capacity(), 2 + 16 + 1);
  EXPECT_TRUE(grown.isEmpty());

  String ab("ab");
  // The text to append lies in the buffer being outgrown, so it has to be read before that buffer
  // is released. Capacities go from 3 to 3 + 3 + 1 = 7 and then to 7 + 7 + 1 = 15.
  ab += ab;
  EXPECT_STREQ(ab.c_str(), "abab");
  EXPECT_EQ(ab.capacity(), 7);
  ab += ab;
  EXPECT_STREQ(ab.c_str(), "abababab");
  EXPECT_EQ(ab.capacity(), 15);
}

TEST(StringTest, EqualityComparesBytes) {
  EXPECT_TRUE(String("abc") == String("abc"));
  EXPECT_FALSE(String("abc") == String("abd"));
  EXPECT_FALSE(String("abc") == String("ab"));
  EXPECT_TRUE(String(nullptr) == String(""));  // capacities differ, texts match
  // After the reassignment the buffer still holds "er text" behind the new terminator. Comparing
  // by capacity instead of up to the terminator would find a difference.
  String reused("longer text");
  reused = "abc";
  EXPECT_TRUE(reused == String("abc"));
}

// An index equal to the size still refers to the buffer, at the terminator. From the next index
// on, the reference points to some other character that reads as NUL.
TEST(StringTest, IndexAccess) {
  String s("abc");
  EXPECT_EQ(s[0], 'a');
  s[1] = 'X';
  EXPECT_STREQ(s.c_str(), "aXc");
  EXPECT_EQ(&s[3], s.c_str() + 3);  // the terminator
  EXPECT_EQ(s[3], '\0');
  EXPECT_NE(&s[4], s.c_str() + 4);  // beyond: not inside the text
  EXPECT_EQ(s[4], '\0');
  EXPECT_EQ(s[1000000], '\0');
}

TEST(StringTest, OutOfRangeWriteReachesNoOtherString) {
  String a("abc");
  String b("xyz");
  // Both references are taken before the write. If the two strings shared one spare character, the
  // 'Q' written through a_out would show up in b_out.
  char& a_out = a[10];
  char& b_out = b[10];
  a_out = 'Q';
  EXPECT_EQ(b_out, '\0');
  EXPECT_EQ(b[99], '\0');
  EXPECT_STREQ(a.c_str(), "abc");
  EXPECT_STREQ(b.c_str(), "xyz");
  // A later out-of-range read of the same string starts from NUL again.
  EXPECT_EQ(a[10], '\0');
}

TEST(StringTest, OverwrittenTerminatorStaysInsideTheBuffer) {
  // Writing through the terminator reference leaves a text as long as the
  // capacity; reads and copies must still stay inside the buffers.
  String s("abc");
  // Capacity is 4, so index 3 is the last counted byte. After this write none of the four is NUL,
  // and size() has to stop at the capacity instead of searching on.
  s[3] = 'd';
  EXPECT_EQ(s.size(), 4);
  EXPECT_STREQ(s.c_str(), "abcd");
  EXPECT_EQ(s[4], '\0');  // the extra byte cannot be reached
  String copy(s);
  EXPECT_STREQ(copy.c_str(), "abcd");
  String joined = s + s;
  EXPECT_STREQ(joined.c_str(), "abcdabcd");
  // 4 + 4 + 1 = 9 holds exactly the eight characters and a terminator.
  EXPECT_EQ(joined.capacity(), 9);
}

TEST(StringTest, RepeatedSelfAppendDoublesCapacity) {
  // Capacity after k self-appends of "": 2^(k+1) - 1 (its limit at INT32_MAX
  // is checked in api_test without allocating gigabytes).
  String s("");
  // Each step turns c into 2c + 1: 1, 3, 7, 15 and so on, reaching 2097151 after 20 steps while
  // the text stays empty.
  for (int i = 0; i < 20; ++i) s += s;
  EXPECT_EQ(s.capacity(), (1 << 21) - 1);
  EXPECT_TRUE(s.isEmpty());
}

TEST(StringArrayTest, AtOutOfRangeGivesEmptyCapacityOne) {
  StringArray array;
  array.addString(String("first"));
  array.addString(String("second"));
  // Covers a negative index, the first index past the end and one far beyond it. The result has
  // capacity 1, like String(""), and not the 16 of a default String.
  for (int index : {-1, 2, 100}) {
    String value = array.at(index);
    EXPECT_TRUE(value.isEmpty()) << index;
    EXPECT_EQ(value.capacity(), 1) << index;
  }
  String second = array.at(1);
  EXPECT_STREQ(second.c_str(), "second");
  EXPECT_EQ(second.capacity(), 7);  // length + 1
}

TEST(StringArrayTest, KeepsOrderDuplicatesAndCopiesDeeply) {
  StringArray source;
  // Capacity is 7 from "a text" and stays so after the shorter assignment; the stored element
  // comes back with 4, that is "dup" plus its terminator.
  String reused("a text");
  reused = "dup";  // capacity above length + 1: only the text is kept
  source.addString(reused);
  source.addString(String("dup"));
  source.addString(String(""));
  EXPECT_EQ(Texts(source), (std::vector<std::string>{"dup", "dup", ""}));
  EXPECT_EQ(source.at(0).capacity(), 4);

  // Adding to the copy must leave the source at three elements, so the two arrays may not share
  // storage.
  StringArray copy(source);
  copy.addString(String("more"));
  EXPECT_EQ(source.size(), 3);
  EXPECT_EQ(copy.size(), 4);

  StringArray assigned;
  assigned.addString(String("old"));
  // Replaces the former content, so "old" must be gone afterwards instead of being kept in front.
  assigned = source;
  EXPECT_EQ(Texts(assigned), Texts(source));
  assigned = assigned;
  EXPECT_EQ(assigned.size(), 3);
  assigned.clear();
  EXPECT_EQ(assigned.size(), 0);
  EXPECT_EQ(source.size(), 3);

  // A copied element does not share the array's storage.
  String element = source.at(0);
  element[0] = 'X';
  EXPECT_STREQ(source.at(0).c_str(), "dup");
}

TEST(DictionaryTest, KeysInByteWiseOrder) {
  Dictionary dict;
  // The bytes have to be compared as unsigned. As signed characters, 0xC3 would be negative and
  // its key would sort before "B".
  for (const char* key : {"b", "B", "a", "ab", "\xC3\xA9", "z", ""}) dict.setStringValue(key, "v");
  // Upper case before lower, prefix first, bytes above 0x7F last.
  EXPECT_EQ(Texts(dict.keys()), (std::vector<std::string>{"", "B", "a", "ab", "b", "z", "\xC3\xA9"}));
}

TEST(DictionaryTest, SetReplacesAndGetCopies) {
  Dictionary dict;
  dict.setStringValue("k", "one");
  // Setting an existing key overwrites its value and adds no second entry, as the key count of 1
  // shows.
  dict.setStringValue("k", "two");
  EXPECT_EQ(dict.keys().size(), 1);
  EXPECT_STREQ(dict.getStringValue("k").c_str(), "two");

  String missing = dict.getStringValue("absent");
  EXPECT_TRUE(missing.isEmpty());
  EXPECT_EQ(missing.capacity(), 1);

  // Changes to the copy, both to a shared key and to a new one, must not reach the original.
  Dictionary copy(dict);
  copy.setStringValue("k", "three");
  copy.setStringValue("other", "x");
  EXPECT_STREQ(dict.getStringValue("k").c_str(), "two");
  EXPECT_EQ(dict.keys().size(), 1);

  dict = copy;
  EXPECT_EQ(Texts(dict.keys()), (std::vector<std::string>{"k", "other"}));
  dict = dict;
  EXPECT_EQ(dict.keys().size(), 2);
}

TEST(DictionaryTest, BooleanValues) {
  Dictionary dict;
  dict.setBooleanValue("yes", true);
  dict.setBooleanValue("no", false);
  EXPECT_STREQ(dict.getStringValue("yes").c_str(), "true");
  EXPECT_STREQ(dict.getStringValue("no").c_str(), "false");

  // Only the exact text "true" reads as true. A key that is present with another text gives false
  // whatever the default, so "TRUE" with default true is false; the default counts for an absent
  // key alone.
  struct Case {
    const char* stored;  // null: key absent
    bool default_value;
    bool expected;
  };
  const Case cases[] = {
      {"true", false, true},   {"false", true, false}, {"TRUE", true, false},
      {"1", true, false},      {"", true, false},      {nullptr, true, true},
      {nullptr, false, false},
  };
  for (const Case& c : cases) {
    Dictionary d;
    // An absent key is made by skipping the call, since storing a null value throws.
    if (c.stored) d.setStringValue("k", c.stored);
    EXPECT_EQ(d.getBooleanValue("k", c.default_value), c.expected)
        << (c.stored ? c.stored : "(absent)") << " default " << c.default_value;
  }
}

TEST(DictionaryTest, NullKeyOrValueThrowsBeforeAnyChange) {
  Dictionary dict;
  dict.setStringValue("k", "v");
  EXPECT_THROW(dict.setStringValue(nullptr, "x"), std::logic_error);
  EXPECT_THROW(dict.setStringValue("k", nullptr), std::logic_error);
  // A failed call must not leave "new" behind with an empty value; the key list checked at the end
  // would show it.
  EXPECT_THROW(dict.setStringValue("new", nullptr), std::logic_error);
  EXPECT_THROW(dict.getStringValue(nullptr), std::logic_error);
  EXPECT_THROW(dict.setBooleanValue(nullptr, true), std::logic_error);
  EXPECT_THROW(dict.getBooleanValue(nullptr, true), std::logic_error);
  EXPECT_EQ(Texts(dict.keys()), (std::vector<std::string>{"k"}));
  EXPECT_STREQ(dict.getStringValue("k").c_str(), "v");
}

// Fills the fields with consecutive numbers so that mixed-up fields are noticed: Region(20) has
// zOrder 24.
RtcEngineRecordRegion Region(int seed) {
  RtcEngineRecordRegion region{};
  region.x = seed;
  region.y = seed + 1;
  region.width = seed + 2;
  region.height = seed + 3;
  region.zOrder = seed + 4;
  region.alpha = 0.5f;
  return region;
}

TEST(RecordRegionArrayTest, StoresCopiesAndAnswersOutOfRangeWithZeroRegion) {
  static_assert(std::is_trivially_copyable<RtcEngineRecordRegion>::value, "plain record");
  RtcEngineRecordRegionArray array;
  RtcEngineRecordRegion first = Region(10);
  array.add(first);
  array.add(Region(20));
  first.x = 99;  // the array holds its own copy
  EXPECT_EQ(array.size(), 2);
  EXPECT_EQ(array.at(0).x, 10);
  EXPECT_EQ(array.at(1).zOrder, 24);

  const RtcEngineRecordRegion zero{};
  for (int index : {-1, 2, 5}) {
    // Takes the address of the result, so at() has to return a reference even for an index out of
    // range. The byte comparison covers all fields at once.
    EXPECT_EQ(memcmp(&array.at(index), &zero, sizeof(zero)), 0) << index;
  }

  RtcEngineRecordRegionArray copy(array);
  copy.clear();
  EXPECT_EQ(copy.size(), 0);
  EXPECT_EQ(array.size(), 2);
  copy = array;
  // Refilling the cleared copy restores the same bytes, and the self-assignment that follows must
  // keep both regions.
  EXPECT_EQ(memcmp(&copy.at(1), &array.at(1), sizeof(RtcEngineRecordRegion)), 0);
  copy = copy;
  EXPECT_EQ(copy.size(), 2);
}

}  // namespace
}  // namespace vela::rtc
