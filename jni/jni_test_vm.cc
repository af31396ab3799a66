#include "jni/jni_test_vm.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "jni/jni_runtime.h"

namespace vela::jni::testing {
namespace {
JavaVM* g_vm = nullptr;
std::atomic<bool> g_vm_started{false};
}  // namespace
}  // namespace vela::jni::testing

#if defined(__SANITIZE_ADDRESS__)
// What OpenJDK 17 needs under AddressSanitizer: its own SIGSEGV handling
// (implicit null checks, safepoint polls). The environment's options still
// come first.
extern "C" const char* __asan_default_options() { return "handle_segv=0:allow_user_segv_handler=1"; }

// No leak check at the exit of a process that started the VM, whatever the
// options say: the VM is never destroyed, and what its Java objects hold (the
// JDK's inflaters, the VM's own tables, our adapters a Java object keeps) is
// referenced only from the Java heap, which the check does not scan, so all
// of it reads as leaked. A process that never started it is checked.
extern "C" int __lsan_is_turned_off() { return vela::jni::testing::g_vm_started.load() ? 1 : 0; }
#endif

namespace vela::jni::testing {
namespace {

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string class_path = std::string("-Djava.class.path=") + VELA_JNI_TEST_CLASS_PATH;
    JavaVMOption options[4];
    int count = 0;
    options[count++].optionString = const_cast<char*>("-Xcheck:jni");
    options[count++].optionString = const_cast<char*>(class_path.c_str());
#ifdef VELA_JNI_TEST_VM_HEAP
    // A fixed heap: initial and largest size equal.
    options[count++].optionString = const_cast<char*>("-Xms" VELA_JNI_TEST_VM_HEAP);
    options[count++].optionString = const_cast<char*>("-Xmx" VELA_JNI_TEST_VM_HEAP);
#endif
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = count;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    g_vm_started = true;
    if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
      std::fprintf(stderr, "JNI_CreateJavaVM failed\n");
      std::abort();
    }
    jni_helper::Init(env);
  });
}
}  // namespace

JavaVM* Vm() {
  Start();
  return g_vm;
}

JNIEnv* Env() {
  Start();
  void* env = nullptr;
  if (g_vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) return static_cast<JNIEnv*>(env);
  g_vm->AttachCurrentThread(&env, nullptr);
  return static_cast<JNIEnv*>(env);
}

}  // namespace vela::jni::testing
