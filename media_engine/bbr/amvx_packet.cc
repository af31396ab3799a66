#include "media_engine/bbr/amvx_packet.h"

#include "media_engine/rtc_base/log.h"

namespace vela::media {
namespace {

constexpr size_t kBlockHeaderSize = 4;
constexpr size_t kEntrySize = 12;
constexpr size_t kMaxBlockValue = 0xFFFC;  // the largest 16-bit multiple of 4

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Read24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t Read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

// m * 2^e, none when the shift loses bits.
std::optional<uint64_t> Scale(uint64_t mantissa, uint32_t exponent) {
  const uint64_t value = mantissa << exponent;
  if ((value >> exponent) != mantissa) return std::nullopt;
  return value;
}

struct Block {
  uint16_t type;
  const uint8_t* value;
  size_t size;
};

bool ParseSemb(const Block& b, AmvxContent* out) {
  const uint32_t n = b.size >= 1 ? b.value[0] : 0;
  if (b.size == 0 || b.size % 4 != 0 || b.size != 4 + 4 * size_t{n}) {
    RTC_LOG(LS_ERROR) << "Payload size " << b.size << " does not match " << n << " ssrcs.";
    return false;
  }
  const uint32_t packed = Read24(b.value + 1);
  const uint32_t exponent = packed >> 18;
  const uint64_t mantissa = packed & 0x3FFFF;
  const std::optional<uint64_t> bitrate = Scale(mantissa, exponent);
  if (!bitrate) {
    RTC_LOG(LS_ERROR) << "Invalid semb bitrate value : " << mantissa << "*2^" << exponent;
    return false;
  }
  out->semb_present = true;
  out->semb_bitrate_bps = *bitrate;
  out->semb_ssrcs.clear();
  for (uint32_t i = 0; i < n; ++i) out->semb_ssrcs.push_back(Read32(b.value + 4 + 4 * i));
  return true;
}

bool ParseTmmb(const Block& b, std::map<uint32_t, uint64_t>* items) {
  if (b.size != 8) return false;
  const uint32_t word = Read32(b.value + 4);
  const std::optional<uint64_t> bitrate = DecodeAmvxBitrateWord(word);
  if (!bitrate) {
    RTC_LOG(LS_ERROR) << "Invalid amvx tmmb bitrate value : " << ((word >> 9) & 0x1FFFF) << "*2^" << (word >> 26);
    return false;
  }
  (*items)[Read32(b.value)] = *bitrate;
  return true;
}

bool ParseTexts(const Block& b, AmvxContent* out) {
  if (b.size < 10) return false;
  const size_t l1 = Read16(b.value + 8);
  if (b.size < l1 + 12) return false;
  const size_t l2 = Read16(b.value + 10 + l1);
  if (b.size < l1 + l2 + 12) return false;
  out->text_ssrc1 = Read32(b.value);
  out->text_ssrc2 = Read32(b.value + 4);
  out->text1.assign(reinterpret_cast<const char*>(b.value + 10), l1);
  out->text2.assign(reinterpret_cast<const char*>(b.value + 12 + l1), l2);
  return true;
}

void PutEntries(std::vector<uint8_t>* out, uint32_t header_ssrc, const std::vector<AmvxEntry>& entries) {
  Put32(out, header_ssrc);
  for (const AmvxEntry& e : entries) {
    Put32(out, e.ssrc);
    Put16(out, e.first);
    Put16(out, e.second);
    Put32(out, EncodeAmvxBitrateWord(e.bitrate_bps));
  }
}

}  // namespace

AmvxAppKind ClassifyAmvxApp(uint8_t subtype, uint32_t name) {
  if (subtype == kAmvxAppSubtype || name == kAmvxAppName || name == kAmvxAsciiAppName) return AmvxAppKind::kAmvx;
  if (subtype == 2 || name == kAelrAppName) return AmvxAppKind::kSubtype2;
  return AmvxAppKind::kOther;
}

std::optional<uint32_t> ReadAmvxSubtype2Value(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4) return std::nullopt;
  return Read32(data);
}

uint32_t EncodeAmvxBitrateWord(uint64_t bitrate_bps) {
  uint32_t exponent = 0;
  while (bitrate_bps >= (uint64_t{1} << 17)) {
    bitrate_bps >>= 1;
    ++exponent;
  }
  return (exponent << 26) | (static_cast<uint32_t>(bitrate_bps) << 9);
}

std::optional<uint64_t> DecodeAmvxBitrateWord(uint32_t word) { return Scale((word >> 9) & 0x1FFFF, word >> 26); }

bool ReadAmvxEntryList(const uint8_t* value, size_t size, uint32_t* header_ssrc, std::vector<AmvxEntry>* entries) {
  entries->clear();
  if (value == nullptr || size < 4) return false;
  *header_ssrc = Read32(value);
  for (size_t at = 4; at + kEntrySize <= size; at += kEntrySize) {
    const uint8_t* p = value + at;
    const std::optional<uint64_t> bitrate = DecodeAmvxBitrateWord(Read32(p + 8));
    if (!bitrate) continue;
    entries->push_back({Read32(p), Read16(p + 4), Read16(p + 6), *bitrate});
  }
  return true;
}

bool ParseAmvx(const uint8_t* data, size_t size, AmvxContent* out) {
  *out = AmvxContent();
  if (data == nullptr || size < 4 || size % 4 != 0) return false;
  std::vector<Block> blocks;
  for (size_t at = 0; at < size;) {
    const size_t length = Read16(data + at + 2);
    if (length % 4 != 0 || length > size - at - kBlockHeaderSize) return false;
    blocks.push_back({Read16(data + at), data + at + kBlockHeaderSize, length});
    at += kBlockHeaderSize + length;
  }
  bool ok = true;
  for (const Block& b : blocks) {
    switch (b.type) {
      case 1:
        ok = ParseSemb(b, out);
        break;
      case 2:
        ok = ParseTmmb(b, &out->requested_bitrates);
        break;
      case 3:
        ok = ParseTmmb(b, &out->announced_bitrates);
        break;
      case 4:
        ok = b.size >= 16 && ReadAmvxEntryList(b.value, b.size, &out->list_a_ssrc, &out->list_a);
        break;
      case 6:
        ok = ParseTexts(b, out);
        break;
      default:
        break;
    }
    if (!ok) {
      *out = AmvxContent();
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> BuildAmvxBlock(const AmvxContent& content, int type) {
  std::vector<uint8_t> out;
  if (type == 5) {
    if (content.list_b.empty()) return out;
    const size_t length = 4 + kEntrySize * content.list_b.size();
    if (length > kMaxBlockValue) return out;
    Put16(&out, 5);
    Put16(&out, static_cast<uint32_t>(length));
    PutEntries(&out, content.list_b_ssrc, content.list_b);
  } else if (type == 6) {
    const size_t l1 = content.text1.size();
    const size_t l2 = content.text2.size();
    if (l1 == 0 || l1 > 0xFFFF || l2 > 0xFFFF) return out;
    const size_t total = (l1 + l2 + 16 + 3) / 4 * 4;
    if (total - kBlockHeaderSize > kMaxBlockValue) return out;
    Put16(&out, 6);
    Put16(&out, static_cast<uint32_t>(total - kBlockHeaderSize));
    Put32(&out, content.text_ssrc1);
    Put32(&out, content.text_ssrc2);
    Put16(&out, static_cast<uint32_t>(l1));
    out.insert(out.end(), content.text1.begin(), content.text1.end());
    Put16(&out, static_cast<uint32_t>(l2));
    out.insert(out.end(), content.text2.begin(), content.text2.end());
    out.resize(total, 0);
  }
  return out;
}

void MergeAmvxRequest(const AmvxContent& request, AmvxContent* stored) {
  if (request.semb_present) {
    stored->semb_present = true;
    stored->semb_bitrate_bps = request.semb_bitrate_bps;
    stored->semb_ssrcs = request.semb_ssrcs;
  }
  for (const auto& [ssrc, bps] : request.requested_bitrates) stored->requested_bitrates[ssrc] = bps;
  for (const auto& [ssrc, bps] : request.announced_bitrates) stored->announced_bitrates[ssrc] = bps;
  if (!request.list_a.empty()) {
    stored->list_a_ssrc = request.list_a_ssrc;
    stored->list_a = request.list_a;
  }
  if (!request.list_b.empty()) {
    stored->list_b_ssrc = request.list_b_ssrc;
    stored->list_b = request.list_b;
  }
  if (!request.text1.empty()) {
    stored->text_ssrc1 = request.text_ssrc1;
    stored->text_ssrc2 = request.text_ssrc2;
    stored->text1 = request.text1;
    stored->text2 = request.text2;
  }
}

int AmvxRequestBlockType(const AmvxContent& request) {
  if (!request.list_b.empty()) return 5;
  if (!request.text1.empty()) return 6;
  return 0;
}

}  // namespace vela::media
