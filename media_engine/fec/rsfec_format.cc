/*
 * Turns the RsFEC header into bytes and back, and derives group facts from it. Parsing checks
 * lengths alone, so a parsed header has to pass RsfecHeaderValid before its counts serve as code
 * dimensions. RsfecGroupEnd and RsfecSameGroup then tell where a group ends and whether two
 * headers belong together.
 */
#include "media_engine/fec/rsfec_format.h"

#include <string.h>

namespace vela::fec {

void WriteRsfecHeader(const RsfecHeader& h, uint8_t* out) {
  out[0] = h.fec_number;
  out[1] = h.fec_index;
  out[2] = static_cast<uint8_t>(h.base_media_seq_num >> 8);
  out[3] = static_cast<uint8_t>(h.base_media_seq_num);
  out[4] = h.media_number;
  out[5] = static_cast<uint8_t>(h.mask_words << 4);
  out[6] = static_cast<uint8_t>(h.protection_length >> 8);
  out[7] = static_cast<uint8_t>(h.protection_length);
  memcpy(out + kRsfecMinHeaderSize, h.mask, h.mask_bytes());
}

RsfecParseResult ParseRsfecHeader(const uint8_t* payload, size_t size, RsfecHeader* h) {
  if (size <= kRsfecMinHeaderSize) return RsfecParseResult::kNotLongerThanMinHeader;
  *h = RsfecHeader();
  h->fec_number = payload[0];
  h->fec_index = payload[1];
  h->base_media_seq_num = static_cast<uint16_t>((payload[2] << 8) | payload[3]);
  h->media_number = payload[4];
  h->mask_words = payload[5] >> 4;
  h->protection_length = static_cast<uint16_t>((payload[6] << 8) | payload[7]);
  // With w = 2 the header takes 16 bytes, so the payload needs at least 17.
  if (size <= h->header_size()) return RsfecParseResult::kNotLongerThanHeader;
  // The nibble limits w to 15, so at most 60 bytes are copied, the size of the mask array.
  memcpy(h->mask, payload + kRsfecMinHeaderSize, h->mask_bytes());
  return RsfecParseResult::kOk;
}

bool RsfecHeaderValid(const RsfecHeader& h) {
  const int k = h.media_number, m = h.fec_number;
  if (k < 1 || m < 1 || k + m > 256 || h.fec_index >= m) return false;
  if (h.mask_words == 0) return true;
  if (!h.MaskBit(0)) return false;
  int bits = 0;
  for (size_t i = 0; i < h.mask_bytes(); ++i) bits += __builtin_popcount(h.mask[i]);
  return bits == k;
}

uint16_t RsfecGroupEnd(const RsfecHeader& h) {
  if (h.mask_words == 0) return static_cast<uint16_t>(h.base_media_seq_num + h.media_number);
  // Scans down from the highest bit: base 65534 with bit 5 the last one set gives 65540, which
  // wraps to 4.
  for (int i = static_cast<int>(h.mask_bytes()) * 8 - 1; i >= 0; --i)
    if (h.MaskBit(i)) return static_cast<uint16_t>(h.base_media_seq_num + i + 1);
  return h.base_media_seq_num;
}

bool RsfecSameGroup(const RsfecHeader& a, const RsfecHeader& b) {
  // The word counts are compared before the bytes, so one length serves both masks.
  return a.base_media_seq_num == b.base_media_seq_num && a.fec_number == b.fec_number &&
         a.media_number == b.media_number && a.mask_words == b.mask_words &&
         memcmp(a.mask, b.mask, a.mask_bytes()) == 0;
}

}  // namespace vela::fec
