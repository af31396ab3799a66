// Test helper: a second process on a shared log root. It opens a session
// folder below the root given as its first argument, starts its file log
// there, records a session for it (so the folder counts as waiting), prints
// the folder's path and holds it until its standard input closes.
//
// With the object store's endpoint, bucket, key id, secret, token and CA
// file as further arguments it instead ends its session at once, which
// starts the folder's upload, waits `exit_after_ms` (the last argument) and
// returns from main with the upload still running.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "object_storage/client_configuration.h"
#include "sdk/base/runtime/log_sinks.h"
#include "src/logging/log_manager.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 9)
    return 2;
  if (vela::rtc::SetLogDirPath(argv[1]) != 0)
    return 3;
  vela::rtc::InitLogFile("{}");
  vela::rtc::RecordLogSessionInfo({"c9", "a9", "u9"});
  VELA_LOG(INFO) << "a line of the holding process";
  // In the file before the folder is announced, not an interval later.
  zuv::base::Logging::FlushFileSinks();
  printf("%s\n", vela::rtc::CurrentLogFolder().c_str());
  fflush(stdout);
  if (argc == 9) {
    // Enough bytes that the upload is still sending when the process exits.
    FILE* big = fopen((vela::rtc::CurrentLogFolder() + "/big.bin").c_str(), "wb");
    if (big == nullptr)
      return 4;
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < (24 << 20) / 8; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      fwrite(&x, 8, 1, big);
    }
    fclose(big);
    NimbusCloud::YORB::TransportSettings transport;
    transport.ca_file = argv[7];
    transport.direct = true;
    NimbusCloud::YORB::SetTransportSettings(transport);
    vela::rtc::SetLogUploadCredentials(argv[2], argv[3], argv[4], argv[5], argv[6], 3600);
    vela::rtc::EndLogSessionAndUpload({"c9", "a9", "u9"});
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[8])));
    return 0;
  }
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
