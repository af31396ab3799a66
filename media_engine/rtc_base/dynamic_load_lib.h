// DynamicLoadLib: opens one optional outside library at run time and looks
// its entry points up by name. Every user of an outside library (the neural
// audio library, the packet-loss-concealment library, the music provider of
// the process itself) owns one and resolves its entry points once.
//
// Only absolute paths are opened: a bare name or a relative path would be
// looked up through the loader's search path or the working folder, so it
// is refused with one line and nothing is opened. Every open attempt logs
// one "DynamicLoadLib: Load module: " line, so the log is the attempt list.
//
// Not thread-safe: its owner calls it from one thread at a time. Symbols
// stay valid until Unload, the next Load or destruction.
#pragma once

#include <string>

namespace vela::base {

class DynamicLoadLib {
 public:
  DynamicLoadLib();
  ~DynamicLoadLib();
  DynamicLoadLib(const DynamicLoadLib&) = delete;
  DynamicLoadLib& operator=(const DynamicLoadLib&) = delete;

  // Unloads what was loaded, then opens `path` with lazy symbol binding.
  // False when the path is refused (empty, not absolute) or the open fails.
  bool Load(const std::string& path);
  // Unloads what was loaded, then opens the process's own global symbols.
  bool LoadSelf();
  // The named symbol, or null (logged) when it is missing or nothing is loaded.
  void* GetFunctionPointer(const std::string& name) const;
  // Closes the library; logs when nothing is loaded.
  void Unload();

  bool loaded() const { return handle_ != nullptr; }

  // The path of file `name` (a leading '/' is ignored) inside `folder`, or
  // empty, with the reason in `why` ("<what> folder not set", "... not
  // absolute"), when the folder may not provide code: only an absolute
  // folder does, so an empty one never becomes a root path or a bare name.
  static std::string FileInFolder(const std::string& folder, const std::string& name, const char* what,
                                  std::string* why);
  const std::string& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace vela::base
