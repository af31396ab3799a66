#include "sdk/base/runtime/frame_source_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "media_engine/hooks/engine_hooks.h"

namespace zuv::base {
namespace {

constexpr uint32_t kA = 0xA0A0A0A0;
constexpr uint32_t kB = 0xB0B0B0B0;

void Record(FrameSourceTable& table, uint32_t ssrc, uint32_t timestamp, std::vector<uint32_t> sources) {
  table.Record(ssrc, timestamp, sources.data(), sources.size());
}

// A lookup names the frame of the stream it knows; without one (or once
// nothing of that stream is kept) it learns the one stream that has a frame
// at that time; two such streams are ambiguous. A known stream that lacks
// the frame is a frame without a source: another stream's frame at that
// time does not stand in for it.
TEST(FrameSourceTableTest, FindsTheFrameOfItsStreamAndLearnsAnUnknownOne) {
  FrameSourceTable table;
  Record(table, kA, 100, {1});
  Record(table, kA, 200, {2, 3});
  Record(table, kB, 300, {4});
  Record(table, kB, 100, {5});
  struct Case {
    const char* name;
    uint32_t ssrc;
    uint32_t timestamp;
    bool found;
    uint32_t ssrc_after;
    std::vector<uint32_t> sources;
  };
  const Case cases[] = {
      {"known stream", kA, 200, true, kA, {2, 3}},
      {"known stream at a shared time", kB, 100, true, kB, {5}},
      {"known stream lacks the frame", kA, 300, false, kA, {}},
      {"unknown stream, one has the time", 0, 300, true, kB, {4}},
      {"unknown stream, two have the time", 0, 100, false, 0, {}},
      {"stream no longer kept relearns", 0x77, 200, true, kA, {2, 3}},
      {"nobody at that time", 0, 999, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t ssrc = c.ssrc;
    std::vector<uint32_t> sources = {42};
    EXPECT_EQ(table.Find(&ssrc, c.timestamp, &sources), c.found);
    EXPECT_EQ(ssrc, c.ssrc_after);
    EXPECT_EQ(sources, c.found ? c.sources : std::vector<uint32_t>{42});
  }
}

// What the table keeps: frames naming a source only; per stream the newest
// kFramesPerStream; kMaxStreams streams, the one recorded longest ago going
// first; 15 sources a frame; a frame recorded again takes its new list.
TEST(FrameSourceTableTest, KeepsBoundedFramesAndStreams) {
  FrameSourceTable table;
  table.Record(kA, 1, nullptr, 3);
  Record(table, kA, 2, {});
  EXPECT_EQ(table.streams(), 0u) << "frames without a source";

  const uint32_t n = FrameSourceTable::kFramesPerStream;
  for (uint32_t i = 0; i < n + 10; ++i) Record(table, kA, 3000 * i, {i + 1});
  EXPECT_EQ(table.frames(kA), n);
  std::vector<uint32_t> sources;
  uint32_t ssrc = kA;
  EXPECT_FALSE(table.Find(&ssrc, 3000 * 9, &sources)) << "among the oldest, gone";
  ASSERT_TRUE(table.Find(&ssrc, 3000 * 10, &sources)) << "the oldest kept";
  EXPECT_EQ(sources, std::vector<uint32_t>{11});

  Record(table, kA, 3000 * 10, {7, 8});
  ASSERT_TRUE(table.Find(&ssrc, 3000 * 10, &sources));
  EXPECT_EQ(sources, (std::vector<uint32_t>{7, 8})) << "recorded again";
  EXPECT_EQ(table.frames(kA), n);

  std::vector<uint32_t> many(20);
  for (uint32_t i = 0; i < many.size(); ++i) many[i] = 100 + i;
  table.Record(kA, 1, many.data(), many.size());
  ASSERT_TRUE(table.Find(&ssrc, 1, &sources));
  ASSERT_EQ(sources.size(), FrameSourceTable::kMaxSources);
  EXPECT_EQ(sources.back(), 100 + FrameSourceTable::kMaxSources - 1);

  // kA is recorded again after the first other stream: that one goes when
  // the table is full, kA stays.
  Record(table, 1, 5, {1});
  Record(table, kA, 6, {1});
  for (uint32_t s = 2; table.streams() < FrameSourceTable::kMaxStreams; ++s) Record(table, s, 5, {1});
  Record(table, kB, 5, {1});
  EXPECT_EQ(table.streams(), FrameSourceTable::kMaxStreams);
  EXPECT_EQ(table.frames(1), 0u) << "recorded longest ago";
  EXPECT_EQ(table.frames(kA), n);
  EXPECT_EQ(table.frames(kB), 1u);
}

// A stream recorded nothing for kIdleMs goes, at the next record or lookup:
// a sink locked on it learns the stream that now has its frames (the SSRC
// changed). Until then a lookup on it stays with it.
TEST(FrameSourceTableTest, AnIdleStreamGoesAndItsSinkLearnsTheNewOne) {
  int64_t now_ms = 1000;
  FrameSourceTable table([&] { return now_ms; });
  Record(table, kA, 100, {1});
  uint32_t ssrc = 0;
  std::vector<uint32_t> sources;
  ASSERT_TRUE(table.Find(&ssrc, 100, &sources));
  ASSERT_EQ(ssrc, kA);

  now_ms += FrameSourceTable::kIdleMs - 1;
  Record(table, kB, 200, {2});
  EXPECT_FALSE(table.Find(&ssrc, 200, &sources)) << "kA not idle yet";
  EXPECT_EQ(ssrc, kA);
  EXPECT_EQ(table.streams(), 2u);

  now_ms += 1;
  ASSERT_TRUE(table.Find(&ssrc, 200, &sources)) << "kA idle for kIdleMs";
  EXPECT_EQ(ssrc, kB);
  EXPECT_EQ(sources, std::vector<uint32_t>{2});
  EXPECT_EQ(table.frames(kA), 0u);
  EXPECT_EQ(table.streams(), 1u);
}

// The engine's receivers reach the process's table through the hook, which
// is filled while the library loads; lookups on another thread meanwhile
// see whole lists.
TEST(FrameSourceTableTest, TheEngineHookFillsTheProcessTable) {
  ASSERT_NE(vela_video_frame_sources, nullptr);
  constexpr uint32_t kStream = 0x5EED0001;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      uint32_t ssrc = kStream;
      std::vector<uint32_t> sources;
      for (uint32_t t = 0; t < 50; ++t) {
        if (FrameSourceTable::Instance().Find(&ssrc, t, &sources)) {
          ASSERT_EQ(sources.size(), 2u);
          EXPECT_EQ(sources[1], sources[0] + 1);
        }
      }
    }
  });
  for (uint32_t t = 0; t < 50; ++t) {
    const uint32_t csrcs[] = {t * 10, t * 10 + 1};
    vela_video_frame_sources(kStream, t, csrcs, 2);
  }
  done = true;
  reader.join();
  uint32_t ssrc = kStream;
  std::vector<uint32_t> sources;
  ASSERT_TRUE(FrameSourceTable::Instance().Find(&ssrc, 49, &sources));
  EXPECT_EQ(sources, (std::vector<uint32_t>{490, 491}));
}

}  // namespace
}  // namespace zuv::base
