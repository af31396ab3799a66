// The call demo's Java application: one engine run by a Java program over
// libVelaRtcJni.so (com.vela.demo.CallDemoPeer) on Debian's JVM, beside the
// demo's C++ engines. In the engine's process of the demo, RunJavaEngine
// starts the application's private PulseAudio server (its microphone a tone,
// its speaker a null sink), runs the JVM under -Xcheck:jni with the demo's
// libVelaRTC.so build (loopback_trust.cc, its trust preloaded) and
// libVelaRtcJni.so on its library path, and passes the program's lines
// through; the JNI library's debug lines and the VM's go to standard error. Once the program says it
// left the channel, the log upload of its folder is waited for as for a C++
// engine, then the program's standard input is closed and it destroys its
// engine and exits.
//
// Threads: the caller's only.
#pragma once

#include <string>
#include <vector>

namespace vela::demo {

struct JavaEngine {
  std::string user;
  std::string work_dir;  // its log root is <work_dir>/<user>-logs
  std::string ca_file;   // the scheduling service's CA
  int tone_hz = 660;     // its microphone
  int wait_ms = 20000;   // for the log upload after the leave
  // The program's arguments (CallDemoPeer's).
  std::vector<std::string> args;
};

// Whether this build made the Java application (the JVM, the jar and the
// library folder exist); else why not.
bool JavaEngineAvailable(std::string* why);

// 0 when the program ran its call and exited 0, its log folder was
// uploaded, and the VM reported no JNI fault; else 1.
int RunJavaEngine(const JavaEngine& engine);

}  // namespace vela::demo
