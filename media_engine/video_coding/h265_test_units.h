// Units for the H.265 payload format's tests (and the H.264 slice-header
// reading's bit writer): parameter sets and slice
// headers written bit by bit, so each test states the ids and picture size
// it expects, and RTP payloads built from them.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <optional>
#include <vector>

namespace vela::media::test {

using Bytes = std::vector<uint8_t>;

// MSB-first bit writer with Exp-Golomb codes; Finish() adds the RBSP stop
// bit and the emulation prevention bytes.
class BitWriter {
 public:
  void Bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Ue(uint32_t value) {
    const uint64_t v = uint64_t{value} + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    Bits(0, length);
    for (int i = length; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Se(int32_t value) {
    Ue(value > 0 ? 2 * static_cast<uint32_t>(value) - 1 : 2 * static_cast<uint32_t>(-static_cast<int64_t>(value)));
  }
  Bytes Finish() {
    Bit(1);
    while (count_ % 8 != 0) Bit(0);
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void Bit(int bit) {
    if (count_ % 8 == 0) rbsp_.push_back(0);
    if (bit) rbsp_.back() |= 0x80 >> (count_ % 8);
    ++count_;
  }
  Bytes rbsp_;
  int count_ = 0;
};

// A 2-byte NAL unit header of `type` (layer 0, temporal id 0) and `body`.
inline Bytes Nalu(int type, const Bytes& body) {
  Bytes out = {static_cast<uint8_t>(type << 1), 1};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline void ProfileTierLevel(BitWriter& w) {
  w.Bits(0x01, 8);        // profile space 0, main tier, Main profile
  w.Bits(0x60000000, 32);  // compatible with Main and Main 10
  w.Bits(0x9, 4);          // progressive, frame-only
  w.Bits(0, 32);
  w.Bits(0, 12);           // 43 reserved bits and one more
  w.Bits(120, 8);          // level 4
}

inline Bytes Vps(int vps_id) {
  BitWriter w;
  w.Bits(vps_id, 4);
  w.Bits(3, 2);   // base layer internal and available
  w.Bits(0, 6);   // max layers - 1
  w.Bits(0, 3);   // max sub-layers - 1
  w.Bits(1, 1);   // temporal id nesting
  w.Bits(0xffff, 16);
  ProfileTierLevel(w);
  w.Bits(0, 1);   // sub-layer ordering info present
  w.Ue(4);        // max dec pic buffering - 1
  w.Ue(0);        // num reorder pics
  w.Ue(0);        // max latency increase + 1
  w.Bits(0, 6);   // max layer id
  w.Ue(0);        // num layer sets - 1
  w.Bits(0, 1);   // timing info present
  w.Bits(0, 1);   // extension
  return Nalu(32, w.Finish());
}

// 4:2:0, 8 bits; the luma size is rounded up to 8 and cropped back. A
// non-zero `short_term_sets` only names that many reference picture sets;
// with `scaling_delta` the SPS carries a scaling list whose first matrix
// starts with that coefficient delta (the others predicted).
inline Bytes Sps(int vps_id, int sps_id, int width, int height, uint32_t short_term_sets = 0,
                 std::optional<int32_t> scaling_delta = std::nullopt) {
  BitWriter w;
  w.Bits(vps_id, 4);
  w.Bits(0, 3);  // max sub-layers - 1
  w.Bits(1, 1);
  ProfileTierLevel(w);
  w.Ue(sps_id);
  w.Ue(1);  // chroma format 4:2:0
  const int coded_width = (width + 7) / 8 * 8;
  const int coded_height = (height + 7) / 8 * 8;
  w.Ue(coded_width);
  w.Ue(coded_height);
  const bool crop = coded_width != width || coded_height != height;
  w.Bits(crop, 1);
  if (crop) {
    w.Ue(0);
    w.Ue((coded_width - width) / 2);
    w.Ue(0);
    w.Ue((coded_height - height) / 2);
  }
  w.Ue(0);  // bit depth luma - 8
  w.Ue(0);  // bit depth chroma - 8
  w.Ue(4);  // log2 max POC lsb - 4
  w.Bits(1, 1);  // sub-layer ordering info present
  w.Ue(4);
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);  // log2 min luma coding block - 3
  w.Ue(3);  // log2 diff max min luma coding block
  w.Ue(0);  // log2 min transform block - 2
  w.Ue(3);  // log2 diff max min transform block
  w.Ue(1);  // max transform hierarchy depth inter
  w.Ue(1);  // intra
  w.Bits(scaling_delta.has_value(), 1);  // scaling list
  if (scaling_delta) {
    w.Bits(1, 1);  // its data present
    for (int size = 0; size < 4; ++size) {
      for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
        const bool coded = size == 0 && matrix == 0;
        w.Bits(coded, 1);  // pred mode: coded, or predicted from the default
        if (!coded) {
          w.Ue(0);
          continue;
        }
        w.Se(*scaling_delta);
        for (int i = 1; i < 16; ++i) w.Se(0);
      }
    }
  }
  w.Bits(0, 1);  // asymmetric motion partitions
  w.Bits(1, 1);  // sample adaptive offset
  w.Bits(0, 1);  // PCM
  w.Ue(short_term_sets);  // short-term reference picture sets
  w.Bits(0, 1);  // long-term reference pictures
  w.Bits(1, 1);  // temporal MVP
  w.Bits(1, 1);  // strong intra smoothing
  w.Bits(0, 1);  // VUI
  w.Bits(0, 1);  // extension
  return Nalu(33, w.Finish());
}

inline Bytes Pps(int pps_id, int sps_id) {
  BitWriter w;
  w.Ue(pps_id);
  w.Ue(sps_id);
  w.Bits(0, 7);  // dependent slices, output flag, extra bits (3), sign hiding, cabac init
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);       // init qp - 26 (se: 0)
  w.Bits(0, 2);  // constrained intra, transform skip
  w.Bits(0, 1);  // cu qp delta
  w.Ue(0);       // cb qp offset (se)
  w.Ue(0);       // cr qp offset (se)
  w.Bits(0, 5);  // slice chroma qp offsets, weighted pred/bipred, transquant bypass, tiles
  w.Bits(0, 1);  // entropy coding sync
  w.Bits(1, 1);  // loop filter across slices
  w.Bits(0, 1);  // deblocking control
  w.Bits(0, 1);  // scaling list
  w.Bits(0, 1);  // lists modification
  w.Ue(0);       // log2 parallel merge level - 2
  w.Bits(0, 2);  // slice header extension, pps extension
  return Nalu(34, w.Finish());
}

// The start of a slice segment of `type` naming `pps_id`, then `tail` bytes.
inline Bytes Slice(int type, int pps_id, int tail = 16) {
  BitWriter w;
  w.Bits(1, 1);  // first slice segment in picture
  if (type >= 16 && type <= 23) w.Bits(0, 1);
  w.Ue(pps_id);
  for (int i = 0; i < tail; ++i) w.Bits(0xa5, 8);
  return Nalu(type, w.Finish());
}

// An aggregation packet: payload header (type 48), then each unit with its
// 16-bit size.
inline Bytes Ap(std::initializer_list<Bytes> units) {
  Bytes out = {48 << 1, 1};
  for (const Bytes& u : units) {
    out.push_back(static_cast<uint8_t>(u.size() >> 8));
    out.push_back(static_cast<uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Annex B: a start code before each unit.
inline Bytes AnnexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace vela::media::test
