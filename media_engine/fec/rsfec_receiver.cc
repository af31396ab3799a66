/*
 * Rebuilds lost packets of one media stream from the parity packets of its RsFEC stream.
 * OnRtpPacket files each packet by SSRC into media_ or groups_, both kept oldest first, and then
 * tries one group: the parity packet's own, or the first that contains the media packet. Recover
 * collects the inputs, one of two decoders fills recovered_, Verify checks the result, and Deliver
 * files the packets and hands them to the sink. A failed decode or check empties both lists
 * through ResetState, so references into them must not be used afterwards.
 */
#include "media_engine/fec/rsfec_receiver.h"

#include <string.h>

#include <algorithm>

#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/cauchy_code.h"
#include "media_engine/fec/vandermonde_code.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/strings/string_builder.h"

namespace vela::fec {

namespace {

// Length 300 (0x12C) becomes the bytes 2C 01 followed by six zeros; GetLength64 reads from the top
// byte down to undo this.
void PutLength64(uint64_t length, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
}

uint64_t GetLength64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// The offsets from the base of a valid header's k members, in order.
std::vector<uint16_t> MemberOffsets(const RsfecHeader& h) {
  // The index into the result is the code row: mask bits 0, 2 and 5 give {0, 2, 5}, so row 1 is
  // sequence number base + 2.
  std::vector<uint16_t> offsets;
  offsets.reserve(h.media_number);
  if (h.mask_words == 0) {
    for (int p = 0; p < h.media_number; ++p) offsets.push_back(static_cast<uint16_t>(p));
  } else {
    for (int i = 0; i < static_cast<int>(h.mask_bytes()) * 8; ++i)
      if (h.MaskBit(i)) offsets.push_back(static_cast<uint16_t>(i));
  }
  return offsets;
}

}  // namespace

RsfecReceiver::RsfecReceiver(webrtc::Clock* clock, uint32_t ssrc, uint32_t protected_media_ssrc,
                             webrtc::RecoveredPacketReceiver* sink, std::shared_ptr<media::MvxConfig> config)
    : clock_(clock), ssrc_(ssrc), protected_media_ssrc_(protected_media_ssrc), sink_(sink) {
  // The code is chosen once for the receiver's lifetime. The destructor tests the same flag, which
  // keeps AcquireRsModels and ReleaseRsModels paired.
  use_cm256_ = media::GetMvxConfig(config)->GetVideoFecConfigV2().fec_type == 1;
  if (use_cm256_)
    CauchyCodeInit(2);
  else
    AcquireRsModels();
  RTC_LOG(LS_INFO) << "Created RsfecReceiver, ssrc:" << ssrc_ << ", media ssrc:" << protected_media_ssrc_
                   << ", use cm256 decode:" << use_cm256_;
}

RsfecReceiver::~RsfecReceiver() {
  if (!use_cm256_) ReleaseRsModels();
}

void RsfecReceiver::OnRtpPacket(const webrtc::RtpPacketReceived& packet) {
  // A packet rebuilt here (or elsewhere) and handed back is no new input.
  if (packet.recovered()) return;
  const uint16_t seq = packet.SequenceNumber();
  if (packet.Ssrc() == ssrc_) {
    auto payload = packet.payload();
    if (payload.size() < kRsfecMinHeaderSize) {
      RTC_LOG(LS_WARNING) << "Truncated RsFEC packet, discarding.";
      return;
    }
    ++counters_.fec_packets;
    ++counters_.packets;
    // The last record of the last group stands for the newest parity packet. Reading it needs no
    // check for an empty record list, because a group is created with one record and records leave
    // only together with their group.
    if (!groups_.empty() && SeqDistance(seq, groups_.back().records.back().seq) > kMaxSeqGap) {
      RTC_LOG(LS_INFO) << "Big gap in RsFEC sequence numbers. No need to keep the old packets in the FEC "
                          "buffers, thus resetting them.";
      ResetState();
    }
    std::list<Group>::iterator group;
    if (!InsertFec(seq, payload.data(), payload.size(), &group)) return;
    // InsertFec can succeed and still return end(), when the limits evicted the very group that
    // took the packet.
    if (group != groups_.end() && Recover(*group)) Deliver();
    return;
  }
  if (packet.Ssrc() != protected_media_ssrc_) return;
  ++counters_.packets;
  if (!media_.empty() && SeqDistance(seq, media_.back().seq) > kMaxSeqGap) {
    RTC_LOG(LS_INFO) << "Big gap in media sequence numbers. No need to keep the old packets in the FEC "
                        "buffers, thus resetting them.";
    ResetState();
  }
  // A refused packet, such as a duplicate, adds nothing new to a group, so no recovery is tried.
  if (!InsertMedia(seq, packet.data(), packet.size())) return;
  AttemptMediaRecovery(seq);
}

bool RsfecReceiver::InsertMedia(uint16_t seq, const uint8_t* data, size_t size) {
  RTC_LOG(LS_VERBOSE) << "InsertPacket" << "seq_num=" << seq << ", ssrc=" << protected_media_ssrc_
                      << ", length=" << size;
  // Longer than any block a sender makes: not filed (the stream still gets it).
  if (size > kRsfecMaxPacketBytes || size < 12) return false;
  auto it = media_.end();
  // Walks back from the newest packet, so one arriving in order needs a single step. With 8, 9 and
  // 11 filed, 10 stops at 9 and goes in before 11.
  while (it != media_.begin()) {
    auto prev = std::prev(it);
    // Rebuilt packets are filed in this list too, so the original arriving late is also refused
    // here.
    if (prev->seq == seq) return false;
    if (!SeqNewer(prev->seq, seq)) break;
    it = prev;
  }
  media_.insert(it, Media{seq, false, std::make_shared<const std::vector<uint8_t>>(data, data + size)});
  // A late packet inserted at the front may itself be dropped by this call. The caller goes on
  // with the sequence number alone, so it holds nothing that could dangle.
  DiscardOldMediaPackets();
  DiscardDistantGroups(seq);
  return true;
}

bool RsfecReceiver::InsertFec(uint16_t seq, const uint8_t* payload, size_t size, std::list<Group>::iterator* out) {
  *out = groups_.end();
  RTC_LOG(LS_VERBOSE) << "InsertPacket" << "fec_seq_num=" << seq << ", ssrc=" << ssrc_ << ", length=" << size;
  RsfecHeader header;
  switch (ParseRsfecHeader(payload, size, &header)) {
    case RsfecParseResult::kNotLongerThanMinHeader:
      RTC_LOG(LS_WARNING) << "Drop invalid fec packet (<= min_fec_header_size)" << ", ssrc: " << ssrc_
                          << ", seq: " << seq << ", payload_size: " << size
                          << ", min_fec_header_size: " << kRsfecMinHeaderSize;
      return false;
    case RsfecParseResult::kNotLongerThanHeader:
      RTC_LOG(LS_WARNING) << "Drop invalid fec packet (<= fec_header_size)" << ", ssrc: " << ssrc_ << ", seq: " << seq
                          << ", payload_size: " << size << ", fec_header_size: " << header.header_size();
      return false;
    case RsfecParseResult::kOk:
      break;
  }
  // At least 1, since kOk means the payload is longer than its header.
  const size_t block = size - header.header_size();
  // Room is kept for the largest header, 68 bytes, whatever the mask really takes, so a block may
  // have at most 1500 - 68 = 1432 bytes.
  if (!RsfecHeaderValid(header) || kRsfecMaxHeaderSize + block > kRsfecMaxPacketBytes) {
    RTC_LOG(LS_WARNING) << "Drop invalid fec packet" << ", ssrc: " << ssrc_ << ", seq: " << seq
                        << ", media_number: " << int{header.media_number} << ", fec_number: "
                        << int{header.fec_number} << ", fec_index: " << int{header.fec_index}
                        << ", block: " << block;
    return false;
  }
  FecRecord record{seq, header, std::vector<uint8_t>(payload + header.header_size(), payload + size)};
  // The block size is part of a group's identity: the decoders take one size b for all parity
  // blocks of a group.
  auto group = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) {
    return g.block_size == block && RsfecSameGroup(g.header, header);
  });
  if (group != groups_.end()) {
    // A finished group takes no more parity, and neither does one that already holds m records.
    if (group->used || group->records.size() >= group->header.fec_number) return false;
    // A repeated fec_index would put the same code row into the decoder twice, which adds no
    // information about the missing packets.
    for (const FecRecord& r : group->records)
      if (r.header.fec_index == header.fec_index || r.seq == seq) return false;
    auto it = group->records.end();
    while (it != group->records.begin() && SeqNewer(std::prev(it)->seq, seq)) --it;
    group->records.insert(it, std::move(record));
  } else {
    Group g;
    g.header = header;
    g.block_size = block;
    g.end = RsfecGroupEnd(header);
    if (header.mask_words) {
      // Maps an offset from the base to its code row, -1 for non-members. Mask bits 0, 2 and 5
      // give 0, -1, 1, -1, -1, 2.
      g.rank.assign(static_cast<uint16_t>(g.end - header.base_media_seq_num), -1);
      int16_t next = 0;
      for (size_t i = 0; i < g.rank.size(); ++i)
        if (header.MaskBit(static_cast<int>(i))) g.rank[i] = next++;
    }
    g.records.push_back(std::move(record));
    // Groups are ordered by the sequence number of their oldest parity packet, not by their media
    // base.
    auto it = groups_.end();
    while (it != groups_.begin() && SeqNewer(std::prev(it)->records.front().seq, seq)) --it;
    group = groups_.insert(it, std::move(g));
  }
  fec_bytes_ += block;
  // Eviction goes from the oldest group until both limits hold. The iterator is switched to end()
  // before its group is erased, so the caller never receives a dangling one.
  while (groups_.size() > kMaxGroups || fec_bytes_ > kMaxFecBytes) {
    if (groups_.begin() == group) group = groups_.end();
    DropFrontGroup();
  }
  *out = group;
  return true;
}

// Gives the code row of seq in the group, or -1. The 16-bit subtraction handles the wrap: with
// base 65534, seq 1 has offset 3. A number just before the base becomes an offset near 65535 and
// falls outside the span.
int RsfecReceiver::Position(const Group& group, uint16_t seq) const {
  const uint16_t offset = static_cast<uint16_t>(seq - group.header.base_media_seq_num);
  const uint16_t span = static_cast<uint16_t>(group.end - group.header.base_media_seq_num);
  if (offset >= span) return -1;
  return group.header.mask_words == 0 ? offset : group.rank[offset];
}

void RsfecReceiver::AttemptMediaRecovery(uint16_t seq) {
  for (Group& group : groups_) {
    if (Position(group, seq) < 0) continue;
    if (Recover(group)) Deliver();
    // Only the first matching group is tried. Leaving here is also required because Recover may
    // have emptied groups_, which would invalidate the loop's iterator.
    return;
  }
}

// Returns true when the group is finished, either rebuilt or complete without decoding; in the
// second case recovered_ stays empty and Deliver has nothing to do. False means that it must wait,
// cannot be used, or that the state was reset.
bool RsfecReceiver::Recover(Group& group) {
  if (group.used) return false;
  const int k = group.header.media_number;
  std::vector<Media*> members;
  std::vector<int> rows;
  for (Media& m : media_) {
    const int p = Position(group, m.seq);
    if (p < 0) continue;
    // Packets that took part in a decode or came out of one are marked used, and a group
    // containing such a packet is not decoded.
    if (m.used) return false;
    members.push_back(&m);
    rows.push_back(p);
  }
  // With k = 10 and 8 members present, need is 2, so two parity records are enough; the decoders
  // take the first two and ignore the rest.
  const int need = k - static_cast<int>(members.size());
  if (need < 1) {
    group.used = true;
    return true;
  }
  if (static_cast<int>(group.records.size()) < need) return false;
  for (const Media* m : members) {
    // This bound also protects DecodeCauchy, which copies each member into a slot of block_size
    // bytes.
    if (m->packet->size() > group.block_size) {
      // A member longer than the group's blocks: this group cannot be right.
      RTC_LOG(LS_WARNING) << "Media packet longer than its RsFEC group's blocks, seq: " << m->seq
                          << ", length: " << m->packet->size() << ", block: " << group.block_size;
      group.used = true;
      return false;
    }
  }
  const bool decoded = use_cm256_ ? DecodeCauchy(group, members, rows) : DecodeVandermonde(group, members, rows);
  // After the reset, group and members refer to erased elements, so nothing below may run.
  if (!decoded) return false;  // the state was reset
  if (std::string why; !Verify(group, &why)) {
    ReportFailedVerification(why);
    // ResetState does not touch recovered_, so the rejected packets are cleared here; otherwise
    // the next Deliver would hand them out.
    recovered_.clear();
    ResetState();
    return false;
  }
  // Marked only once the check has passed.
  for (Media* m : members) m->used = true;
  group.used = true;
  return true;
}

// Decodes in place over k slots, received members first and parity after them. With k = 4, rows 0,
// 2, 3 present and parity index 1, slot 3 goes in as row 5. After decoding, its index is read as
// the rebuilt position, here 1.
bool RsfecReceiver::DecodeCauchy(Group& group, const std::vector<Media*>& members, const std::vector<int>& rows) {
  const int k = group.header.media_number, m = group.header.fec_number;
  const size_t b = group.block_size;
  const int need = k - static_cast<int>(members.size());
  // The zero fill supplies the padding: the parity was computed over packets extended with zeros
  // to b bytes.
  std::vector<uint8_t> packets(static_cast<size_t>(k) * b, 0);
  std::vector<uint8_t> lengths(static_cast<size_t>(k) * 8, 0);
  std::vector<CauchyBlock> packet_blocks(k), length_blocks(k);
  int filled = 0;
  for (size_t i = 0; i < members.size(); ++i, ++filled) {
    memcpy(&packets[filled * b], members[i]->packet->data(), members[i]->packet->size());
    PutLength64(members[i]->packet->size(), &lengths[filled * 8]);
    packet_blocks[filled] = {&packets[filled * b], static_cast<uint8_t>(rows[i])};
    length_blocks[filled] = {&lengths[filled * 8], static_cast<uint8_t>(rows[i])};
  }
  for (int j = 0; j < need; ++j, ++filled) {
    const FecRecord& r = group.records[j];
    memcpy(&packets[filled * b], r.block.data(), b);
    // The header carries only the two low bytes of the length parity. The other six are zero,
    // because lengths below 65536 have zeros there and a linear code maps zeros to zeros.
    PutLength64(r.header.protection_length, &lengths[filled * 8]);
    const uint8_t row = static_cast<uint8_t>(k + r.header.fec_index);
    packet_blocks[filled] = {&packets[filled * b], row};
    length_blocks[filled] = {&lengths[filled * 8], row};
  }
  if (CauchyDecode({k, m, static_cast<int>(b)}, packet_blocks.data()) != 0) {
    RTC_LOG(LS_ERROR) << "Decode cm256 fec protection packets fail, media_number: " << k << ", fec_number: " << m
                      << ", need_recover_num: " << need;
    ResetState();
    return false;
  }
  // The lengths are a second codeword with the same rows and 8-byte blocks. recovered_ is filled
  // only after both decodes succeed, so a failure leaves no partial result in it.
  if (CauchyDecode({k, m, 8}, length_blocks.data()) != 0) {
    RTC_LOG(LS_ERROR) << "Decode cm256 fec protection lengths fail, media_number: " << k << ", fec_number: " << m
                      << ", need_recover_num: " << need;
    ResetState();
    return false;
  }
  const std::vector<uint16_t> offsets = MemberOffsets(group.header);
  // The slots from members.size() on held parity before and hold the rebuilt packets now.
  for (int f = static_cast<int>(members.size()); f < k; ++f) {
    const int row = packet_blocks[f].index;
    const uint64_t length = GetLength64(length_blocks[f].block);
    Recovered rec;
    rec.seq = static_cast<uint16_t>(group.header.base_media_seq_num + offsets[row]);
    rec.length = length;  // checked in Verify; at most the block is kept
    rec.packet.assign(packet_blocks[f].block, packet_blocks[f].block + std::min<uint64_t>(length, b));
    recovered_.push_back(std::move(rec));
  }
  return true;
}

// Does the same job as DecodeCauchy but writes to separate output buffers. The caller names the
// missing rows in out_rows, and members are read straight from their filed storage with their true
// sizes instead of from padded copies.
bool RsfecReceiver::DecodeVandermonde(Group& group, const std::vector<Media*>& members,
                                      const std::vector<int>& rows) {
  const int k = group.header.media_number, m = group.header.fec_number;
  const size_t b = group.block_size;
  const int need = k - static_cast<int>(members.size());
  std::shared_ptr<const RsModel> model = GetRsModel(k, k + m);
  if (!model) {
    RTC_LOG(LS_ERROR) << "Get rs model fail, media_number: " << k << ", fec_number: " << m;
    ResetState();
    return false;
  }
  std::vector<const uint8_t*> inputs, length_inputs;
  std::vector<size_t> sizes;
  std::vector<int> in_rows;
  std::vector<uint8_t> lengths(static_cast<size_t>(k) * 8, 0);
  for (size_t i = 0; i < members.size(); ++i) {
    inputs.push_back(members[i]->packet->data());
    sizes.push_back(members[i]->packet->size());
    PutLength64(members[i]->packet->size(), &lengths[i * 8]);
    in_rows.push_back(rows[i]);
  }
  for (int j = 0; j < need; ++j) {
    const FecRecord& r = group.records[j];
    inputs.push_back(r.block.data());
    sizes.push_back(b);
    PutLength64(r.header.protection_length, &lengths[(members.size() + j) * 8]);
    in_rows.push_back(k + r.header.fec_index);
  }
  // Members come first and parity after them, the same order as inputs and in_rows; entry i of
  // each must describe the same row.
  for (int i = 0; i < k; ++i) length_inputs.push_back(&lengths[i * 8]);
  // The missing positions, in order.
  std::vector<int> out_rows;
  // With k = 5 and rows 0, 2 and 4 present, out_rows becomes {1, 3}.
  std::vector<bool> present(k, false);
  for (int r : rows) present[r] = true;
  for (int p = 0; p < k; ++p)
    if (!present[p]) out_rows.push_back(p);
  // The two counts agree as long as every member has its own row; a mismatch would leave outs,
  // sized by need, out of step with out_rows.
  if (static_cast<int>(out_rows.size()) != need) {
    RTC_LOG(LS_ERROR) << "Failed to search fec decode output. fill_number: " << out_rows.size()
                      << ", media_number: " << k << ", need_recover_num: " << need;
    ResetState();
    return false;
  }
  std::vector<uint8_t> out_packets(static_cast<size_t>(need) * b), out_lengths(static_cast<size_t>(need) * 8);
  std::vector<uint8_t*> outs, length_outs;
  for (int j = 0; j < need; ++j) {
    outs.push_back(&out_packets[j * b]);
    length_outs.push_back(&out_lengths[j * 8]);
  }
  if (DecodeProtectionPackets(*model, inputs.data(), sizes.data(), in_rows.data(), outs.data(), out_rows.data(),
                              need) != 0) {
    RTC_LOG(LS_ERROR) << "Decode fec protection packets fail, media_number: " << k << ", fec_number: " << m
                      << ", need_recover_num: " << need;
    ResetState();
    return false;
  }
  if (DecodeProtectionLengths(*model, length_inputs.data(), 8, in_rows.data(), length_outs.data(), out_rows.data(),
                              need) != 0) {
    RTC_LOG(LS_ERROR) << "Decode fec protection lengths fail, media_number: " << k << ", fec_number: " << m
                      << ", need_recover_num: " << need;
    ResetState();
    return false;
  }
  const std::vector<uint16_t> offsets = MemberOffsets(group.header);
  for (int j = 0; j < need; ++j) {
    const uint64_t length = GetLength64(length_outs[j]);
    Recovered rec;
    // Output j belongs to row out_rows[j], which MemberOffsets turns into a distance from the
    // base.
    rec.seq = static_cast<uint16_t>(group.header.base_media_seq_num + offsets[out_rows[j]]);
    rec.length = length;
    // The copy stops at the block end even if the decoded length is larger; the full value stays
    // in rec.length for Verify to judge.
    rec.packet.assign(outs[j], outs[j] + std::min<uint64_t>(length, b));
    recovered_.push_back(std::move(rec));
  }
  return true;
}

// Stops at the first bad packet, and one bad packet rejects the whole batch.
bool RsfecReceiver::Verify(const Group& group, std::string* why) const {
  for (const Recovered& r : recovered_) {
    const uint64_t length = r.length;
    rtc::StringBuilder line;
    // Must come first: the SSRC test reads bytes 8 to 11, and only a length from 12 up to the
    // block size ensures the stored packet has them.
    if (length < 12 || length > std::min(group.block_size, kRsfecMaxPacketBytes)) {
      line << "Invalid packet length recovered:" << length;
    } else if (RtpSsrc(r.packet.data()) != protected_media_ssrc_) {
      line << "Invalid ssrc recovered:" << RtpSsrc(r.packet.data()) << ", target:" << protected_media_ssrc_;
    } else if (RtpSeq(r.packet.data()) != r.seq) {
      line << "Invalid seq num recovered:" << RtpSeq(r.packet.data()) << ", target:" << r.seq;
    } else {
      continue;
    }
    *why = line.Release();
    return false;
  }
  return true;
}

void RsfecReceiver::ReportFailedVerification(const std::string& why) {
  // Ends whose "fecType" differ fail every decode this way: one line per
  // 10 s, with the count of those not logged.
  ++counters_.failed_verifications;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // A negative time means nothing has been reported yet, so the first failure is logged at once.
  if (last_verify_log_ms_ >= 0 && now_ms - last_verify_log_ms_ < kVerifyLogIntervalMs) {
    ++unlogged_verifications_;
    return;
  }
  RTC_LOG(LS_ERROR) << why << ", decodes failing verification since the last report: " << unlogged_verifications_
                    << " (a sender on the other code fails every one)";
  unlogged_verifications_ = 0;
  last_verify_log_ms_ = now_ms;
}

void RsfecReceiver::Deliver() {
  std::vector<Recovered> delivered = std::move(recovered_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly before the sink can
  // lead back into this object.
  recovered_.clear();
  if (delivered.empty()) return;
  RTC_LOG(LS_VERBOSE) << "Recovered packets number:" << delivered.size();
  // Filed first as used media, so that a packet coming back from the sink
  // finds its number taken; delivered from the local list.
  for (const Recovered& r : delivered) {
    // The whole batch is checked before the first insertion, so either all of it is filed or none,
    // and in the second case nothing reaches the sink.
    for (const Media& m : media_) {
      if (m.seq == r.seq) {
        RTC_LOG(LS_WARNING) << "Duplicate media packet recovered:" << r.seq;
        return;
      }
    }
  }
  for (const Recovered& r : delivered) {
    auto it = media_.end();
    while (it != media_.begin() && SeqNewer(std::prev(it)->seq, r.seq)) --it;
    media_.insert(it, Media{r.seq, true, std::make_shared<const std::vector<uint8_t>>(r.packet)});
  }
  // May drop packets filed just above; the delivery loop is unaffected because it reads its own
  // copies.
  DiscardOldMediaPackets();
  const int64_t now_ms = clock_->TimeInMilliseconds();
  for (const Recovered& r : delivered) {
    ++counters_.recovered;
    if (last_recovery_log_ms_ < 0 || now_ms - last_recovery_log_ms_ > 10000) {
      RTC_LOG(LS_VERBOSE) << "Recovered media packet with SSRC: " << RtpSsrc(r.packet.data())
                          << " from RsFEC stream with SSRC: " << ssrc_ << ".";
      last_recovery_log_ms_ = now_ms;
    }
    // Without a sink the packets are still filed and counted.
    if (sink_) sink_->OnRecoveredPacket(r.packet.data(), r.packet.size());
  }
}

// Trims the oldest packets down to the limit, then also removes those at the front sharing the
// last dropped timestamp, so the rest of a cut frame does not linger. With timestamps 900, 900,
// 1800 in front and one packet too many, both 900s go.
void RsfecReceiver::DiscardOldMediaPackets() {
  bool dropped = false;
  uint32_t last_timestamp = 0;
  while (!media_.empty()) {
    const uint32_t ts = RtpTimestamp(media_.front().packet->data());
    if (media_.size() > kMaxMediaPackets || (dropped && ts == last_timestamp)) {
      dropped = true;
      last_timestamp = ts;
      media_.pop_front();
      continue;
    }
    break;
  }
}

void RsfecReceiver::DiscardDistantGroups(uint16_t seq) {
  // Measures from the media base in either direction and stops at the first group near enough, so
  // a distant group behind it stays for now.
  while (!groups_.empty() && SeqDistance(seq, groups_.front().header.base_media_seq_num) > kMaxGroupDistance)
    DropFrontGroup();
}

void RsfecReceiver::DropFrontGroup() {
  // Undoes what InsertFec added for each record; fec_bytes_ has to equal the sum of all stored
  // blocks for the byte limit to work.
  for (const FecRecord& r : groups_.front().records) fec_bytes_ -= r.block.size();
  groups_.pop_front();
}

// Invalidates every reference to a Media or Group. The counters and log times are kept.
void RsfecReceiver::ResetState() {
  media_.clear();
  groups_.clear();
  fec_bytes_ = 0;
}

}  // namespace vela::fec
