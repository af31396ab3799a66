// Test tool: one resumable upload, download or copy through the client
// library, named on the command line, so that a test can kill it mid-transfer
// and run it again.
//
//   object_store_transfer upload|download|copy endpoint=URL id=ID secret=S
//       bucket=B key=K [file=PATH] [src_bucket=B src_key=K] [checkpoint=DIR]
//       [part=BYTES] [threads=N]
//
// Prints "OK" or "FAIL <code> <message>" and exits 0 or 1 (2 for bad usage).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "object_storage/sdk.h"
#include "object_storage/yorb_client.h"

namespace {

using namespace NimbusCloud::YORB;

int Usage() {
  std::fprintf(stderr,
               "usage: object_store_transfer upload|download|copy endpoint=URL id=ID secret=S bucket=B key=K\n"
               "       [file=PATH] [src_bucket=B src_key=K] [checkpoint=DIR] [part=BYTES] [threads=N]\n");
  return 2;
}

template <typename Outcome>
int Report(const Outcome& outcome) {
  if (outcome.isSuccess()) {
    std::printf("OK\n");
    return 0;
  }
  std::printf("FAIL %s %s\n", outcome.error().Code().c_str(), outcome.error().Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string op = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const size_t eq = a.find('=');
    if (eq == std::string::npos) return Usage();
    args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  for (const char* required : {"endpoint", "id", "secret", "bucket", "key"})
    if (!args.count(required)) return Usage();
  const uint64_t part = args.count("part") ? std::strtoull(args["part"].c_str(), nullptr, 10) : 8388608;
  const int threads = args.count("threads") ? std::atoi(args["threads"].c_str()) : 3;
  const std::string checkpoint = args.count("checkpoint") ? args["checkpoint"] : "";

  InitializeSdk();
  ClientConfiguration config;
  int rc = 2;
  {
    YorbClient client(args["endpoint"], args["id"], args["secret"], config);
    if (op == "upload" && args.count("file")) {
      UploadObjectRequest request(args["bucket"], args["key"], args["file"], checkpoint, part, threads);
      rc = Report(client.ResumableUploadObject(request));
    } else if (op == "download" && args.count("file")) {
      DownloadObjectRequest request(args["bucket"], args["key"], args["file"], checkpoint, part, threads);
      rc = Report(client.ResumableDownloadObject(request));
    } else if (op == "copy" && args.count("src_bucket") && args.count("src_key")) {
      MultiCopyObjectRequest request(args["bucket"], args["key"], args["src_bucket"], args["src_key"], checkpoint,
                                     part, threads);
      rc = Report(client.ResumableCopyObject(request));
    } else {
      rc = Usage();
    }
  }
  std::fflush(stdout);
  ShutdownSdk();
  return rc;
}
