// One JVM per test process, started with -Xcheck:jni and the test classes
// on its class path (and a fixed heap of VELA_JNI_TEST_VM_HEAP, "256m" say,
// where the program defines it); the runtime support stores it as
// JNI_OnLoad would.
#pragma once

#include <jni.h>

namespace vela::jni::testing {

// The environment of the calling thread (attached as a Java thread on first
// use); the VM is started on the first call.
JNIEnv* Env();
JavaVM* Vm();

}  // namespace vela::jni::testing
