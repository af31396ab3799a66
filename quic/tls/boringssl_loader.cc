#include "quic/tls/boringssl_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "media_engine/rtc_base/libc_dlopen.h"

namespace {

// The loader's state lives as long as the process, as the shim it loads
// does: a thread may still be making a QUIC engine (loading the shim,
// reading its error) while the process exits, after static destructors
// have run. The texts are made on first use (from static initialisers too)
// and never destroyed; the rest has no destructor.
std::mutex g_mutex;
zqc_bssl_api g_api;
std::atomic<const zqc_bssl_api*> g_loaded{nullptr};

std::string& LoadError() {
  static std::string* const text = new std::string;
  return *text;
}

std::string& PathOverride() {
  static std::string* const text = new std::string;
  return *text;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string RealPath(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) ? std::string(buf) : std::string();
}

bool CheckAbi(const zqc_bssl_api& api, std::string* error) {
  uint32_t version = api.abi_version();
  if (version == ZQC_BSSL_ABI_VERSION) return true;
  *error = "QUIC TLS shim ABI version " + std::to_string(version) +
           ", expected " + std::to_string(ZQC_BSSL_ABI_VERSION);
  return false;
}

using vela::base::LibcDlopen;

#ifdef VELA_QUIC_TLS_DIRECT
void FillDirect(zqc_bssl_api* api) {
#define ZQC_BSSL_DIRECT_(ret, name, params) api->name = &zqc_bssl_##name;
  ZQC_BSSL_FUNCTIONS(ZQC_BSSL_DIRECT_)
#undef ZQC_BSSL_DIRECT_
}
#endif

}  // namespace

bool zqc_bssl_linked_directly() {
#ifdef VELA_QUIC_TLS_DIRECT
  return true;
#else
  return false;
#endif
}

std::vector<std::string> zqc_bssl_candidate_paths() {
  std::vector<std::string> paths;
  auto add = [&paths](const std::string& p) {
    if (p.empty()) return;
    for (const auto& q : paths)
      if (q == p) return;
    paths.push_back(p);
  };
  std::string override_path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    override_path = PathOverride();
  }
  if (!override_path.empty()) {
    add(override_path);
    return paths;
  }
  if (const char* env = getenv(kZqcBsslPathEnv); env && *env) {
    add(env);
    return paths;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&zqc_bssl_candidate_paths), &info) &&
      info.dli_fname && std::string(info.dli_fname).find('/') !=
                            std::string::npos) {
    std::string module = RealPath(info.dli_fname);
    if (!module.empty()) add(DirOf(module) + "/" + ZQC_BSSL_LIBRARY_NAME);
  }
  std::string exe = RealPath("/proc/self/exe");
  if (!exe.empty()) add(DirOf(exe) + "/" + ZQC_BSSL_LIBRARY_NAME);
  return paths;
}

bool zqc_bssl_open(const std::string& path, zqc_bssl_api* api,
                   std::string* error) {
  // Deep binding keeps the shim's BoringSSL from resolving to the process's
  // OpenSSL 3, whose symbol names are the same. Builds that link the shim
  // directly carry no OpenSSL, so plain local loading is enough there.
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (!zqc_bssl_linked_directly()) flags |= RTLD_DEEPBIND;
  dlerror();
  void* handle = LibcDlopen()(path.c_str(), flags);
  if (!handle) {
    const char* why = dlerror();
    *error = "cannot load QUIC TLS shim " + path + ": " +
             (why ? why : "unknown error");
    return false;
  }
  zqc_bssl_api table;
  std::string missing;
#define ZQC_BSSL_RESOLVE_(ret, name, params)                               \
  table.name = reinterpret_cast<decltype(table.name)>(                     \
      dlsym(handle, "zqc_bssl_" #name));                                   \
  if (!table.name) missing += (missing.empty() ? "" : ", ") +              \
                              std::string("zqc_bssl_" #name);
  ZQC_BSSL_FUNCTIONS(ZQC_BSSL_RESOLVE_)
#undef ZQC_BSSL_RESOLVE_
  if (!missing.empty()) {
    *error = "QUIC TLS shim " + path + " lacks " + missing;
    dlclose(handle);
    return false;
  }
  if (!CheckAbi(table, error)) {
    *error = path + ": " + *error;
    dlclose(handle);
    return false;
  }
  // The handle stays open: the table points into it.
  *api = table;
  error->clear();
  return true;
}

const zqc_bssl_api* zqc_bssl_api_get() {
  if (const zqc_bssl_api* api = g_loaded.load(std::memory_order_acquire))
    return api;
#ifdef VELA_QUIC_TLS_DIRECT
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_loaded.load(std::memory_order_relaxed)) {
    FillDirect(&g_api);
    if (!CheckAbi(g_api, &LoadError())) return nullptr;
    LoadError().clear();
    g_loaded.store(&g_api, std::memory_order_release);
  }
  return &g_api;
#else
  std::vector<std::string> candidates = zqc_bssl_candidate_paths();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (const zqc_bssl_api* api = g_loaded.load(std::memory_order_relaxed))
    return api;
  std::string tried;
  for (const auto& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    zqc_bssl_api api;
    if (!zqc_bssl_open(path, &api, &LoadError())) return nullptr;
    g_api = api;
    g_loaded.store(&g_api, std::memory_order_release);
    return &g_api;
  }
  LoadError() = std::string("QUIC TLS shim ") + ZQC_BSSL_LIBRARY_NAME +
            " not found (tried: " + tried + "); install it beside " +
            "libVelaRTC.so or set " + kZqcBsslPathEnv;
  return nullptr;
#endif
}

std::string zqc_bssl_load_error() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return LoadError();
}

void zqc_bssl_set_library_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  PathOverride() = path;
}
