// Reed-Solomon FlexFEC: FlexFEC-03 framing around Cauchy parity. A group is
// up to 16 media packets of one SSRC; FEC packet j of m carries code row
// k + j of the group's media blocks.
//
// Media block of an RTP packet of L bytes (L >= 12), zero-extended to the
// group's longest block, A bytes:
//   0  bytes 0-1 of the RTP header    2  L - 12, big-endian
//   4  the RTP timestamp              8  the packet after its 12-byte header
// The first 8 bytes (header part) and the rest (payload part, A - 8 bytes)
// are coded separately.
//
// FEC payload:
//   0  header-part parity (8 bytes; byte 0's R and F bits are parity here)
//   8  1 (one SSRC)   9  k   10  m   11  FEC index (0..m-1)
//  12  protected SSRC, big-endian    16  sequence number base, big-endian
//  18  FlexFEC-03 packet mask: 2, 6 or 14 bytes, each part led by a K bit
//      (15, then 31, then 63 bits: offsets 0-14, 15-45, 46-108 from the base)
//  18 + mask  payload-part parity (A - 8 bytes)
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vela::fec {

inline constexpr size_t kRsFlexfecMaskOffset = 18;
inline constexpr size_t kRsFlexfecMinHeaderSize = kRsFlexfecMaskOffset + 2;
inline constexpr size_t kRsFlexfecMaxHeaderSize = kRsFlexfecMaskOffset + 14;
inline constexpr size_t kRsFlexfecHeaderPart = 8;
// Media packets per group.
inline constexpr int kRsFlexfecMaxMediaPackets = 16;
// Members lie within this many sequence numbers of the base (the release's
// largest mask before FlexFEC's K bits).
inline constexpr int kRsFlexfecMaxSpan = 48;
// Offsets a FlexFEC-03 mask can name.
inline constexpr int kRsFlexfecMaskBits = 15 + 31 + 63;
// The largest RTP packet filed or rebuilt (the release drops longer
// rebuilt packets as over a typical IP packet).
inline constexpr size_t kRsFlexfecMaxMediaBytes = 1500 - 12;
// The largest FEC payload a sender makes: it fits a 1500-byte RTP packet.
inline constexpr size_t kRsFlexfecMaxPayloadBytes = 1500 - 12;

struct RsFlexfecHeader {
  uint8_t k = 0;
  uint8_t m = 0;
  uint8_t fec_index = 0;
  uint32_t protected_ssrc = 0;
  uint16_t seq_base = 0;
  size_t mask_size = 2;  // 2, 6 or 14 bytes on the wire
  // Member offsets from the base, bit i = MSB-first bit i (0..108).
  uint8_t mask[14] = {};

  size_t header_size() const { return kRsFlexfecMaskOffset + mask_size; }
  bool MaskBit(int i) const { return (mask[i >> 3] >> (7 - (i & 7))) & 1; }
  void SetMaskBit(int i) { mask[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7)); }
  int MemberCount() const;
};

// The wire mask size for members up to offset `last` (0..108).
size_t RsFlexfecMaskSize(int last_offset);

// Writes bytes 8 to header_size() - 1 (the fields and the K-bit mask);
// bytes 0-7 are the caller's parity.
void WriteRsFlexfecHeader(const RsFlexfecHeader& header, uint8_t* out);

enum class RsFlexfecParseResult {
  kOk,
  kTruncated,         // under 20 bytes, or shorter than its mask
  kMultipleSsrcs,     // byte 8 is not 1
  kMalformed,         // no K bit ends the mask
};
// Reads a FEC payload; on kOk its block length is size - header_size() + 8
// (a payload part of 0 bytes is a group of 12-byte packets).
RsFlexfecParseResult ParseRsFlexfecHeader(const uint8_t* payload, size_t size, RsFlexfecHeader* header);

// What a receiver accepts before using a header: 1 <= k <= 16, 1 <= m,
// k + m <= 256, index < m, mask bit 0 set and exactly k bits set.
bool RsFlexfecHeaderValid(const RsFlexfecHeader& header);

// Whether two headers name one group (SSRC, base, k, m, mask size and bits).
bool RsFlexfecSameGroup(const RsFlexfecHeader& a, const RsFlexfecHeader& b);

// The media block of an RTP packet (size >= 12) into out, zero-extended to
// `block` bytes (block >= size - 4).
void RsFlexfecMediaBlock(const uint8_t* packet, size_t size, uint8_t* out, size_t block);

}  // namespace vela::fec
