/*
 * Runs the Java peer as a child process and judges the run from its output, its exit status and
 * its log upload. Two pipes join the processes: one carries the program's output here, and closing
 * the other tells the program that it may finish. The sound server is started before the fork and
 * stopped on each later way out.
 */
#include "demo/java/java_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "demo/demo_logs.h"
#include "testing/pulse_rig/pulse_rig_platform.h"

namespace vela::demo {

namespace {

// What the VM's -Xcheck:jni prints on a JNI fault of the library.
bool IsJniFault(const std::string& line) {
  // The third text is needed because the VM's warning about too many local references lacks the
  // words "in native method".
  return line.find("WARNING in native method") != std::string::npos ||
         line.find("FATAL ERROR in native method") != std::string::npos ||
         line.find("JNI local refs") != std::string::npos;
}

}  // namespace

bool JavaEngineAvailable(std::string* why) {
  for (const char* path : {VELA_DEMO_JAVA, VELA_DEMO_JAVA_JAR, VELA_DEMO_JAVA_BINDING_JAR,
                           VELA_DEMO_JAVA_LIB_DIR "/libVelaRtcJni.so",
                           VELA_DEMO_JAVA_LIB_DIR "/libVelaRTC.so.3", VELA_DEMO_JAVA_LIB_DIR "/libvela_demo_preload.so"}) {
    if (!std::filesystem::exists(path)) {
      *why = std::string(path) + " is missing (build the target vela_call_demo_java)";
      return false;
    }
  }
  return true;
}

int RunJavaEngine(const JavaEngine& engine) {
  // Pads the name to five characters, as the C++ engines' lines do: "bob" gives "[bob  ] ". The
  // same tag later tells the program's own lines from the VM's.
  const std::string tag = "[" + engine.user + std::string(engine.user.size() < 5 ? 5 - engine.user.size() : 0, ' ') + "] ";
  auto say = [&](const std::string& text) {
    std::printf("%s%s\n", tag.c_str(), text.c_str());
    std::fflush(stdout);
  };
  const std::string logs = engine.work_dir + "/" + engine.user + "-logs";
  const std::string state = engine.work_dir + "/" + engine.user + "-state";
  std::filesystem::create_directories(logs);
  std::filesystem::create_directories(state);
  std::string why;
  if (!JavaEngineAvailable(&why)) {
    say(why);
    return 1;
  }
  // The application's sound devices, which the JVM's engine finds through
  // PULSE_SERVER; the test device stays off.
  auto pulse = vela::testing::StartPlatformPulse(
      {.sinks = {"speaker"}, .tone_microphones = {{"microphone", engine.tone_hz}}}, "speaker", "microphone", &why);
  if (!pulse) {
    say(why);
    return 1;
  }
  int in[2], out[2];
  // Without close-on-exec the JVM would inherit the write end of its own standard input and never
  // see it end. dup2 clears the flag on the copies it makes.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    say("no pipes for the JVM");
    vela::testing::StopPlatformPulse(pulse);
    return 1;
  }
  std::vector<std::string> argv_text = {VELA_DEMO_JAVA,
                                        "-Xcheck:jni",
                                        "-Djava.library.path=" VELA_DEMO_JAVA_LIB_DIR,
                                        "-cp",
                                        VELA_DEMO_JAVA_JAR ":" VELA_DEMO_JAVA_BINDING_JAR,
                                        "com.vela.demo.CallDemoPeer"};
  argv_text.insert(argv_text.end(), engine.args.begin(), engine.args.end());
  // These pointers reach into argv_text, which must not change from here until execv.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    unsetenv("VELA_AUDIO_DEVICE");
    setenv("LANG", "C.UTF-8", 1);
    setenv("VELA_DEMO_LOOPBACK_CA", engine.ca_file.c_str(), 1);
    setenv("VELA_DEMO_LOOPBACK_STATE", state.c_str(), 1);
    setenv("LD_PRELOAD", VELA_DEMO_JAVA_LIB_DIR "/libvela_demo_preload.so", 1);
    execv(argv[0], argv.data());
    // _exit leaves out the exit handlers and stdio buffers copied from the parent, and 127 makes
    // the run count as failed.
    _exit(127);
  }
  close(in[0]);
  // While this process held the write end, getline would never see the end of the output.
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    say("the JVM did not start");
    vela::testing::StopPlatformPulse(pulse);
    return 1;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> lines(fdopen(out[0], "r"), fclose);
  bool uploaded = false;
  bool jni_fault = false;
  bool stdin_open = true;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while (lines && (n = getline(&line, &capacity, lines.get())) > 0) {
    const std::string text(line, static_cast<size_t>(n));
    const bool own = text.rfind(tag, 0) == 0;
    std::fputs(text.c_str(), own ? stdout : stderr);
    std::fflush(own ? stdout : stderr);
    if (IsJniFault(text)) {
      jni_fault = true;
      std::printf("%sthe JVM reported a JNI fault: %s", tag.c_str(), text.c_str());
    }
    // Its leave closed the session's log folder: once it is in the object
    // store, the program may destroy its engine.
    if (own && stdin_open && text.find("left the channel") != std::string::npos) {
      // Happens once, as stdin_open is cleared below; a second such line does not wait again.
      uploaded = WaitForLogUpload(engine.user, logs, engine.wait_ms);
      close(in[1]);
      stdin_open = false;
    }
  }
  free(line);
  // The program may end its output without saying that it left. Its input must still be closed
  // before waitpid, or both sides could wait for each other.
  if (stdin_open) close(in[1]);
  int status = 0;
  const bool exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status);
  vela::testing::StopPlatformPulse(pulse);
  if (!exited || WEXITSTATUS(status) != 0)
    say("the Java program ended with " + (exited ? "status " + std::to_string(WEXITSTATUS(status)) : std::string("a signal")));
  return exited && WEXITSTATUS(status) == 0 && uploaded && !jni_fault ? 0 : 1;
}

}  // namespace vela::demo
