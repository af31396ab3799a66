/*
 * Turns a mixed stream of media and Reed-Solomon FlexFEC packets into the media packets that were
 * lost. OnRtpPacket sorts input by SSRC into two ordered lists, media packets and FEC groups, and
 * after an insertion tries at most one group. Recover lays the group's members and parity out as
 * equal blocks, decodes them and lets Rebuild turn the missing rows into RTP packets in
 * recovered_. Deliver must follow a successful Recover: it files those packets as media and passes
 * them to the sink. A large sequence jump or a failed decode empties both lists.
 */
#include "media_engine/fec/rsflexfec_receiver.h"

#include <string.h>

#include <algorithm>

#include "media_engine/fec/cauchy_code.h"
#include "media_engine/fec/rsfec_format.h"
#include "media_engine/rtc_base/log.h"

namespace vela::fec {

namespace {

// Groups whose base is this far from a new media packet are dropped.
constexpr int kMaxGroupDistance = 2048;

}  // namespace

RsFlexfecReceiver::RsFlexfecReceiver(webrtc::Clock* clock, uint32_t ssrc, uint32_t protected_media_ssrc,
                                     webrtc::RecoveredPacketReceiver* sink)
    : clock_(clock), ssrc_(ssrc), protected_media_ssrc_(protected_media_ssrc), sink_(sink) {
  CauchyCodeInit(2);
  RTC_LOG(LS_INFO) << "Created RsFlexfecReceiver, ssrc:" << ssrc_ << ", media ssrc:" << protected_media_ssrc_;
}

RsFlexfecReceiver::~RsFlexfecReceiver() = default;

// A Recover that returns true leaves rebuilt packets in recovered_, so Deliver follows at once.
// The other outcomes leave that list empty.
void RsFlexfecReceiver::OnRtpPacket(const webrtc::RtpPacketReceived& packet) {
  // A packet rebuilt here (or elsewhere) and handed back is no new input.
  if (packet.recovered()) return;
  const uint16_t seq = packet.SequenceNumber();
  if (packet.Ssrc() == ssrc_) {
    ++counters_.packets;
    ++counters_.fec_packets;
    // The newest group's last record stands for the newest FEC number. It exists even for a used
    // group, because releasing parity empties the buffers but keeps the records. After number 100,
    // 1124 is still filed, while 1125 exceeds the gap of 1024.
    if (!groups_.empty() && SeqDistance(seq, groups_.back().records.back().seq) > kMaxSeqGap) {
      RTC_LOG(LS_INFO) << "Big gap in RS FlexFEC sequence numbers, resetting the FEC buffers.";
      ResetState();
    }
    std::list<Group>::iterator group;
    auto payload = packet.payload();
    if (!InsertFec(seq, payload.data(), payload.size(), &group)) return;
    // A successful insert can still hand back end(), when the limits evicted the very group that
    // was just filed.
    if (group != groups_.end() && Recover(*group)) Deliver();
    return;
  }
  if (packet.Ssrc() != protected_media_ssrc_) return;
  ++counters_.packets;
  if (!media_.empty() && SeqDistance(seq, media_.back().seq) > kMaxSeqGap) {
    RTC_LOG(LS_INFO) << "Big gap in media sequence numbers, resetting the FEC buffers.";
    ResetState();
  }
  // A number already held stops here, so a rebuilt packet that comes back unmarked starts no
  // second decode.
  if (!InsertMedia(seq, packet.data(), packet.size())) return;
  for (Group& group : groups_) {
    if (group.used || Row(group, seq) < 0) continue;
    if (Recover(group)) Deliver();
    // The loop must not step on: a failed Recover may have emptied groups_, which invalidates the
    // iterator.
    return;
  }
}

// Searches from the back of media_, where a packet in order belongs at once, and returns false for
// a number already held. The bytes are copied, so the caller's packet need not outlive the call.
bool RsFlexfecReceiver::InsertMedia(uint16_t seq, const uint8_t* data, size_t size) {
  // Longer than any packet a group can rebuild: not filed (the stream still gets it).
  if (size > kRsFlexfecMaxMediaBytes || size < 12) return false;
  auto it = media_.end();
  while (it != media_.begin()) {
    auto prev = std::prev(it);
    if (prev->seq == seq) return false;
    if (!SeqNewer(prev->seq, seq)) break;
    it = prev;
  }
  media_.insert(it, Media{seq, std::make_shared<const std::vector<uint8_t>>(data, data + size)});
  while (media_.size() > kMaxMediaPackets) media_.pop_front();
  // Media progress is what expires groups. A distance of exactly 2048 is kept. Used groups have
  // empty buffers and so subtract nothing here.
  for (auto g = groups_.begin(); g != groups_.end();) {
    if (SeqDistance(seq, g->header.seq_base) <= kMaxGroupDistance) {
      ++g;
      continue;
    }
    for (const FecRecord& r : g->records) fec_bytes_ -= r.head.size() + r.payload.size();
    g = groups_.erase(g);
  }
  return true;
}

// Files one FEC packet and hands its group back through out. That is end() when the packet is
// refused or when its group was evicted on the way in.
bool RsFlexfecReceiver::InsertFec(uint16_t seq, const uint8_t* payload, size_t size,
                                  std::list<Group>::iterator* out) {
  *out = groups_.end();
  RsFlexfecHeader header;
  switch (ParseRsFlexfecHeader(payload, size, &header)) {
    case RsFlexfecParseResult::kTruncated:
      RTC_LOG(LS_WARNING) << "Discarding truncated FlexFEC packet.";
      return false;
    case RsFlexfecParseResult::kMultipleSsrcs:
      RTC_LOG(LS_INFO) << "FlexFEC packet protecting multiple media SSRCs. We do not yet support this, thus "
                          "discarding packet.";
      return false;
    case RsFlexfecParseResult::kMalformed:
      RTC_LOG(LS_WARNING) << "Discarding FlexFEC packet with malformed header.";
      return false;
    case RsFlexfecParseResult::kOk:
      break;
  }
  if (!RsFlexfecHeaderValid(header) || header.protected_ssrc != protected_media_ssrc_ ||
      size > kRsFlexfecMaxPayloadBytes) {
    RTC_LOG(LS_WARNING) << "Drop invalid RS FlexFEC packet, seq: " << seq << ", k: " << int{header.k}
                        << ", m: " << int{header.m} << ", fec_index: " << int{header.fec_index}
                        << ", protected ssrc: " << header.protected_ssrc << ", size: " << size;
    return false;
  }
  // The payload is 8 bytes of header parity, then the stream fields and mask, then the payload
  // parity. The block counts the two parity parts without what lies between: 208 bytes with a
  // 20-byte header give 208 - 20 + 8 = 196.
  const size_t block = size - header.header_size() + kRsFlexfecHeaderPart;
  FecRecord record{seq, header.fec_index, std::vector<uint8_t>(payload, payload + kRsFlexfecHeaderPart),
                   std::vector<uint8_t>(payload + header.header_size(), payload + size)};
  // The block length is part of a group's identity, since the decoder works on rows of equal
  // length. A matching header with a shorter payload therefore opens a separate group.
  auto group = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) {
    return g.block == block && RsFlexfecSameGroup(g.header, header);
  });
  if (group != groups_.end()) {
    // A used group stays listed so that its late parity is refused here instead of opening the
    // same group again.
    if (group->used || group->records.size() >= group->header.m) return false;
    for (const FecRecord& r : group->records)
      if (r.fec_index == header.fec_index || r.seq == seq) return false;
    auto it = group->records.end();
    while (it != group->records.begin() && SeqNewer(std::prev(it)->seq, seq)) --it;
    group->records.insert(it, std::move(record));
  } else {
    Group g;
    g.header = header;
    g.block = block;
    // The offsets come out in ascending order, which Row's binary search and the uses of
    // offsets.back() as the maximum depend on.
    for (int o = 0; o < kRsFlexfecMaskBits; ++o)
      if (header.MaskBit(o)) g.offsets.push_back(static_cast<uint16_t>(o));
    g.records.push_back(std::move(record));
    auto it = groups_.end();
    while (it != groups_.begin() && SeqNewer(std::prev(it)->records.front().seq, seq)) --it;
    group = groups_.insert(it, std::move(g));
  }
  // Counts the record's two buffers, together one block. Wherever a record is dropped or emptied,
  // the same two sizes are subtracted.
  fec_bytes_ += kRsFlexfecHeaderPart + (block - kRsFlexfecHeaderPart);
  while (groups_.size() > kMaxGroups || fec_bytes_ > kMaxFecBytes) {
    // This comparison has to come before the drop, which would leave group pointing at an erased
    // element.
    if (groups_.begin() == group) group = groups_.end();
    DropFrontGroup();
  }
  *out = group;
  return true;
}

// The 16-bit difference carries over the wrap: base 65534 and number 1 give offset 3. A number
// before the base becomes a huge offset and fails the first test. With offsets {0, 1, 3}, offset 3
// is row 2 and offset 2 gives -1.
int RsFlexfecReceiver::Row(const Group& group, uint16_t seq) const {
  const uint16_t offset = static_cast<uint16_t>(seq - group.header.seq_base);
  if (offset > group.offsets.back()) return -1;
  auto it = std::lower_bound(group.offsets.begin(), group.offsets.end(), offset);
  return it != group.offsets.end() && *it == offset ? static_cast<int>(it - group.offsets.begin()) : -1;
}

// Decoding takes k blocks in total, members and parity together. Too little parity leaves the
// group as it is for a later packet. After a failed decode the state has been reset and the
// caller's group reference is dead.
bool RsFlexfecReceiver::Recover(Group& group) {
  if (group.used || group.broken) return false;
  const int k = group.header.k, m = group.header.m;
  const size_t block = group.block;
  std::vector<const Media*> members(k, nullptr);
  int present = 0;
  // The members are among the newest media packets: walk from the end.
  const uint16_t base = group.header.seq_base;
  for (auto it = media_.rbegin(); it != media_.rend(); ++it) {
    const uint16_t offset = static_cast<uint16_t>(it->seq - base);
    if (offset > group.offsets.back()) {
      if (SeqNewer(it->seq, base)) continue;  // after the group
      break;                                   // before it
    }
    const int row = Row(group, it->seq);
    if (row < 0) continue;
    // A packet takes 4 bytes less in a block, where its length replaces the sequence number and
    // the SSRC is left out. A 180-byte packet needs 176.
    if (it->packet->size() - 4 > block) {
      // A member longer than the group's blocks: this group cannot be right.
      RTC_LOG(LS_WARNING) << "Media packet longer than its RS FlexFEC group's blocks, seq: " << it->seq
                          << ", length: " << it->packet->size() << ", block: " << block;
      group.broken = true;
      return false;
    }
    members[row] = &*it;
    ++present;
  }
  const int need = k - present;
  auto release_parity = [&] {
    group.used = true;
    for (FecRecord& r : group.records) {
      fec_bytes_ -= r.head.size() + r.payload.size();
      r.head = {};
      r.payload = {};
    }
  };
  if (need < 1) {
    release_parity();
    return false;
  }
  // With k = 4 and two members present, need is 2, so a single record has to wait.
  if (static_cast<int>(group.records.size()) < need) return false;

  std::vector<uint8_t> blocks(static_cast<size_t>(k) * block, 0);
  std::vector<CauchyBlock> heads(k), payloads(k);
  int filled = 0, used_fec = 0;
  for (int row = 0; row < k; ++row) {
    uint8_t* b = blocks.data() + static_cast<size_t>(row) * block;
    uint8_t index = static_cast<uint8_t>(row);
    if (members[row]) {
      RsFlexfecMediaBlock(members[row]->packet->data(), members[row]->packet->size(), b, block);
    } else {
      // Parity stands in for a missing row under index k + fec_index, for example 4 + 2 = 6. This
      // fits a byte because k + m is at most 256 in a valid header.
      const FecRecord& r = group.records[used_fec++];
      memcpy(b, r.head.data(), kRsFlexfecHeaderPart);
      if (!r.payload.empty()) memcpy(b + kRsFlexfecHeaderPart, r.payload.data(), r.payload.size());
      index = static_cast<uint8_t>(k + r.fec_index);
    }
    heads[filled] = {b, index};
    payloads[filled] = {b + kRsFlexfecHeaderPart, index};
    ++filled;
  }
  // The header part and the payload part are separate codes over the same slots. Decoding is in
  // place: a parity slot ends up holding a missing row, with its index changed to that row.
  int result = CauchyDecode({k, m, static_cast<int>(kRsFlexfecHeaderPart)}, heads.data());
  if (result == 0 && block > kRsFlexfecHeaderPart) {
    result = CauchyDecode({k, m, static_cast<int>(block - kRsFlexfecHeaderPart)}, payloads.data());
    // Both decodes must have put the same row into each slot, because Rebuild reads the two parts
    // as one block.
    for (int i = 0; result == 0 && i < k; ++i)
      if (payloads[i].index != heads[i].index) result = -5;
  }
  if (result != 0) {
    RTC_LOG(LS_WARNING) << "RsFlexfecReceiver: decode failed, k: " << k << ", m: " << m << ", result: " << result;
    ResetState();
    return false;
  }
  for (int row = 0; row < k; ++row) {
    if (members[row]) continue;
    // The block that now holds data row `row`.
    const uint8_t* b = nullptr;
    for (int i = 0; i < k; ++i)
      if (heads[i].index == row) b = heads[i].block;
    Recovered rec;
    if (!b || !Rebuild(b, block, static_cast<uint16_t>(base + group.offsets[row]), &rec)) {
      // One bad row also discards the rows rebuilt before it, since they came out of the same
      // decode.
      recovered_.clear();
      ResetState();
      return false;
    }
    recovered_.push_back(std::move(rec));
  }
  release_parity();
  return true;
}

// Undoes the block layout: bytes 0 and 1 are the packet's own, bytes 2 and 3 the length after the
// first 12 bytes, bytes 4 to 7 the timestamp. A length field of 168 gives a 180-byte packet. The
// sequence number comes from the group, the SSRC from the receiver.
bool RsFlexfecReceiver::Rebuild(const uint8_t* b, size_t block, uint16_t seq, Recovered* out) const {
  const size_t payload = static_cast<size_t>((b[2] << 8) | b[3]);
  const size_t length = 12 + payload;
  // The length is decoded data, so it has to be checked against the block before the copy below
  // relies on it.
  if ((b[0] >> 6) != 2 || payload > block - kRsFlexfecHeaderPart || length > kRsFlexfecMaxMediaBytes) {
    RTC_LOG(LS_WARNING) << "Invalid RS FlexFEC packet recovered, seq: " << seq << ", byte 0: " << int{b[0]}
                        << ", length: " << length << ", block: " << block;
    return false;
  }
  out->seq = seq;
  out->packet.resize(length);
  uint8_t* p = out->packet.data();
  p[0] = b[0];
  p[1] = b[1];
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  memcpy(p + 4, b + 4, 4);
  p[8] = static_cast<uint8_t>(protected_media_ssrc_ >> 24);
  p[9] = static_cast<uint8_t>(protected_media_ssrc_ >> 16);
  p[10] = static_cast<uint8_t>(protected_media_ssrc_ >> 8);
  p[11] = static_cast<uint8_t>(protected_media_ssrc_);
  memcpy(p + 12, b + kRsFlexfecHeaderPart, payload);
  // What the call parses next must be an RTP packet.
  webrtc::RtpPacketReceived parsed;
  if (!parsed.Parse(out->packet.data(), out->packet.size())) {
    RTC_LOG(LS_WARNING) << "RS FlexFEC packet recovered that does not parse, seq: " << seq;
    return false;
  }
  return true;
}

void RsFlexfecReceiver::Deliver() {
  // The sink may call back into OnRtpPacket and so reach Deliver again; the local list keeps that
  // from changing what is being walked.
  std::vector<Recovered> delivered = std::move(recovered_);
  recovered_.clear();
  if (delivered.empty()) return;
  // Filed first, so that a packet coming back from the sink finds its number
  // taken; delivered from the local list.
  for (const Recovered& r : delivered) {
    auto it = media_.end();
    bool duplicate = false;
    while (it != media_.begin()) {
      auto prev = std::prev(it);
      if (prev->seq == r.seq) duplicate = true;
      if (!SeqNewer(prev->seq, r.seq)) break;
      it = prev;
    }
    if (duplicate) {
      RTC_LOG(LS_WARNING) << "Duplicate media packet recovered:" << r.seq;
      return;
    }
    media_.insert(it, Media{r.seq, std::make_shared<const std::vector<uint8_t>>(r.packet)});
  }
  while (media_.size() > kMaxMediaPackets) media_.pop_front();
  const int64_t now_ms = clock_->TimeInMilliseconds();
  for (const Recovered& r : delivered) {
    ++counters_.recovered;
    if (last_recovery_log_ms_ < 0 || now_ms - last_recovery_log_ms_ > 10000) {
      RTC_LOG(LS_VERBOSE) << "Recovered media packet with SSRC: " << protected_media_ssrc_
                          << " from RS FlexFEC stream with SSRC: " << ssrc_ << ".";
      last_recovery_log_ms_ = now_ms;
    }
    if (sink_) sink_->OnRecoveredPacket(r.packet.data(), r.packet.size());
  }
}

void RsFlexfecReceiver::DropFrontGroup() {
  for (const FecRecord& r : groups_.front().records) fec_bytes_ -= r.head.size() + r.payload.size();
  groups_.pop_front();
}

// Leaves recovered_ alone; Recover clears it where a failure comes after the first rebuilt row.
void RsFlexfecReceiver::ResetState() {
  media_.clear();
  groups_.clear();
  fec_bytes_ = 0;
}

}  // namespace vela::fec
