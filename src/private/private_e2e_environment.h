// The global environment of the private interface's join tests: every engine
// gets the test audio device, and at the end the scheduling and HTTP-DNS
// clients' detached threads are given time to end before the work directory
// goes (it stays, and is named, when a case failed).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "media_engine/audio_device/audio_device_choice.h"
#include "src/scheduling/gslb_client.h"
#include "src/scheduling/http_dns_client.h"

namespace vela::e2e {

class PrivateJoinEnvironment : public ::testing::Environment {
 public:
  // `work_dir` gives the program's work directory (made on first call).
  explicit PrivateJoinEnvironment(const std::string& (*work_dir)()) : work_dir_(work_dir) {}

  void SetUp() override { vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest); }
  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((vela::rtc::GslbClient::LiveThreads() > 0 || vela::rtc::HttpDnsClient::LiveThreads() > 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::printf("engine logs kept in %s\n", work_dir_().c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(work_dir_(), ec);
  }

 private:
  const std::string& (*const work_dir_)();
};

}  // namespace vela::e2e
