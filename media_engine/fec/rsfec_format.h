// The RsFEC packet: the payload of an RTP packet of the RsFEC stream, one
// parity block of a group of media packets of the protected stream.
//
//   0  fec_number (m)         1  fec_index (0..m-1)
//   2  base_media_seq_num (big-endian)
//   4  media_number (k mod 256)
//   5  mask words w in the upper nibble (lower nibble 0, ignored when read)
//   6  protection_length: the two low bytes of the length-block parity, big-endian
//   8  packet_mask: 4w bytes, bit i (MSB of byte 8 first) = base + i is a member
//   8 + 4w  the packet-block parity of code row k + fec_index (B bytes)
//
// Without a mask (w = 0) the group is the k consecutive sequence numbers from
// the base. Packet blocks are the whole media RTP packets zero-extended to B
// (the longest member); length blocks their lengths as 8 bytes, least
// significant first.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vela::fec {

inline constexpr size_t kRsfecMinHeaderSize = 8;
inline constexpr int kRsfecMaxMaskWords = 15;
inline constexpr size_t kRsfecMaxMaskBytes = 4 * kRsfecMaxMaskWords;
inline constexpr size_t kRsfecMaxHeaderSize = kRsfecMinHeaderSize + kRsfecMaxMaskBytes;
// Members span at most this many sequence numbers from the base.
inline constexpr int kRsfecMaxSpan = 32 * kRsfecMaxMaskWords;
// The largest RTP packet the engine sends or files.
inline constexpr size_t kRsfecMaxPacketBytes = 1500;
// A group closes at this many media packets (the protection tables' columns).
inline constexpr int kRsfecMaxGroupPackets = 64;

struct RsfecHeader {
  uint8_t fec_number = 0;
  uint8_t fec_index = 0;
  uint16_t base_media_seq_num = 0;
  uint8_t media_number = 0;
  uint8_t mask_words = 0;
  uint16_t protection_length = 0;
  uint8_t mask[kRsfecMaxMaskBytes] = {};

  size_t header_size() const { return kRsfecMinHeaderSize + 4u * mask_words; }
  size_t mask_bytes() const { return 4u * mask_words; }
  bool MaskBit(int i) const { return (mask[i >> 3] >> (7 - (i & 7))) & 1; }
};

// Writes header_size() bytes.
void WriteRsfecHeader(const RsfecHeader& header, uint8_t* out);

enum class RsfecParseResult {
  kOk,
  kNotLongerThanMinHeader,  // payload of 8 bytes or less
  kNotLongerThanHeader,     // payload not longer than 8 + 4w
};
// Reads the header of an RsFEC payload; on kOk the block size B is
// size - header_size().
RsfecParseResult ParseRsfecHeader(const uint8_t* payload, size_t size, RsfecHeader* header);

// What a receiver accepts before using a header: 1 <= k, 1 <= m, k + m <= 256,
// index < m, and with a mask its bit 0 set and exactly k bits set.
bool RsfecHeaderValid(const RsfecHeader& header);

// The first sequence number after the group: base + k without a mask, base +
// (last set bit + 1) with one (base when no bit is set).
uint16_t RsfecGroupEnd(const RsfecHeader& header);

// Whether two headers name one group (base, m, k, mask length and bytes).
bool RsfecSameGroup(const RsfecHeader& a, const RsfecHeader& b);

inline uint16_t RtpSeq(const uint8_t* packet) { return static_cast<uint16_t>((packet[2] << 8) | packet[3]); }
inline uint32_t RtpSsrc(const uint8_t* packet) {
  return (uint32_t{packet[8]} << 24) | (uint32_t{packet[9]} << 16) | (uint32_t{packet[10]} << 8) | packet[11];
}
inline uint32_t RtpTimestamp(const uint8_t* packet) {
  return (uint32_t{packet[4]} << 24) | (uint32_t{packet[5]} << 16) | (uint32_t{packet[6]} << 8) | packet[7];
}
// a is newer than b in sequence order (modulo 2^16).
inline bool SeqNewer(uint16_t a, uint16_t b) { return a != b && static_cast<uint16_t>(a - b) < 0x8000; }
// The smaller of the two distances between a and b modulo 2^16.
inline int SeqDistance(uint16_t a, uint16_t b) {
  const uint16_t d = static_cast<uint16_t>(a - b);
  return d < 0x8000 ? d : 0x10000 - d;
}

}  // namespace vela::fec
