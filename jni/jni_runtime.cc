/*
 * Keeps one process-wide virtual machine pointer, stored by JNI_OnLoad through Init and cleared by
 * JNI_OnUnload, and builds the rest of the native support around it. A JniThreadHandle reads that
 * pointer, asks the machine for the thread's environment and attaches the thread only when it has
 * none, leaving the detach to a thread-local destructor. Text crosses as UTF-16 units, so the two
 * converters here decide which sequences are accepted. Failed JNI calls are followed by
 * ClearPendingException, since few JNI functions may be called while an exception is pending.
 */
#include "jni/jni_runtime.h"

#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vela::jni {
namespace {

// Null before Init and after Uninit, when new handles come out empty. The release stores pair with
// the acquire loads in other threads.
std::atomic<JavaVM*> g_vm{nullptr};

// Detaches, at thread exit, a native thread that a handle attached, while
// that virtual machine is still the stored one.
struct ThreadAttachment {
  // Set only after a successful attach by JniThreadHandle, so it stays null on Java threads and
  // their exit detaches nothing.
  JavaVM* vm = nullptr;
  ~ThreadAttachment() {
    if (vm != nullptr && g_vm.load(std::memory_order_acquire) == vm) vm->DetachCurrentThread();
  }
};
thread_local ThreadAttachment t_attachment;

}  // namespace

namespace jni_helper {

void Init(JNIEnv* env) {
  LOGDD("JniHelper - Init");
  JavaVM* vm = nullptr;
  // When GetJavaVM fails, the pointer stored earlier is kept.
  if (env->GetJavaVM(&vm) == JNI_OK) g_vm.store(vm, std::memory_order_release);
}

void Uninit(JavaVM* /*vm*/) {
  LOGDD("JniHelper - Uninit");
  g_vm.store(nullptr, std::memory_order_release);
}

JavaVM* GetJvm() { return g_vm.load(std::memory_order_acquire); }

}  // namespace jni_helper

JniThreadHandle::JniThreadHandle() {
  JavaVM* vm = jni_helper::GetJvm();
  if (vm == nullptr) return;
  void* env = nullptr;
  // Succeeds for Java threads and for native threads that an earlier handle attached, so a nested
  // or later handle ends here with attached_ still false.
  if (vm->GetEnv(&env, kJniVersion) == JNI_OK) {
    env_ = static_cast<JNIEnv*>(env);
    return;
  }
  // The kernel name takes at most 16 bytes with its terminator; the 17th byte keeps the text
  // terminated in any case.
  char name[17] = {0};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) == 0) {
    name[16] = '\0';
  } else {
    std::snprintf(name, sizeof(name), "%s", "<name unknown>");
  }
  JavaVMAttachArgs args{kJniVersion, name, nullptr};
  if (vm->AttachCurrentThreadAsDaemon(&env, &args) == JNI_OK) {
    env_ = static_cast<JNIEnv*>(env);
    attached_ = true;
    // Using the thread-local here also makes its destructor run at this thread's exit, which pairs
    // the one attach with one detach.
    t_attachment.vm = vm;
  }
}

// On false, `out` still holds the units decoded before the bad byte, so a caller that wants all or
// nothing must clear it.
bool DecodeUtf8(std::string_view text, std::u16string* out) {
  out->clear();
  // UTF-16 never needs more units than UTF-8 has bytes (four bytes give two units), so the string
  // does not grow again.
  out->reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out->push_back(b);
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall to the last branch with
    // stray continuation bytes and 0xF5 and above.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    for (size_t k = 1; k < len; ++k) {
      // The bytes present are checked before the cut is reached: a final E2 82 is dropped, but a
      // final E0 80 fails because 80 is below the bound A0.
      if (i + k >= n) return true;  // cut at the very end: dropped
      unsigned char c = p[i + k];
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // U+1F600 leaves 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

std::string EncodeUtf8(const char16_t* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = units[i];
    if (cp == 0) break;
    // The index test comes before the read of the next unit, so a high surrogate at the end
    // becomes U+FFFD. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, and the extra increment
    // skips the low half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// A failed read also gives the empty text, so callers cannot tell it from an empty string.
std::string as_std_string(JNIEnv* env, jstring text) {
  if (env == nullptr || text == nullptr) return std::string();
  jsize length = env->GetStringLength(text);
  if (ClearPendingException(env, "as_std_string") || length <= 0) return std::string();
  std::vector<jchar> units(static_cast<size_t>(length));
  env->GetStringRegion(text, 0, length, units.data());
  if (ClearPendingException(env, "as_std_string")) return std::string();
  static_assert(sizeof(jchar) == sizeof(char16_t));
  return EncodeUtf8(reinterpret_cast<const char16_t*>(units.data()), units.size());
}

jstring as_jstring(JNIEnv* env, const char* text) {
  if (env == nullptr) return nullptr;
  std::u16string units;
  // Clearing drops the decoded prefix: "a", 0x80, "z" gives "" and not "a".
  if (text != nullptr && !DecodeUtf8(text, &units)) units.clear();
  jstring result = env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
  // The exception is cleared first because NewStringUTF must not be called with one pending.
  if (ClearPendingException(env, "as_jstring") || result == nullptr) {
    result = env->NewStringUTF("");
    if (ClearPendingException(env, "as_jstring")) return nullptr;
  }
  return result;
}

bool ClearPendingException(JNIEnv* env, const char* where) {
  if (env == nullptr || !env->ExceptionCheck()) return false;
  // Describing needs the exception still pending, so it comes before the clear.
  env->ExceptionDescribe();
  env->ExceptionClear();
  LOGDD("[JNI]-java exception cleared in", where);
  return true;
}

jbyteArray CopyToJava(JNIEnv* env, const void* data, int64_t size, const char* where) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
  if (array == nullptr) {
    ClearPendingException(env, where);
    return nullptr;
  }
  // With size 0 `data` is not read and may be null.
  if (size > 0) env->SetByteArrayRegion(array, 0, static_cast<jsize>(size), static_cast<const jbyte*>(data));
  if (ClearPendingException(env, where)) return nullptr;
  return array;
}

// Keeps the caller's reference and makes none of its own, so `array` must be non-null and stay
// valid until the destructor.
LentBytes::LentBytes(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
  length_ = env_->GetArrayLength(array_);
  bytes_ = env_->GetByteArrayElements(array_, nullptr);
  if (bytes_ == nullptr) ClearPendingException(env_, "GetByteArrayElements");
}

LentBytes::~LentBytes() {
  // JNI allows this release even while an exception is pending.
  if (bytes_ != nullptr) env_->ReleaseByteArrayElements(array_, bytes_, JNI_ABORT);
}

LocalFrame::LocalFrame(JNIEnv* env, jint capacity) : env_(env), pushed_(false) {
  if (env_ == nullptr) return;
  pushed_ = env_->PushLocalFrame(capacity) == 0;
  if (!pushed_) ClearPendingException(env_, "PushLocalFrame");
}

LocalFrame::~LocalFrame() {
  // Popping without a successful push would free the caller's frame. Null carries no reference
  // out, so a result that must survive needs a global reference.
  if (pushed_) env_->PopLocalFrame(nullptr);
}

namespace detail {
void WriteLine(const std::string& line) {
  // One fwrite for the whole line keeps lines of several threads apart.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
}  // namespace detail

}  // namespace vela::jni

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  vela::jni::LOGDD("JNI - JNI_OnLoad");
  void* env = nullptr;
  // JNI_ERR makes the virtual machine refuse the library, and nothing has been stored by then.
  if (vm->GetEnv(&env, vela::jni::kJniVersion) != JNI_OK) return JNI_ERR;
  vela::jni::jni_helper::Init(static_cast<JNIEnv*>(env));
  return vela::jni::kJniVersion;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* /*reserved*/) {
  vela::jni::LOGDD("JNI - JNI_OnUnload");
  vela::jni::jni_helper::Uninit(vm);
}
