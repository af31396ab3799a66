// The call demo's logs after the call. The demo's process starts a loopback
// object store whose temporary key the scheduling answer hands out as the
// log-service and upload credentials (DemoLogServices); the scheduling
// server is the log service. Each engine, after its leave, waits until its
// session folder was zipped and put into the store (WaitForLogUpload, in the
// engine's process). Once the engines are gone the demo prints, per engine,
// each stored object's key and size and whether the store's CRC-64 (its own,
// over the bytes it took) is the local archive's, the folder zipped again
// here by the engine's compressor; then how many statistics events the log
// service took from it; then that no issued secret (application and
// conference tokens, tickets, the store's key, the log-service keys) stands
// in clear in the engines' log folders or in what the log service received.
//
// Threads: one, the caller's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/https_server/scheduling_fixture.h"

namespace vela::testing {
class ObjectStoreServer;
class TestPki;
}  // namespace vela::testing
namespace zuv::signal::test {
class ConferenceFixture;
}

namespace vela::demo {

class DemoLogServices {
 public:
  DemoLogServices();
  ~DemoLogServices();
  DemoLogServices(const DemoLogServices&) = delete;
  DemoLogServices& operator=(const DemoLogServices&) = delete;

  // Starts the object store and makes the engines this process starts trust
  // its CA; false, with the reason, when it does not start.
  bool Start(std::string* why);
  // The scheduling answer names the log service, the store and its key.
  void Configure(vela::testing::SchedulingFixture::Options* options) const;

  // What an engine of the run left: `logs` is its log root, the store's
  // objects are looked up under "<app>/<date>/<channel>/<user>/".
  struct Engine {
    std::string user;
    std::string logs;
  };
  // Prints the uploads, the statistics counts and the secret check; false
  // when an engine uploaded nothing or another archive than its folder's,
  // the log service took no statistics event from it, or a secret was
  // found. `secrets`: the run's own beyond the store's and the scheduling
  // service's (application tokens, tickets).
  bool Report(const std::string& work_dir, const std::string& app, const std::string& channel,
              const std::vector<Engine>& engines, vela::testing::SchedulingFixture& scheduling,
              std::vector<std::string> secrets);

 private:
  bool ReportUploads(const std::string& work_dir, const std::string& app, const std::string& channel,
                     const Engine& engine);
  bool ReportStatistics(const std::string& user, vela::testing::HttpsTestServer& log_service);

  std::unique_ptr<vela::testing::TestPki> pki_;
  std::unique_ptr<vela::testing::ObjectStoreServer> store_;
};

// In an engine's process, after its leave: waits up to `timeout_ms` until
// the log index under `logs` says every session folder whose upload started
// ended, and at least one did; prints each folder's outcome. False when
// none succeeded in time.
bool WaitForLogUpload(const std::string& user, const std::string& logs, int timeout_ms);

// Prints, per engine, the line its engine logged at its first connection:
// which of the engine's own media additions its calls run ("media
// additions: ..."; the first such line under its log folder). False when an
// engine's folder has none.
bool PrintMediaAdditions(const std::vector<DemoLogServices::Engine>& engines);

// The places under `paths` (files, recursively) and the texts whose
// contents hold one of `secrets` (those of at least 8 bytes), by name;
// `files` gets the number of files read.
std::vector<std::string> FindSecrets(const std::vector<std::string>& paths,
                                     const std::vector<std::pair<std::string, std::string>>& texts,
                                     const std::vector<std::string>& secrets, size_t* files);

}  // namespace vela::demo
