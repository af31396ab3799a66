/*
 * Converts the FEC header between wire bytes and RsFlexfecHeader, and lays out the media blocks
 * that parity covers. In memory the mask is one unbroken run of member offsets; on the wire K bits
 * are mixed in, and WireBit does the mapping for both writing and parsing. Parsing checks sizes
 * and framing only, so counts and membership still need RsFlexfecHeaderValid after kOk.
 */
#include "media_engine/fec/rsflexfec_format.h"

#include <string.h>

namespace vela::fec {

namespace {

// Wire bit (from byte 18's MSB) of member offset o: each part is led by its
// K bit.
int WireBit(int offset) { return offset < 15 ? offset + 1 : offset < 46 ? offset + 2 : offset + 3; }
// Offsets a mask of this size can carry: its wire bits less one K bit per part, such as 48 - 2 =
// 46 for 6 bytes.
int PartBits(size_t mask_size) { return mask_size == 2 ? 15 : mask_size == 6 ? 46 : kRsFlexfecMaskBits; }

}  // namespace

int RsFlexfecHeader::MemberCount() const {
  int bits = 0;
  for (uint8_t b : mask) bits += __builtin_popcount(b);
  return bits;
}

size_t RsFlexfecMaskSize(int last_offset) { return last_offset < 15 ? 2 : last_offset < 46 ? 6 : 14; }

void WriteRsFlexfecHeader(const RsFlexfecHeader& h, uint8_t* out) {
  out[8] = 1;
  out[9] = h.k;
  out[10] = h.m;
  out[11] = h.fec_index;
  out[12] = static_cast<uint8_t>(h.protected_ssrc >> 24);
  out[13] = static_cast<uint8_t>(h.protected_ssrc >> 16);
  out[14] = static_cast<uint8_t>(h.protected_ssrc >> 8);
  out[15] = static_cast<uint8_t>(h.protected_ssrc);
  out[16] = static_cast<uint8_t>(h.seq_base >> 8);
  out[17] = static_cast<uint8_t>(h.seq_base);
  uint8_t* mask = out + kRsFlexfecMaskOffset;
  memset(mask, 0, h.mask_size);
  // The K bit of the last part is set, the others clear.
  mask[h.mask_size == 2 ? 0 : h.mask_size == 6 ? 2 : 6] |= 0x80;
  for (int o = 0; o < PartBits(h.mask_size); ++o) {
    if (!h.MaskBit(o)) continue;
    // Offset 15 maps to wire bit 17, which is 0x40 in mask byte 2, right after that part's K bit.
    const int w = WireBit(o);
    mask[w >> 3] |= static_cast<uint8_t>(0x80 >> (w & 7));
  }
}

RsFlexfecParseResult ParseRsFlexfecHeader(const uint8_t* payload, size_t size, RsFlexfecHeader* h) {
  *h = RsFlexfecHeader();
  if (size <= kRsFlexfecMaskOffset) return RsFlexfecParseResult::kTruncated;
  if (payload[8] != 1) return RsFlexfecParseResult::kMultipleSsrcs;
  h->k = payload[9];
  h->m = payload[10];
  h->fec_index = payload[11];
  h->protected_ssrc = (uint32_t{payload[12]} << 24) | (uint32_t{payload[13]} << 16) |
                      (uint32_t{payload[14]} << 8) | payload[15];
  h->seq_base = static_cast<uint16_t>((payload[16] << 8) | payload[17]);
  const uint8_t* mask = payload + kRsFlexfecMaskOffset;
  if (size < kRsFlexfecMaskOffset + 2) return RsFlexfecParseResult::kTruncated;
  // A set K bit marks the last part; each longer mask is size-checked before its K bit is read.
  if (mask[0] & 0x80) {
    h->mask_size = 2;
  } else {
    if (size < kRsFlexfecMaskOffset + 6) return RsFlexfecParseResult::kTruncated;
    if (mask[2] & 0x80) {
      h->mask_size = 6;
    } else {
      if (size < kRsFlexfecMaskOffset + 14) return RsFlexfecParseResult::kTruncated;
      if (!(mask[6] & 0x80)) return RsFlexfecParseResult::kMalformed;
      h->mask_size = 14;
    }
  }
  for (int o = 0; o < PartBits(h->mask_size); ++o) {
    const int w = WireBit(o);
    if ((mask[w >> 3] >> (7 - (w & 7))) & 1) h->SetMaskBit(o);
  }
  return RsFlexfecParseResult::kOk;
}

bool RsFlexfecHeaderValid(const RsFlexfecHeader& h) {
  const int k = h.k, m = h.m;
  if (k < 1 || k > kRsFlexfecMaxMediaPackets || m < 1 || k + m > 256 || h.fec_index >= m) return false;
  // Requiring bit 0 ties the base to the first member, so one group cannot appear under several
  // bases.
  return h.MaskBit(0) && h.MemberCount() == k;
}

// Leaves out fec_index, which differs between the packets of one group. Comparing all 14 mask
// bytes works for parsed headers because parsing starts from a zeroed mask.
bool RsFlexfecSameGroup(const RsFlexfecHeader& a, const RsFlexfecHeader& b) {
  return a.protected_ssrc == b.protected_ssrc && a.seq_base == b.seq_base && a.k == b.k && a.m == b.m &&
         a.mask_size == b.mask_size && memcmp(a.mask, b.mask, sizeof(a.mask)) == 0;
}

void RsFlexfecMediaBlock(const uint8_t* packet, size_t size, uint8_t* out, size_t block) {
  out[0] = packet[0];
  out[1] = packet[1];
  out[2] = static_cast<uint8_t>((size - 12) >> 8);
  out[3] = static_cast<uint8_t>(size - 12);
  memcpy(out + 4, packet + 4, 4);
  memcpy(out + 8, packet + 12, size - 12);
  // For size 100 and block 120, the data fills bytes 0 to 95 and 24 zeros follow. The subtraction
  // is unsigned, so a block below size - 4 would wrap to a huge length.
  memset(out + size - 4, 0, block - (size - 4));
}

}  // namespace vela::fec
