/*
 * Implements the value types that the public API passes around: a String with its own character
 * buffer, and three containers that each own a standard container through a pointer. Copies are
 * deep, so two objects never share storage. An index out of range or an unknown key gives an
 * empty, zero or default value, while a null dictionary key throws. Text moves between String and
 * std::string as C strings, so it ends at the first NUL.
 */
#include "include/vela/rtc_engine_types.h"

#include <string.h>

#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/api/engine_types_internal.h"

namespace vela::rtc {

namespace internal {

// The capacity counts the terminator, so "room" needs 5. A length of 2147483647 throws, because
// one more would not fit in int32_t.
int32_t CapacityForLength(size_t length) {
  if (length >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw std::bad_array_new_length();
  return static_cast<int32_t>(length + 1);
}

int32_t ConcatCapacity(int32_t own, int32_t other) {
  // Added in 64 bits so that two large capacities cannot overflow before the limit is tested.
  int64_t sum = static_cast<int64_t>(own) + other + 1;
  if (own < 0 || other < 0 || sum > std::numeric_limits<int32_t>::max()) throw std::bad_array_new_length();
  return static_cast<int32_t>(sum);
}

}  // namespace internal

namespace {

constexpr int32_t kNullTextCapacity = 16;

// One byte more than the capacity, kept NUL: a text whose terminator was
// overwritten through operator[] still ends inside its buffer, and every
// copy of it fits the copy's capacity + 1.
char* Allocate(int32_t capacity) {
  // Widened before adding one, since the largest capacity plus one would overflow int32_t.
  char* buffer = new char[static_cast<size_t>(capacity) + 1];
  buffer[0] = '\0';
  buffer[capacity] = '\0';
  return buffer;
}

void RequireText(const char* text, const char* what) {
  if (!text) throw std::logic_error(what);
}

}  // namespace

// ---------------------------------------------------------------------------
// String

String::String(const char* text) : buffer_(nullptr), capacity_(0), spare_('\0') {
  // Null is accepted and gives an empty text in a real buffer, so the other methods can call
  // strlen on buffer_ without a null check.
  if (!text) {
    capacity_ = kNullTextCapacity;
    buffer_ = Allocate(capacity_);
    return;
  }
  size_t length = strlen(text);
  capacity_ = internal::CapacityForLength(length);
  buffer_ = Allocate(capacity_);
  memcpy(buffer_, text, length + 1);
}

// Takes over the source's capacity rather than its text length, which also leaves room for a text
// that fills its buffer up to the spare byte.
String::String(const String& other) : buffer_(nullptr), capacity_(other.capacity_), spare_('\0') {
  buffer_ = Allocate(capacity_);
  memcpy(buffer_, other.buffer_, strlen(other.buffer_) + 1);
}

String::~String() { delete[] buffer_; }

String& String::operator=(const String& other) {
  if (this == &other) return *this;
  // The buffer is replaced only when it is too small, so capacity never shrinks here. The new one
  // is allocated before the old one is freed, so a failed allocation leaves this String unchanged.
  if (capacity_ < other.capacity_) {
    char* fresh = Allocate(other.capacity_);
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = other.capacity_;
  }
  memcpy(buffer_, other.buffer_, strlen(other.buffer_) + 1);
  return *this;
}

// Null empties the text but keeps the buffer and its capacity.
String& String::operator=(const char* text) {
  if (!text) {
    buffer_[0] = '\0';
    return *this;
  }
  size_t length = strlen(text);
  int32_t need = internal::CapacityForLength(length);
  if (capacity_ < need) {
    // The text may live inside the old buffer: copy before releasing it.
    char* fresh = Allocate(need);
    memcpy(fresh, text, length + 1);
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = need;
    return *this;
  }
  // The text may be part of this very buffer, as in s = s.c_str() + 2. The ranges then overlap,
  // which memmove allows and memcpy does not.
  memmove(buffer_, text, length + 1);
  return *this;
}

String String::operator+(const String& other) const {
  String result(*this);
  result += other;
  return result;
}

// Adds capacities, not lengths: "ab" and "cd" have capacity 3 each and give 7, though the joined
// text needs 5. Appending a String to itself works because both parts are copied before the old
// buffer is freed.
String& String::operator+=(const String& other) {
  int32_t capacity = internal::ConcatCapacity(capacity_, other.capacity_);
  size_t own_length = strlen(buffer_);
  size_t other_length = strlen(other.buffer_);
  char* fresh = Allocate(capacity);
  memcpy(fresh, buffer_, own_length);
  memcpy(fresh + own_length, other.buffer_, other_length + 1);
  delete[] buffer_;
  buffer_ = fresh;
  capacity_ = capacity;
  return *this;
}

// Compares up to the terminator, so equal texts with different capacities are equal.
bool String::operator==(const String& other) const {
  size_t length = strlen(buffer_);
  return length == strlen(other.buffer_) && memcmp(buffer_, other.buffer_, length) == 0;
}

// For "abc" with capacity 4, index 3 reaches the terminator and index 4 gives the spare character.
// If index 3 is overwritten, strlen becomes 4, and the capacity test still keeps callers away from
// the final NUL.
char& String::operator[](unsigned int index) {
  if (index <= strlen(buffer_) && index < static_cast<unsigned int>(capacity_)) return buffer_[index];
  // Reset on each such call, so a character written through an earlier out-of-range reference is
  // not read back.
  spare_ = '\0';
  return spare_;
}

int String::size() const { return static_cast<int>(strlen(buffer_)); }

bool String::isEmpty() const { return buffer_[0] == '\0'; }

const char* String::c_str() const { return buffer_; }

// ---------------------------------------------------------------------------
// StringArray

class StringArray::Items : public std::vector<std::string> {};

StringArray::StringArray() : items_(new Items) {}

StringArray::StringArray(const StringArray& other) : items_(new Items(*other.items_)) {}

StringArray::~StringArray() { delete items_; }

StringArray& StringArray::operator=(const StringArray& other) {
  if (this != &other) *items_ = *other.items_;
  return *this;
}

void StringArray::clear() { items_->clear(); }

int StringArray::size() const { return static_cast<int>(items_->size()); }

// Returns a copy, so the result outlives later changes to the array. An empty result can mean a
// bad index or a stored empty text; compare with size() to tell them apart.
String StringArray::at(int index) const {
  if (index < 0 || index >= size()) return String("");
  return String((*items_)[static_cast<size_t>(index)].c_str());
}

void StringArray::addString(const String& value) { items_->emplace_back(value.c_str()); }

// ---------------------------------------------------------------------------
// Dictionary

// std::string compares through char_traits<char>::compare, which compares
// unsigned bytes: exactly the byte-wise order the keys need.
class Dictionary::Entries : public std::map<std::string, std::string> {};

Dictionary::Dictionary() : entries_(new Entries) {}

Dictionary::Dictionary(const Dictionary& other) : entries_(new Entries(*other.entries_)) {}

Dictionary::~Dictionary() { delete entries_; }

Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) *entries_ = *other.entries_;
  return *this;
}

// Both pointers are checked before the map is touched, so a rejected call changes nothing. Setting
// an existing key replaces its value.
void Dictionary::setStringValue(const char* key, const char* value) {
  RequireText(key, "Dictionary: null key");
  RequireText(value, "Dictionary: null value");
  (*entries_)[key] = value;
}

String Dictionary::getStringValue(const char* key) {
  RequireText(key, "Dictionary: null key");
  // Uses find because operator[] on the map would insert an empty entry for a missing key.
  auto it = entries_->find(key);
  if (it == entries_->end()) return String("");
  return String(it->second.c_str());
}

void Dictionary::setBooleanValue(const char* key, bool value) {
  setStringValue(key, value ? "true" : "false");
}

// The default applies only when the key is missing. A stored "TRUE" or "1" gives false, even if
// the default is true.
bool Dictionary::getBooleanValue(const char* key, bool default_value) {
  RequireText(key, "Dictionary: null key");
  auto it = entries_->find(key);
  if (it == entries_->end()) return default_value;
  return it->second == "true";
}

// Returns a snapshot in byte order, so "B" comes before "a".
StringArray Dictionary::keys() const {
  StringArray keys;
  for (const auto& entry : *entries_) keys.addString(String(entry.first.c_str()));
  return keys;
}

// ---------------------------------------------------------------------------
// RtcEngineRecordRegionArray

class RtcEngineRecordRegionArray::Regions : public std::vector<RtcEngineRecordRegion> {};

namespace {
// Lives as long as the program, so at() can return a reference to it for a bad index.
const RtcEngineRecordRegion kZeroRegion{};
}  // namespace

RtcEngineRecordRegionArray::RtcEngineRecordRegionArray() : regions_(new Regions) {}

RtcEngineRecordRegionArray::RtcEngineRecordRegionArray(const RtcEngineRecordRegionArray& other)
    : regions_(new Regions(*other.regions_)) {}

RtcEngineRecordRegionArray::~RtcEngineRecordRegionArray() { delete regions_; }

RtcEngineRecordRegionArray& RtcEngineRecordRegionArray::operator=(const RtcEngineRecordRegionArray& other) {
  if (this != &other) *regions_ = *other.regions_;
  return *this;
}

void RtcEngineRecordRegionArray::add(const RtcEngineRecordRegion& region) { regions_->push_back(region); }

void RtcEngineRecordRegionArray::clear() { regions_->clear(); }

int RtcEngineRecordRegionArray::size() const { return static_cast<int>(regions_->size()); }

// The reference points into the vector, so a later add, clear or assignment may invalidate it;
// copy the region to keep it.
const RtcEngineRecordRegion& RtcEngineRecordRegionArray::at(int index) const {
  if (index < 0 || index >= size()) return kZeroRegion;
  return (*regions_)[static_cast<size_t>(index)];
}

}  // namespace vela::rtc
