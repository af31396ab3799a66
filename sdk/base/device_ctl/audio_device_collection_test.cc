/*
 * Checks the device snapshot against a fake audio device module. A table of cases covers failing
 * entries, a failing count, an empty list and an unknown kind, each read back through the public
 * calls into a plain struct and compared. A second test covers an invalid position, the zero fill
 * of the buffers and the independence from later module changes.
 */
#include "sdk/base/device_ctl/audio_device_collection.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "testing/fake_adm/fake_audio_device.h"

namespace zuv::base {
namespace {

using vela::testing::FakeAudioDevice;

struct Listed {
  int32_t count;
  std::vector<std::string> ids;  // by position
  std::string default_id;
};

// Reads by position from 0 up to the count, so a gap in the positions shows up as a failed
// GetDevice.
Listed Read(AudioDeviceCollection& c) {
  Listed out{c.GetCount(), {}, {}};
  for (int i = 0; i < out.count; ++i) {
    char name[128], id[128];
    EXPECT_EQ(c.GetDevice(static_cast<uint16_t>(i), name, id), 0);
    // The table's devices follow this naming pattern, so a name paired with another device's id is
    // caught here.
    EXPECT_EQ(std::string(name), "name of " + std::string(id));
    out.ids.push_back(id);
  }
  char name[128], id[128];
  // The default's name is not compared: when entry 0 failed both texts are empty and the pattern
  // does not hold.
  EXPECT_EQ(c.GetDefaultDevice(name, id), 0);
  out.default_id = id;
  return out;
}

struct Case {
  const char* what;
  int32_t kind;
  std::vector<FakeAudioDevice::Entry> devices;
  bool count_fails;
  Listed expected;
  bool module_asked;
};

// |failing| is the index of the entry whose query fails; a negative value lets all three answer.
std::vector<FakeAudioDevice::Entry> Three(int failing) {
  std::vector<FakeAudioDevice::Entry> d = {
      {"name of default", "default"}, {"name of a", "a"}, {"name of b", "b"}};
  if (failing >= 0) d[failing].query_fails = true;
  return d;
}

TEST(AudioDeviceCollectionTest, PositionsAreDenseAndTheDefaultIsEntryZero) {
  const Case cases[] = {
      {"all listed",
       kAudioDeviceCollectionRecording,
       Three(-1),
       false,
       {3, {"default", "a", "b"}, "default"},
       true},
      {"entry 1 fails",
       kAudioDeviceCollectionRecording,
       Three(1),
       false,
       {2, {"default", "b"}, "default"},
       true},
      {"entry 0 fails", kAudioDeviceCollectionPlayout, Three(0), false, {2, {"a", "b"}, ""}, true},
      {"count fails", kAudioDeviceCollectionPlayout, Three(-1), true, {0, {}, ""}, true},
      {"no devices", kAudioDeviceCollectionRecording, {}, false, {0, {}, ""}, true},
      {"other kind", 3, Three(-1), false, {0, {}, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto adm = FakeAudioDevice::Create();
    adm->set_log_queries(true);
    // Kind 3 takes the recording branch too, so the module does have devices and the empty result
    // comes from the kind alone.
    if (c.kind == kAudioDeviceCollectionPlayout)
      adm->SetPlayoutDevices(c.devices);
    else
      adm->SetRecordingDevices(c.devices);
    if (c.count_fails) {
      adm->Fail("PlayoutDevices");
      adm->Fail("RecordingDevices");
    }
    auto* collection = new AudioDeviceCollector(c.kind, adm, nullptr);
    const Listed got = Read(*collection);
    EXPECT_EQ(got.count, c.expected.count);
    EXPECT_EQ(got.ids, c.expected.ids);
    EXPECT_EQ(got.default_id, c.expected.default_id);
    EXPECT_EQ(!adm->Calls().empty(), c.module_asked);
    // Frees the collection, so this has to be its last use in the loop.
    EXPECT_EQ(collection->Release(), 0);
  }
}

TEST(AudioDeviceCollectionTest, OutOfRangeWritesNothingAndTheSnapshotNeverChanges) {
  auto adm = FakeAudioDevice::Create();
  adm->SetPlayoutDevices(Three(-1));
  // A local object, destroyed at the end of the scope; Release must not be called on it.
  AudioDeviceCollector collection(kAudioDeviceCollectionPlayout, adm, nullptr);
  char name[128], id[128];
  // The fill makes any write visible. With three devices, position 3 is the first invalid one.
  memset(name, 'x', sizeof(name));
  memset(id, 'y', sizeof(id));
  EXPECT_EQ(collection.GetDevice(3, name, id), -1);
  EXPECT_EQ(name[0], 'x');
  EXPECT_EQ(id[0], 'y');
  // The bounded copy zero-fills the whole buffer after the text.
  ASSERT_EQ(collection.GetDevice(2, name, id), 0);
  EXPECT_STREQ(id, "b");
  EXPECT_EQ(id[127], '\0');
  // This byte held 'y' and lies far beyond "b" and its terminator, so only the padding can have
  // cleared it.
  EXPECT_EQ(id[50], '\0');

  // The module now lists one other device and fails name queries, so a count of 3 and the id "a"
  // can only come from the snapshot.
  adm->SetPlayoutDevices({{"name of z", "z"}});
  adm->Fail("PlayoutDeviceName");
  EXPECT_EQ(collection.GetCount(), 3);
  ASSERT_EQ(collection.GetDevice(1, name, id), 0);
  EXPECT_STREQ(id, "a");
}

}  // namespace
}  // namespace zuv::base
