// Reading a listing page of 1,000 entries costs at most twice a bare
// tinyxml2 parse of the same text: the walk over the entries and the copies
// into the result add less than the parse itself. Under a sanitizer the
// ratio is printed and the page must still read, but the limit is a plain
// build's: the parse is the system's tinyxml2, uninstrumented on both
// sides, while the walk and the copies are ours, instrumented.
#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "object_storage/model/list_objects.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace NimbusCloud::YORB {
namespace {

// A page as the store answers it, with url-encoded keys.
const std::string& Page() {
  static const std::string page = [] {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>\n  <Name>vela-test</Name>\n"
        "  <Prefix>logs%2F</Prefix>\n  <Marker></Marker>\n  <MaxKeys>1000</MaxKeys>\n  <Delimiter></Delimiter>\n"
        "  <EncodingType>url</EncodingType>\n  <IsTruncated>true</IsTruncated>\n"
        "  <NextMarker>logs%2Fdevice%20000999.zip</NextMarker>\n";
    char key[64];
    for (int i = 0; i < 1000; ++i) {
      std::snprintf(key, sizeof(key), "logs%%2Fdevice%%20%06d.zip", i);
      s += "  <Contents>\n    <Key>";
      s += key;
      s += "</Key>\n    <LastModified>2026-01-01T00:00:00.000Z</LastModified>\n"
           "    <ETag>\"5EB63BBBE01EEED093CB22BB8F5ACDC3\"</ETag>\n    <Type>Normal</Type>\n"
           "    <Size>";
      s += std::to_string(1048576 + i);
      s += "</Size>\n    <StorageClass>Standard</StorageClass>\n"
           "    <Owner>\n      <ID>1000123</ID>\n      <DisplayName>1000123</DisplayName>\n    </Owner>\n"
           "  </Contents>\n";
    }
    s += "</ListBucketResult>\n";
    return s;
  }();
  return page;
}

void BM_TinyXmlParse(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    tinyxml2::XMLDocument doc;
    benchmark::DoNotOptimize(doc.Parse(page.c_str(), page.size()));
  }
}

// As the listing operation reads it: from the answer's body stream.
void BM_ListObjectsResult(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    state.PauseTiming();
    auto body = std::make_shared<std::stringstream>(page);
    state.ResumeTiming();
    ListObjectsResult result(body);
    if (result.ObjectSummarys().size() != 1000 || result.ObjectSummarys()[999].Key() != "logs/device 000999.zip") {
      state.SkipWithError("the page did not read");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_TinyXmlParse)->Repetitions(5)->MinTime(0.05)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListObjectsResult)->Repetitions(5)->MinTime(0.05)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace NimbusCloud::YORB

// The rows above are printed; the limit is judged on paired rounds of the
// two on this thread's CPU time, so that the rest of a loaded machine falls
// on both sides alike (the rows, one after the other on wall time, read
// 2.06 and 2.17 beside the whole suite).
int main(int argc, char** argv) {
  using namespace NimbusCloud::YORB;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string& page = Page();
  auto body = std::make_shared<std::stringstream>(page);
  bool read = true;
  auto result_side = [&] {
    body->clear();
    body->seekg(0);
    ListObjectsResult result(body);
    read = read && result.ObjectSummarys().size() == 1000 &&
           result.ObjectSummarys()[999].Key() == "logs/device 000999.zip";
    benchmark::DoNotOptimize(result);
  };
  auto parse_side = [&] {
    tinyxml2::XMLDocument doc;
    benchmark::DoNotOptimize(doc.Parse(page.c_str(), page.size()));
  };
  const auto ratio = vela::testing::MeasurePairedRatio(31, 10, result_side, parse_side);
  if (!read) {
    std::printf("the page did not read\n");
    return 1;
  }
  const int over =
      vela::testing::CheckPairedRatio("ListBucketResult of 1,000 entries, read over a bare parse", ratio, 2.0);
  if (!vela::testing::JudgesPlainLimit("the limit of 2",
                                       "the parse is the system's uninstrumented tinyxml2, the walk and copies ours"))
    return 0;
  return over;
}
