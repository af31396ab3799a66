/*
 * Checks the frame readers and the stream-file loader and cache against small streams built in the
 * tests, plus one real H.264 encode. Reader tests mostly attach a record made in memory, so that
 * frame cutting is tested apart from loading; loader tests write into a temporary directory and
 * look at the returned record and the captured log. Most reads go through one helper that boils an
 * image down to result, unit types, key flags and size. Tables of cases list the expected reads in
 * order, including the ones after the stream has wrapped around.
 */
#include "sdk/base/codecs/dummy_codec/dummy_frame_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/dummy_codec/dummy_codec_test_util.h"
#include "sdk/base/codecs/dummy_codec/dummy_stream_file.h"

namespace zuv::base {
namespace {

using testing::AnnexBUnit;
using testing::Concat;
using testing::IvfFile;
using testing::IvfFrameHeader;
using testing::IvfHeader;
using testing::NalTypes;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// A file record built in memory, as the loader would leave it.
std::shared_ptr<DummyStreamFile> MemoryFile(int32_t type, Bytes data, size_t first_frame = 0) {
  // No path is set and no header is examined. H.264 streams use the default first-frame offset of
  // 0; an IVF record needs the file header size there, or its reader answers -1.
  auto file = std::make_shared<DummyStreamFile>();
  file->codec_type = type;
  file->data = std::move(data);
  file->first_frame_offset = first_frame;
  file->width = 320;
  file->height = 240;
  return file;
}

struct Frame {
  int result = 0;
  Bytes types;  // NAL unit types of the frame
  bool key = false;
  bool idr_flag = false;
  size_t size = 0;
};

// Copies out what the tests compare, since the image, and with it the hold on the file, is gone on
// return. After a failed read only result carries meaning. The unit scan also runs over AV1
// payloads, where types says nothing; the IVF tests compare result, size and key instead.
Frame Read(DummyFrameReader& reader, bool key_request = false) {
  webrtc::EncodedImage image;
  webrtc::CodecSpecificInfo info;
  Frame frame;
  frame.result = reader.GetFrame(&image, &info, key_request);
  if (frame.result != 0) return frame;
  frame.types = NalTypes(image.data(), image.size());
  frame.key = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  frame.size = image.size();
  // The H264 part is read only when the reader reported H.264, so idr_flag stays false for AV1.
  if (info.codecType == webrtc::kVideoCodecH264) frame.idr_flag = info.codecSpecific.H264.idr_frame;
  return frame;
}

// ---- H.264 Annex B, handmade units -----------------------------------------------

struct H264Case {
  const char* name;
  Bytes data;
  // Expected reads in order: the unit types of each frame, empty = -2.
  std::vector<Bytes> frames;
};

class H264ReaderCases : public ::testing::TestWithParam<H264Case> {};

// One reader performs all the reads of a case, so each expectation depends on the offset left by
// the one before. This is how looping and rewinding after a failure are covered.
TEST_P(H264ReaderCases, FramesInOrder) {
  const H264Case& c = GetParam();
  H264FrameReader reader;
  ASSERT_EQ(reader.Attach(MemoryFile(3, c.data)), 0);
  for (size_t i = 0; i < c.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame frame = Read(reader);
    if (c.frames[i].empty()) {
      EXPECT_EQ(frame.result, -2);
      // Zero is the first-frame offset that MemoryFile gave the record.
      EXPECT_EQ(reader.read_offset(), 0u);  // rewound
      continue;
    }
    ASSERT_EQ(frame.result, 0);
    EXPECT_EQ(frame.types, c.frames[i]);
    // A frame is expected to be key exactly when its list holds a type 5 unit, so the cases need
    // no separate flag. The image's frame type and the codec info's IDR flag must both agree.
    const bool key = std::find(c.frames[i].begin(), c.frames[i].end(), 5) != c.frames[i].end();
    EXPECT_EQ(frame.key, key);
    EXPECT_EQ(frame.idr_flag, key);
  }
}

// With AnnexBUnit's defaults each unit takes 9 bytes, a number the lifetime test below relies on.
Bytes Units(std::initializer_list<uint8_t> types) {
  std::vector<Bytes> parts;
  for (uint8_t t : types) parts.push_back(AnnexBUnit(t));
  return Concat(parts);
}

// In "ten_units" seven SEI units sit between SPS and PPS: they leave the stage alone but count
// towards the limit, 1 + 7 + 2 = 10, while the slice that ends the frame does not. One more SEI
// makes eleven, and both reads fail because each restarts at the same place. In
// "empty_unit_for_the_engine" the reader takes the first eight bytes as one unit of type 0, ended
// by the PPS; the engine's scan finds an empty unit in them. The names double as test names, so
// they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Units, H264ReaderCases,
    ::testing::Values(
        // Key frame = SPS, PPS, IDR; one delta per slice; then it loops.
        H264Case{"loop", Units({7, 8, 5, 1, 1}), {{7, 8, 5}, {1}, {1}, {7, 8, 5}, {1}}},
        // An SEI (or delimiter) before a slice travels with that slice.
        H264Case{"sei_with_its_slice", Units({7, 8, 5, 6, 1, 9, 6, 1}),
                 {{7, 8, 5}, {6, 1}, {9, 6, 1}, {7, 8, 5}}},
        H264Case{"sei_first", Units({6, 7, 8, 5, 1}), {{6, 7, 8, 5}, {1}, {6, 7, 8, 5}}},
        // Three-byte start codes.
        H264Case{"short_start_codes",
                 Concat({AnnexBUnit(7, 4, false), AnnexBUnit(8, 4, false), AnnexBUnit(5, 9, false),
                         AnnexBUnit(1, 3, false)}),
                 {{7, 8, 5}, {1}, {7, 8, 5}}},
        // SPS then a slice: no frame, every time.
        H264Case{"sps_then_slice", Units({7, 1, 1}), {{}, {}}},
        H264Case{"sps_pps_then_slice", Units({7, 8, 1}), {{}}},
        // Ten units fit, an eleventh fails.
        H264Case{"ten_units", Units({7, 6, 6, 6, 6, 6, 6, 6, 8, 5, 1}), {{7, 6, 6, 6, 6, 6, 6, 6, 8, 5}, {1}}},
        H264Case{"eleven_units", Units({7, 6, 6, 6, 6, 6, 6, 6, 6, 8, 5, 1}), {{}, {}}},
        // No start code at the read position.
        H264Case{"no_start_code", Concat({Bytes{1, 2, 3}, Units({7, 8, 5})}), {{}}},
        // A unit the engine would read as two, the first empty: no frame.
        H264Case{"empty_unit_for_the_engine", Concat({Bytes{0, 0, 1, 0, 0, 1, 0x65, 0x5A}, Units({8, 5})}), {{}, {}}},
        // Only SEI: no frame begins.
        H264Case{"only_sei", Units({6, 6}), {{}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The SPS opens a frame, hence 1. The slice after it breaks the SPS, PPS, IDR order before any end
// is seen, hence 0. The byte count is left out of the expected text.
TEST(H264FrameReaderTest, FailureLogsWhatWasFound) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kError);
  H264FrameReader reader;
  ASSERT_EQ(reader.Attach(MemoryFile(3, Units({7, 1}))), 0);
  EXPECT_EQ(Read(reader).result, -2);
  EXPECT_TRUE(log.Contains("Get frame fail, frame_begin_found: 1, frame_end_found: 0, max_read_size: "))
      << ::testing::PrintToString(log.LinesContaining("Get frame"));
}

// Reader a takes three of the four frames while b stays at the start, which shows that the offset
// lives in the reader and not in the shared file. The later request rewinds a alone: b goes on
// with its second frame, a type 1 slice.
TEST(H264FrameReaderTest, KeyFrameRequestRestartsAtTheFirstFrameAndTwoReadersAreIndependent) {
  auto file = MemoryFile(3, Units({7, 8, 5, 1, 1, 1}));
  H264FrameReader a, b;
  ASSERT_EQ(a.Attach(file), 0);
  ASSERT_EQ(b.Attach(file), 0);
  EXPECT_TRUE(Read(a).key);
  EXPECT_FALSE(Read(a).key);
  EXPECT_FALSE(Read(a).key);
  // b has not moved.
  EXPECT_TRUE(Read(b).key);
  const Frame restarted = Read(a, /*key_request=*/true);
  EXPECT_TRUE(restarted.key);
  EXPECT_EQ(restarted.types, (Bytes{7, 8, 5}));
  EXPECT_EQ(Read(b).types, Bytes{1});
}

// The image must share the file's bytes and also own a share of the file. The test drops the other
// owners one by one and watches a weak pointer, which does not keep the file alive itself.
TEST(H264FrameReaderTest, ImagePointsIntoTheFileAndKeepsItAlive) {
  H264FrameReader reader;
  const Bytes data = Units({7, 8, 5, 1});
  auto file = MemoryFile(3, data);
  ASSERT_EQ(reader.Attach(file), 0);
  webrtc::EncodedImage image;
  webrtc::CodecSpecificInfo info;
  ASSERT_EQ(reader.GetFrame(&image, &info, false), 0);
  // The first frame starts at offset 0, so its data pointer equals the start of the file's buffer.
  EXPECT_EQ(image.data(), file->data.data());  // no copy
  EXPECT_EQ(image._encodedWidth, 320u);
  EXPECT_EQ(image._encodedHeight, 240u);
  EXPECT_EQ(image.timing_.flags, webrtc::VideoSendTiming::kInvalid);
  EXPECT_EQ(info.codecSpecific.H264.packetization_mode, webrtc::H264PacketizationMode::NonInterleaved);
  // The reader and the test let go of the file; the image still holds it.
  const std::weak_ptr<DummyStreamFile> weak = file;
  file.reset();
  // Attaching a second file makes the reader release the first, which leaves the image as its last
  // owner.
  ASSERT_EQ(reader.Attach(MemoryFile(3, Units({7, 8, 5}))), 0);
  ASSERT_FALSE(weak.expired());
  // SPS, PPS and IDR are three units of 9 bytes, so the first 27 bytes of the stream are expected.
  // They are compared with the test's own copy, since the file pointer has been reset.
  EXPECT_EQ(Bytes(image.data(), image.data() + image.size()), Bytes(data.begin(), data.begin() + 3 * 9));
  // Clearing drops the image's buffer and the last share of the file with it, so the weak pointer
  // has to expire.
  image.ClearEncodedData();
  EXPECT_TRUE(weak.expired());
}

// A null file and a record without bytes are both refused, and neither may leave something
// attached: the last read gives the same -1 as the first.
TEST(H264FrameReaderTest, NoFileOrEmptyFile) {
  H264FrameReader reader;
  EXPECT_EQ(Read(reader).result, -1);
  EXPECT_EQ(reader.Attach(nullptr), -1);
  EXPECT_EQ(reader.Attach(MemoryFile(3, {})), -1);
  EXPECT_EQ(Read(reader).result, -1);
}

// ---- H.264 from the release's OpenH264 encoder ---------------------------------

TEST(H264FrameReaderTest, OpenH264FileWithSei) {
  // The SEI goes in front of the third frame, index 2, so it has to show up in that frame and not
  // at the tail of the second.
  const testing::H264Stream stream = testing::EncodeH264Pattern(176, 144, 6, /*sei_before_frame=*/2);
  ASSERT_EQ(stream.counters.size(), 6u);
  TempDir dir;
  auto file = LoadDummyStreamFile(3, "ld", dir.Write("cif.h264", stream.bytes));
  EXPECT_EQ(file->width, 176);
  EXPECT_EQ(file->height, 144);
  H264FrameReader reader;
  ASSERT_EQ(reader.Attach(file), 0);
  // The second round starts without a key-frame request. It passes only if the reader rewound by
  // itself after the sixth frame.
  for (int loop = 0; loop < 2; ++loop) {
    for (size_t i = 0; i < stream.counters.size(); ++i) {
      SCOPED_TRACE(i);
      webrtc::EncodedImage image;
      webrtc::CodecSpecificInfo info;
      ASSERT_EQ(reader.GetFrame(&image, &info, false), 0);
      const Bytes types = NalTypes(image.data(), image.size());
      if (i == 0) {
        EXPECT_EQ(types, (Bytes{7, 8, 5}));
        EXPECT_EQ(image._frameType, webrtc::VideoFrameType::kVideoFrameKey);
      } else {
        EXPECT_EQ(types, i == 2 ? (Bytes{6, 1}) : Bytes{1});
        EXPECT_EQ(image._frameType, webrtc::VideoFrameType::kVideoFrameDelta);
      }
      // Each frame is exactly what the encoder gave.
      const size_t end = i + 1 < stream.frame_offsets.size() ? stream.frame_offsets[i + 1] : stream.bytes.size();
      // Equal pointers show that the frame begins at the encoder's own boundary; together with the
      // size check below, no byte is lost or counted twice between frames.
      EXPECT_EQ(image.data(), file->data.data() + stream.frame_offsets[i]);
      EXPECT_EQ(image.size(), end - stream.frame_offsets[i]);
    }
  }
}

// ---- Loading --------------------------------------------------------------------

TEST(DummyStreamFileTest, H264WithoutSpsOrWithBrokenSps) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kWarning);
  TempDir dir;
  auto no_sps = LoadDummyStreamFile(3, "sd", dir.Write("a.h264", Units({8, 5, 1})));
  EXPECT_TRUE(log.Contains("Unable to find SPS from H264 bitstream."));
  EXPECT_EQ(no_sps->width, 0);
  EXPECT_FALSE(no_sps->data.empty());  // frames are still served
  // 0x67 is an SPS header byte (0x67 & 0x1F = 7) with the next start code right behind it. The SPS
  // is therefore found but has no content to parse, which gives the other message.
  auto broken = LoadDummyStreamFile(3, "sd", dir.Write("b.h264", Concat({Bytes{0, 0, 0, 1, 0x67}, Units({8, 5})})));
  EXPECT_TRUE(log.Contains("Unable to parse SPS from H264 bitstream."));
  EXPECT_EQ(broken->width, 0);
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a loader
// that simply opened and read its path could hang here. A refused path still yields a record, one
// without bytes.
TEST(DummyStreamFileTest, OnlyRegularFilesAreRead) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kError);
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The path is part of the expected message, so a line logged for an earlier path cannot satisfy
  // a later one.
  for (const std::string& path : {dir.path(), fifo, dir.path() + "/missing", std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto file = LoadDummyStreamFile(3, "sd", path);  // returns at once, also for the FIFO
    EXPECT_TRUE(file->data.empty());
    EXPECT_TRUE(log.Contains("Open stream fail! type: 3, id: sd, path: " + path));
  }
}

TEST(DummyStreamFileTest, TenMebibyteCap) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  TempDir dir;
  Bytes big = Units({7, 8, 5});
  // The 27 bytes of units are padded to 100 bytes above the cap: 10 x 1024 x 1024 = 10485760, plus
  // 100 is 10485860. The log has to give the full size and the part that was kept.
  big.resize(kDummyStreamMaxBytes + 100, 0x5A);
  auto file = LoadDummyStreamFile(3, "fhd", dir.Write("big.h264", big));
  EXPECT_EQ(file->data.size(), kDummyStreamMaxBytes);
  EXPECT_TRUE(log.Contains("total_size: 10485860, read_size: 10485760"));
}

// Comparing the pointers tells a cached record from an equal one that was loaded again. The test
// still holds the first record when the path changes, so the new one cannot turn up at the same
// address.
TEST(DummyStreamFileTest, CacheKeepsOneFilePerClassUntilThePathChanges) {
  TempDir dir;
  const std::string a = dir.Write("a.h264", Units({7, 8, 5}));
  const std::string b = dir.Write("b.h264", Units({7, 8, 5, 1}));
  auto first = GetCachedDummyStreamFile(3, "cache-test", a);
  EXPECT_EQ(GetCachedDummyStreamFile(3, "cache-test", a), first);
  auto other = GetCachedDummyStreamFile(3, "cache-test", b);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->path, b);
  EXPECT_EQ(GetCachedDummyStreamFile(3, "cache-test", b), other);
  // A file that is not there yet is not cached: once written it is read.
  const std::string later = dir.path() + "/later.h264";
  // An empty result must not be remembered for this path, or the lookup after the write would
  // still find no data.
  EXPECT_TRUE(GetCachedDummyStreamFile(3, "cache-later", later)->data.empty());
  dir.Write("later.h264", Units({7, 8, 5}));
  EXPECT_FALSE(GetCachedDummyStreamFile(3, "cache-later", later)->data.empty());
}

// Eight threads ask for the same class with alternating paths, so the entry keeps being replaced
// while others look it up. Each thread creates its own reader, as a reader serves one thread at a
// time.
TEST(DummyStreamFileTest, ConcurrentLookupsShareOneFile) {
  TempDir dir;
  const std::string a = dir.Write("a.h264", Units({7, 8, 5}));
  const std::string b = dir.Write("b.h264", Units({7, 8, 5, 1}));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element, nothing is
  // reallocated, and the main thread reads the elements after the joins.
  std::vector<std::shared_ptr<DummyStreamFile>> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 50; ++k) {
        // At the same k, neighbouring threads ask for different files: for k = 0, thread 0 takes b
        // and thread 1 takes a.
        got[i] = GetCachedDummyStreamFile(3, "race", (k + i) % 2 ? a : b);
        H264FrameReader reader;
        EXPECT_EQ(reader.Attach(got[i]), 0);
      }
    });
  }
  // The threads spin until this store, so that their lookups overlap instead of running one after
  // another as each is created.
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& file : got) EXPECT_FALSE(file->data.empty());
}

// ---- IVF ----------------------------------------------------------------------

struct IvfHeaderCase {
  const char* name;
  Bytes data;
  const char* log;  // expected line
  bool valid;
};

class IvfHeaderCases : public ::testing::TestWithParam<IvfHeaderCase> {};

TEST_P(IvfHeaderCases, Check) {
  const IvfHeaderCase& c = GetParam();
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kWarning);
  TempDir dir;
  auto file = LoadDummyStreamFile(5, "sd", dir.Write("f.ivf", c.data));
  // An empty text means that the case expects no particular message; it does not check that the
  // log stayed empty.
  if (*c.log) {
    EXPECT_TRUE(log.Contains(c.log)) << ::testing::PrintToString(log.LinesContaining(""));
  }
  // The offset is how a rejected header reaches the reader. Attach still accepts the file, because
  // it has bytes, and the refusal comes from GetFrame as -1.
  EXPECT_EQ(file->first_frame_offset, c.valid ? kIvfFileHeaderSize : 0u);
  IvfFrameReader reader;
  ASSERT_EQ(reader.Attach(file), 0);
  // A valid file here holds a single frame, so the second and third reads also cover the rewind at
  // the exact end of the file.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(reader).result, c.valid ? 0 : -1);
}

// The defaults describe a header that passes, so a case names just the field it spoils.
IvfHeader With(std::string fourcc, uint16_t w = 320, uint16_t h = 240, uint32_t scale = 90000, uint32_t n = 1) {
  return IvfHeader{std::move(fourcc), w, h, scale, n};
}

// Cases built with IvfFile carry a proper 10-byte frame, so a refusal can only come from the
// header. "no_dkif" is 44 bytes long, enough for a header, and fails on its signature instead of
// its length. The odd time scale is logged, yet the file stays usable.
INSTANTIATE_TEST_SUITE_P(
    Headers, IvfHeaderCases,
    ::testing::Values(
        IvfHeaderCase{"vp8", IvfFile(With("VP80"), {Bytes(10, 1)}), "Unsupport codec type: VP80", false},
        IvfHeaderCase{"h264", IvfFile(With("H264"), {Bytes(10, 1)}), "Invalid IVF header: codec type is not AV1", false},
        IvfHeaderCase{"short", Bytes{'D', 'K', 'I', 'F', 0, 0}, "Failed to parse IVF header with invalid parameters", false},
        IvfHeaderCase{"no_dkif", Concat({Bytes{'R', 'I', 'F', 'F'}, Bytes(40, 0)}), "DKIF header expected", false},
        IvfHeaderCase{"no_width", IvfFile(With("AV01", 0), {Bytes(10, 1)}), "width or height is 0", false},
        IvfHeaderCase{"no_frames", IvfFile(With("AV01", 320, 240, 90000, 0), {Bytes(10, 1)}), "number of frames 0", false},
        IvfHeaderCase{"odd_time_scale", IvfFile(With("AV01", 320, 240, 30), {Bytes(10, 1)}), "Unknown time scale 30", true},
        IvfHeaderCase{"valid", IvfFile(With("AV01"), {Bytes(10, 1)}), "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The sizes 10, 20 and 30 identify the frames. The third read ends exactly at the end of the file,
// so the reader rewinds and the fourth read is a key frame again. After five reads the 30-byte
// frame would be next; the request has to bring back the 10-byte one.
TEST(IvfFrameReaderTest, FramesLoopAndTheFirstIsKey) {
  TempDir dir;
  auto file = LoadDummyStreamFile(5, "sd", dir.Write("f.ivf", IvfFile(With("AV01"), {Bytes(10, 1), Bytes(20, 2), Bytes(30, 3)})));
  EXPECT_EQ(file->width, 320);
  IvfFrameReader reader;
  ASSERT_EQ(reader.Attach(file), 0);
  const std::vector<std::pair<size_t, bool>> expected = {{10, true}, {20, false}, {30, false}, {10, true}, {20, false}};
  for (const auto& [size, key] : expected) {
    const Frame frame = Read(reader);
    ASSERT_EQ(frame.result, 0);
    EXPECT_EQ(frame.size, size);
    EXPECT_EQ(frame.key, key);
  }
  // A key-frame request restarts.
  const Frame restarted = Read(reader, true);
  EXPECT_EQ(restarted.size, 10u);
  EXPECT_TRUE(restarted.key);
}

TEST(IvfFrameReaderTest, FrameRunningPastTheEndJumpsToTheFirstFrame) {
  // Second frame claims 1000 bytes but 5 follow; a zero-size frame is no frame either.
  for (const Bytes& tail : {Concat({IvfFrameHeader(1000), Bytes(5, 9)}), IvfFrameHeader(0), Bytes(7, 0)}) {
    Bytes data = IvfFile(With("AV01"), {Bytes(10, 1)});
    data.insert(data.end(), tail.begin(), tail.end());
    IvfFrameReader reader;
    ASSERT_EQ(reader.Attach(MemoryFile(5, data, kIvfFileHeaderSize)), 0);
    const Frame first = Read(reader);
    ASSERT_EQ(first.result, 0);
    EXPECT_TRUE(first.key);
    const Frame fallback = Read(reader);
    ASSERT_EQ(fallback.result, 0);
    EXPECT_EQ(fallback.size, 10u);
    EXPECT_FALSE(fallback.key);  // the read did not begin at the first frame
  }
}

// The data ends right after a frame header that claims 500 bytes, so 12 bytes remain and none of
// them is payload. The read already starts at the first frame, which rules out the fallback and
// leaves -2.
TEST(IvfFrameReaderTest, NoUsableFrameAtAll) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kError);
  Bytes data = IvfFile(With("AV01"), {});
  const Bytes bad = IvfFrameHeader(500);
  data.insert(data.end(), bad.begin(), bad.end());
  IvfFrameReader reader;
  ASSERT_EQ(reader.Attach(MemoryFile(5, data, kIvfFileHeaderSize)), 0);
  EXPECT_EQ(Read(reader).result, -2);
  EXPECT_TRUE(log.Contains("Get frame fail, frame_found: 0, max_read_size: 12"));
  EXPECT_EQ(reader.read_offset(), kIvfFileHeaderSize);
}

}  // namespace
}  // namespace zuv::base
