// AMVX: our bitrate and stream-control message between a media sender and
// the media server, carried in an RTCP APP packet (packet type 204) as typed
// blocks: SEMB (1), requested and announced bitrates (2, 3), two entry lists
// (4, 5) and a text pair (6). This file holds the content, the block codec
// and the request merge; the RTCP receiver and sender carry the bytes.
//
// Wire form, all integers big-endian: APP data = blocks back to back, each a
// 4-byte header {type (16 bits), value length L (16 bits, a multiple of 4)}
// and L bytes of value. A bitrate word (types 2-5) holds exponent e in bits
// 31..26 and mantissa m in bits 25..9 (bitrate m * 2^e); SEMB's 3-byte
// bitrate holds e in bits 23..18 and m in bits 17..0.
//
// The parse never trusts a length: a block that runs past the data, an L
// that is not a multiple of 4, a text length past its block or a bitrate
// that overflows 64 bits fails the packet; a list entry whose bitrate
// overflows is skipped. A received type-5 block is ignored (list B travels
// only towards the server).
//
// Threads: none of its own; plain values and functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vela::media {

// The carrier's APP name (bytes 0x83 0x77 0x77 0x66), the ASCII name "AMVX"
// also taken as AMVX, and the name of the subtype-2 word ("AELR").
inline constexpr uint32_t kAmvxAppName = 0x83777766u;
inline constexpr uint32_t kAmvxAsciiAppName = 0x414D5658u;
inline constexpr uint32_t kAelrAppName = 0x41454C52u;
inline constexpr uint8_t kAmvxAppSubtype = 1;

// One entry of lists A and B.
struct AmvxEntry {
  uint32_t ssrc = 0;
  uint16_t first = 0;
  uint16_t second = 0;
  uint64_t bitrate_bps = 0;
  bool operator==(const AmvxEntry&) const = default;
};

// The content of one AMVX message; also the sender's stored content and a
// send request.
struct AmvxContent {
  bool semb_present = false;
  uint64_t semb_bitrate_bps = 0;
  std::vector<uint32_t> semb_ssrcs;
  std::map<uint32_t, uint64_t> requested_bitrates;  // type 2, by SSRC
  std::map<uint32_t, uint64_t> announced_bitrates;  // type 3, by SSRC
  uint32_t list_a_ssrc = 0;
  std::vector<AmvxEntry> list_a;  // type 4
  uint32_t list_b_ssrc = 0;
  std::vector<AmvxEntry> list_b;  // type 5
  uint32_t text_ssrc1 = 0;
  uint32_t text_ssrc2 = 0;
  std::string text1;  // type 6, bytes
  std::string text2;
  bool operator==(const AmvxContent&) const = default;
};

// How the RTCP receiver takes an APP packet: as AMVX (subtype 1, or the
// name 0x83777766 or "AMVX"), as a subtype-2 word (subtype 2 or "AELR"), or
// as neither.
enum class AmvxAppKind { kAmvx, kSubtype2, kOther };
AmvxAppKind ClassifyAmvxApp(uint8_t subtype, uint32_t name);

// The subtype-2 value: the first 32-bit data word; none with fewer than 4
// data bytes.
std::optional<uint32_t> ReadAmvxSubtype2Value(const uint8_t* data, size_t size);

// Parses APP data into `out` (cleared first). False, with `out` cleared, for
// data that is absent, shorter than 4 bytes or not a multiple of 4, a block
// past the end or with L not a multiple of 4, and a type 1, 2, 3, 4 or 6
// block that breaks its rule (the three bitrate and size errors are logged).
bool ParseAmvx(const uint8_t* data, size_t size, AmvxContent* out);

// The entries of a list block's value (types 4 and 5: header SSRC, then
// 12-byte entries while a whole one fits); an entry whose bitrate overflows
// is skipped. False when the value is shorter than the header SSRC.
bool ReadAmvxEntryList(const uint8_t* value, size_t size, uint32_t* header_ssrc, std::vector<AmvxEntry>* entries);

// The bitrate word of a bitrate: shifted right until it fits 17 bits, the
// shifts as exponent; reserved bits 0. Lossy past 17 significant bits.
uint32_t EncodeAmvxBitrateWord(uint64_t bitrate_bps);
// m * 2^e of a word; none when it overflows 64 bits.
std::optional<uint64_t> DecodeAmvxBitrateWord(uint32_t word);

// The block of `type` (5: list B, 6: the text pair) of `content`, header
// included; empty when there is nothing to build (an empty list B, an empty
// text 1, another type).
std::vector<uint8_t> BuildAmvxBlock(const AmvxContent& content, int type);

// Folds a request into the stored content: SEMB when present, each
// requested and announced item, list A and list B when non-empty (with their
// header SSRCs), the text pair when text 1 is non-empty.
void MergeAmvxRequest(const AmvxContent& request, AmvxContent* stored);

// The block type a send request builds: 5 with list B entries, else 6 with
// a text 1, else 0 (nothing is sent).
int AmvxRequestBlockType(const AmvxContent& request);

}  // namespace vela::media
