// Test support: drops console log lines below a severity for the whole test
// program, so that a call test's output shows its failures and not the
// engine's chatter. Header-only; registered once per program:
//   const auto* const kQuietConsole = ::testing::AddGlobalTestEnvironment(
//       new vela::testing::QuietConsole(vela::base::LogSeverity::kWarning));
#pragma once

#include <gtest/gtest.h>

#include "media_engine/rtc_base/log.h"

namespace vela::testing {

class QuietConsole : public ::testing::Environment {
 public:
  explicit QuietConsole(vela::base::LogSeverity severity) : severity_(severity) {}
  void SetUp() override { vela::base::SetConsoleSeverity(severity_); }

 private:
  const vela::base::LogSeverity severity_;
};

}  // namespace vela::testing
