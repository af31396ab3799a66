// Runtime support of the JNI binding library: the stored virtual machine,
// the per-thread environment scope (native threads are attached once, as
// daemons, and detached when they exit), strict text conversions in both
// directions, byte arrays copied out and lent in, local-frame and exception
// guards, the handle registry and the library's debug line.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vela::jni {

inline constexpr jint kJniVersion = JNI_VERSION_1_6;

namespace jni_helper {
void Init(JNIEnv* env);
void Uninit(JavaVM* vm);
JavaVM* GetJvm();
}  // namespace jni_helper

// The environment of the calling thread. On a thread the virtual machine
// does not know, the first handle attaches it as a daemon under its kernel
// name and the attachment stays until the thread exits (one attach per
// thread, not per callback, and no native thread holds up VM shutdown).
// Threads the VM already knows, Java threads above all, are never detached.
class JniThreadHandle {
 public:
  JniThreadHandle();
  JniThreadHandle(const JniThreadHandle&) = delete;
  JniThreadHandle& operator=(const JniThreadHandle&) = delete;

  JNIEnv* operator->() const { return env_; }
  operator JNIEnv*() const { return env_; }
  explicit operator bool() const { return env_ != nullptr; }
  // True when this very handle attached the thread.
  bool attached() const { return attached_; }

 private:
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// Strict UTF-8 to UTF-16: false for malformed or overlong sequences,
// encoded surrogates and values above U+10FFFF. An incomplete sequence at
// the very end is dropped.
bool DecodeUtf8(std::string_view text, std::u16string* out);
// UTF-16 to standard UTF-8: a surrogate pair becomes one 4-byte sequence, a
// lone surrogate U+FFFD, and everything from the first U+0000 on is dropped.
std::string EncodeUtf8(const char16_t* units, size_t count);

// Java string to engine text (standard UTF-8); null gives the empty text.
std::string as_std_string(JNIEnv* env, jstring text);
// Engine text to a new local Java string; null or invalid UTF-8 gives "".
// Null only when the VM cannot make even the empty string.
jstring as_jstring(JNIEnv* env, const char* text);

// Describes and clears a pending Java exception, with one debug line naming
// `where`; true when there was one.
bool ClearPendingException(JNIEnv* env, const char* where);

// A new local Java byte[] holding `size` bytes from `data`; null (exception
// cleared, naming `where`) when the VM cannot make or fill it.
jbyteArray CopyToJava(JNIEnv* env, const void* data, int64_t size, const char* where);

// The bytes of a Java array lent for the scope, released with JNI_ABORT (no
// copy-back). data() is null when the VM gives none (exception cleared).
class LentBytes {
 public:
  LentBytes(JNIEnv* env, jbyteArray array);
  ~LentBytes();
  LentBytes(const LentBytes&) = delete;
  LentBytes& operator=(const LentBytes&) = delete;
  jbyte* data() const { return bytes_; }
  jsize length() const { return length_; }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* bytes_ = nullptr;
  jsize length_ = 0;
};

// One local frame for the scope: every local reference made inside it is
// freed at its end. ok() is false when the VM could not make the frame (an
// exception is then already cleared).
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, jint capacity);
  ~LocalFrame();
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;
  bool ok() const { return pushed_; }

 private:
  JNIEnv* env_;
  bool pushed_;
};

// Maps non-zero ids, never reused, to shared objects, under one mutex. A
// caller holds what Find returns for as long as it uses it, so Remove never
// frees an object in use.
template <typename T>
class HandleRegistry {
 public:
  jlong Add(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    jlong id = next_++;
    entries_.emplace(id, std::move(value));
    return id;
  }
  std::shared_ptr<T> Find(jlong id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Remove(jlong id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    std::shared_ptr<T> value = std::move(it->second);
    entries_.erase(it);
    return value;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  jlong next_ = 1;
  std::unordered_map<jlong, std::shared_ptr<T>> entries_;
};

namespace detail {
template <typename T>
void LogItem(std::ostringstream& out, const T& item) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, jboolean>) {
    out << (item ? 1 : 0);
  } else if constexpr (std::is_pointer_v<T> && !std::is_same_v<std::decay_t<T>, const char*> &&
                       !std::is_same_v<std::decay_t<T>, char*>) {
    out << static_cast<const void*>(item);
  } else {
    out << item;
  }
  out << ' ';
}
void WriteLine(const std::string& line);
}  // namespace detail

// The library's debug line on standard output: each item and a blank, then
// one line end; written in one piece so that threads do not split lines.
template <typename... Items>
void LOGDD(const Items&... items) {
  if constexpr (sizeof...(Items) > 0) {
    std::ostringstream out;
    (detail::LogItem(out, items), ...);
    out << '\n';
    detail::WriteLine(out.str());
  }
}

// Runs `body`, answering `failure` when it throws: no C++ exception may
// cross into the VM's frames.
template <typename R, typename F>
R Guarded(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    LOGDD("[JNI]-exception caught at the native boundary");
    return failure;
  }
}
template <typename F>
void GuardedVoid(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    LOGDD("[JNI]-exception caught at the native boundary");
  }
}

}  // namespace vela::jni
