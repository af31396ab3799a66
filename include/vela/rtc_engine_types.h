// Value types of the public C++ API: texts, text lists, text maps and
// recording-layout regions. Every value owns its storage; copies are deep.
// Create, copy and destroy them only through the members below, which the
// library exports.
#pragma once

#include <stdint.h>

#include "vela_rtc_export.h"

namespace vela {
namespace rtc {

// A NUL-terminated byte text with an allocated capacity (terminator included)
// that is at least its length + 1. The length is not stored.
class VELA_RTC_API String {
 public:
  // A null text stands for the empty text (capacity 16); otherwise the
  // capacity is the text's length + 1.
  String(const char* text = nullptr);
  // Keeps the source's capacity.
  String(const String& other);
  virtual ~String();

  // Grows to the source's capacity when smaller; never shrinks.
  String& operator=(const String& other);
  // Null empties the text. Grows to length + 1 when smaller; never shrinks.
  String& operator=(const char* text);
  // Capacity of the result: own capacity + other's capacity + 1. Throws
  // std::bad_alloc (std::bad_array_new_length) when that exceeds INT32_MAX.
  String operator+(const String& other) const;
  String& operator+=(const String& other);
  bool operator==(const String& other) const;

  // Index up to the length (the terminator included): that character. Any
  // larger index: this string's own spare character, reset to NUL on every
  // such access, so an out-of-range write reaches no other string.
  char& operator[](unsigned int index);

  // Bytes before the first NUL, counted on every call.
  int size() const;
  bool isEmpty() const;
  // Never null.
  const char* c_str() const;
  int capacity() const { return capacity_; }

 private:
  char* buffer_;
  int32_t capacity_;
  char spare_;
};

// An ordered list of texts; duplicates allowed.
class VELA_RTC_API StringArray {
 public:
  StringArray();
  StringArray(const StringArray& other);
  virtual ~StringArray();
  StringArray& operator=(const StringArray& other);

  void clear();
  int size() const;
  // A fresh copy of the element; an empty String (capacity 1) for an index
  // out of range.
  String at(int index) const;
  // Appends the bytes of `value` up to its first NUL.
  void addString(const String& value);

 private:
  class Items;
  Items* items_;
};

// A map of text keys to text values, keys ordered byte-wise (as unsigned
// bytes; a prefix sorts first). A null key or value throws std::logic_error
// before anything changes.
class VELA_RTC_API Dictionary {
 public:
  Dictionary();
  Dictionary(const Dictionary& other);
  virtual ~Dictionary();
  Dictionary& operator=(const Dictionary& other);

  // Inserts, or replaces the value of an existing key.
  void setStringValue(const char* key, const char* value);
  // The value, or an empty String (capacity 1) when the key is absent.
  String getStringValue(const char* key);
  // Stores "true" or "false".
  void setBooleanValue(const char* key, bool value);
  // Absent key: `default_value`. Present: true exactly when the value is
  // the text "true".
  bool getBooleanValue(const char* key, bool default_value);
  // Every key in ascending order.
  StringArray keys() const;

 private:
  class Entries;
  Entries* entries_;
};

// One region of a recording layout; a plain record copied byte for byte.
struct RtcEngineRecordRegion {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t zOrder;
  float alpha;
};

class VELA_RTC_API RtcEngineRecordRegionArray {
 public:
  RtcEngineRecordRegionArray();
  RtcEngineRecordRegionArray(const RtcEngineRecordRegionArray& other);
  virtual ~RtcEngineRecordRegionArray();
  RtcEngineRecordRegionArray& operator=(const RtcEngineRecordRegionArray& other);

  void add(const RtcEngineRecordRegion& region);
  void clear();
  int size() const;
  // The stored region (valid until the array changes), or an all-zero
  // region for an index out of range.
  const RtcEngineRecordRegion& at(int index) const;

 private:
  class Regions;
  Regions* regions_;
};

// MD5 digest (RFC 1321) of the text's bytes up to its first NUL, as 32
// lowercase hexadecimal digits.
VELA_RTC_API String GenerateMD5(const String& text);

}  // namespace rtc
}  // namespace vela
