#include "sio_client/sio_log.h"

#include <algorithm>
#include <atomic>

namespace sio {

void log_hub::add(log_observer* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void log_hub::remove(log_observer* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void log_hub::write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (log_observer* o : observers_) o->on_log(text);
}

namespace {
std::atomic<tls_diagnostics_hook> g_hook{nullptr};
}  // namespace

void install_tls_diagnostics_hook(tls_diagnostics_hook hook) {
  if (!hook) return;
  tls_diagnostics_hook expected = nullptr;
  g_hook.compare_exchange_strong(expected, hook);
}

bool tls_diagnostics_enabled() { return g_hook.load(std::memory_order_acquire) != nullptr; }

void tls_diagnostics_report(unsigned level, const std::string& text) {
  tls_diagnostics_hook hook = g_hook.load(std::memory_order_acquire);
  if (hook) hook(level, text.data(), text.size());
}

}  // namespace sio
