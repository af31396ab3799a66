// libFuzzer harness over the AMVX parse: any APP data either fails with
// nothing kept or yields content whose text pair and list entries survive
// being built and read again.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <vector>

#include "media_engine/bbr/amvx_packet.h"
#include "media_engine/rtc_base/log.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// The parse's error lines would take most of the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vela::media;
  // The first byte picks the APP subtype and name the receiver sees.
  if (size > 0) {
    const uint32_t names[] = {kAmvxAppName, kAmvxAsciiAppName, kAelrAppName, 0};
    const AmvxAppKind kind = ClassifyAmvxApp(data[0] & 0x1F, names[data[0] >> 6]);
    if (kind == AmvxAppKind::kSubtype2) {
      const std::optional<uint32_t> word = ReadAmvxSubtype2Value(data + 1, size - 1);
      Check(word.has_value() == (size - 1 >= 4));
    }
  }
  AmvxContent content;
  content.text1 = "stale";
  if (!ParseAmvx(data, size, &content)) {
    Check(content == AmvxContent());
    return 0;
  }
  Check(content.list_b.empty());
  if (!content.text1.empty()) {
    const std::vector<uint8_t> block = BuildAmvxBlock(content, 6);
    AmvxContent again;
    Check(!block.empty() && ParseAmvx(block.data(), block.size(), &again));
    Check(again.text_ssrc1 == content.text_ssrc1 && again.text_ssrc2 == content.text_ssrc2 &&
          again.text1 == content.text1 && again.text2 == content.text2);
  }
  if (!content.list_a.empty()) {
    AmvxContent as_b;
    as_b.list_b_ssrc = content.list_a_ssrc;
    as_b.list_b = content.list_a;
    const std::vector<uint8_t> block = BuildAmvxBlock(as_b, 5);
    if (!block.empty()) {
      uint32_t header = 0;
      std::vector<AmvxEntry> entries;
      Check(ReadAmvxEntryList(block.data() + 4, block.size() - 4, &header, &entries));
      Check(header == content.list_a_ssrc && entries == content.list_a);
    }
  }
  return 0;
}
