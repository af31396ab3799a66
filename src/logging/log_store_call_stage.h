// The call stage with a loopback object store for the log folders: the
// scheduling answer names the loopback log service and the store (HTTPS,
// bucket kLogBucket, its temporary key as the fixed log credentials), so the
// engines of the peer processes upload their closed session folders there.
// alice's folders are under LogRoot(). Include it in place of the stage.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/e2e/engine_onepc_stage.h"
// After the stage: its media headers need the engine's namespaces first.
#include "src/logging/log_storage_index.h"
#include "testing/object_store/object_store_fixture.h"

namespace vela::onepc_e2e {

inline constexpr char kLogBucket[] = "vela-logs";

class LogStoreCallTest : public OnePcCallTest {
 protected:
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    ASSERT_TRUE(pki_.ok());
    vela::testing::ObjectStoreServer::Options store_options;
    store_options.buckets = {kLogBucket};
    store_ = vela::testing::ObjectStoreServer::Start(pki_, store_options);
    ASSERT_TRUE(store_);
    const auto& key = store_->temporary();
    options.scheduling.with_log_service = true;
    options.scheduling.store_endpoint = store_->address();
    options.scheduling.store_bucket = kLogBucket;
    options.scheduling.fixed_log_credentials = {key.id, key.secret, key.token};
  }
  std::string LogRoot() { return work_dir_ + "/alice-logs"; }
  // alice's session folders, oldest first.
  std::vector<std::string> Folders() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(LogRoot())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && name.rfind("velartc_", 0) == 0)
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // `key` of `folder`'s section in alice's log index, "" when there is none.
  std::string Index(const std::string& folder, const std::string& key) {
    const auto index = vela::rtc::ReadLogIndexForTesting(LogRoot());
    const auto section = index.find(folder);
    if (section == index.end()) return "";
    const auto value = section->second.find(key);
    return value == section->second.end() ? "" : value->second;
  }

  vela::testing::TestPki pki_;
  std::unique_ptr<vela::testing::ObjectStoreServer> store_;
};

}  // namespace vela::onepc_e2e
