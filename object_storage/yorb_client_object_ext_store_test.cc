// Object extras, select and live channels against the loopback object store,
// which checks each request's signature with the sub-resource it carries.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "object_storage/model/model_error.h"
#include "object_storage/sdk.h"
#include "object_storage/yorb_client.h"
#include "object_storage/store_test_support.h"
#include "testing/object_store/object_store_fixture.h"

namespace NimbusCloud::YORB {
namespace {

using vela::testing::ObjectStoreRequest;
using vela::testing::ObjectStoreServer;

// Reads a result's whole content from the start. A null stream gives a visible marker, so a
// comparison fails with readable text and does not crash the test.
std::string Text(const IOStreamPtr& s) {
  if (!s) return "<none>";
  // The state is cleared before seeking because seekg does nothing on a stream whose fail bit is
  // set, and an earlier read to the end may have left one. The call can therefore be repeated on
  // the same stream.
  s->clear();
  s->seekg(0);
  // The streambuf iterator reads raw bytes and skips no whitespace, so line ends and blanks
  // survive for an exact comparison.
  return std::string(std::istreambuf_iterator<char>(*s), {});
}

template <typename O>
std::string Why(const O& outcome) {
  // Used in the streamed part of assertions, which gtest evaluates only when the assertion fails,
  // so error() is not read on a success.
  return outcome.error().Code() + ": " + outcome.error().Message();
}

class ObjectExtStoreTest : public StoreSuiteTest {
 protected:
  void SetUp() override {
    StoreSuiteTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, not this one. Without this
    // check the next line could use a store that was never started.
    if (HasFatalFailure()) return;
    // Gives each test the same starting frame size, since the select test changes it.
    store_->SetSelectFrameBytes(65536);
    client_ = HttpsClient(1, 5);
  }
  // Every request the store saw verified, each with the sub-resource `sub`
  // among its signed ones.
  void ExpectSigned(const std::string& op, const std::string& sub) {
    // Counts the requests of the wanted operation, so that the loop cannot pass by matching
    // nothing.
    int seen = 0;
    for (const ObjectStoreRequest& r : store_->Requests()) {
      // Comes before the filter on op, so the signature of each recorded request is checked, also
      // of those the store refused for other reasons.
      EXPECT_EQ(r.verdict, "ok") << r.method << " " << r.target << ": " << r.message;
      if (r.op != op) continue;
      ++seen;
      // The ampersand in front makes the match begin at the start of a sub-resource: "tagging" is
      // found in "&tagging&" but would not be found inside "&xtagging&". The searched text has no
      // closing ampersand, so a value may follow the name, as in "x-yorb-process=...".
      EXPECT_NE(("&" + r.sub + "&").find("&" + sub), std::string::npos) << r.target << " signed " << r.sub;
    }
    EXPECT_GT(seen, 0) << op;
  }

  std::unique_ptr<YorbClient> client_;
};

TEST_F(ObjectExtStoreTest, TaggingRoundTripKeepsEscapedTexts) {
  // The blank, the ampersand and the non-ASCII letter have to be encoded the same way in the
  // request target and in the signed text, or the store would not accept the signature.
  const std::string key = "tags/a b&ü.txt";
  ASSERT_TRUE(store_->PutObject(kBucket, key, "data"));
  Tagging tagging;
  // The angle brackets, ampersand and quotes are special in XML, so this value survives only if it
  // is escaped when written and unescaped when read.
  tagging.addTag(Tag("team", "a<b>&\"c\""));
  // An empty value must come back as a tag with no text and not drop out of the list, which the
  // size check of 2 below would show.
  tagging.addTag(Tag("empty", ""));
  const auto set = client_->SetObjectTagging(SetObjectTaggingRequest(kBucket, key, tagging));
  ASSERT_TRUE(set.isSuccess()) << Why(set);
  EXPECT_FALSE(set.result().RequestId().empty());

  const auto get = client_->GetObjectTagging(GetObjectTaggingRequest(kBucket, key));
  ASSERT_TRUE(get.isSuccess()) << Why(get);
  ASSERT_EQ(get.result().TagList().size(), 2u);
  EXPECT_EQ(get.result().TagList()[0].Key(), "team");
  EXPECT_EQ(get.result().TagList()[0].Value(), "a<b>&\"c\"");
  EXPECT_EQ(get.result().TagList()[1].Value(), "");

  // After the delete the object itself is still there, so reading its tags succeeds and gives an
  // empty list.
  ASSERT_TRUE(client_->DeleteObjectTagging(DeleteObjectTaggingRequest(kBucket, key)).isSuccess());
  const auto after = client_->GetObjectTagging(GetObjectTaggingRequest(kBucket, key));
  ASSERT_TRUE(after.isSuccess()) << Why(after);
  EXPECT_TRUE(after.result().TagList().empty());
  ExpectSigned("object-tagging", "tagging");

  // Refused before sending: eleven tags.
  store_->ClearRequests();
  // The tags are identical, but it is the outcome's ValidateError together with the empty request
  // log that shows the refusal took place in the client.
  const auto refused = client_->SetObjectTagging(SetObjectTaggingRequest(kBucket, key, Tagging(TagSet(11, Tag("k", "v")))));
  EXPECT_EQ(refused.error().Code(), "ValidateError");
  EXPECT_EQ(refused.error().Message(), GetModelErrorMsg(101065));
  // Holds only because the log was cleared just before; the earlier tagging calls would otherwise
  // still be in it.
  EXPECT_TRUE(store_->Requests().empty());
}

TEST_F(ObjectExtStoreTest, SymlinkAndObjectAcl) {
  // The target's name contains a blank, so the link also shows that the name is encoded on the way
  // out and decoded on the way back.
  ASSERT_TRUE(store_->PutObject(kBucket, "dir/target file", "target bytes"));
  ObjectMetaData meta;
  meta.UserMetaData()["made-by"] = "symlink test";
  CreateSymlinkRequest create(kBucket, "links/l1", meta);
  create.setSymlinkTarget("dir/target file");
  const auto made = client_->CreateSymlink(create);
  ASSERT_TRUE(made.isSuccess()) << Why(made);
  EXPECT_FALSE(made.result().ETag().empty());
  // The ETag is handed out without the quotation marks that HTTP puts around it.
  EXPECT_EQ(made.result().ETag().find('"'), std::string::npos);

  const auto link = client_->GetSymlink(GetSymlinkRequest(kBucket, "links/l1"));
  ASSERT_TRUE(link.isSuccess()) << Why(link);
  EXPECT_EQ(link.result().SymlinkTarget(), "dir/target file");
  EXPECT_EQ(link.result().ETag(), made.result().ETag());
  // A plain GetObject on the link's name delivers the target's bytes, while GetSymlink above
  // describes the link itself.
  const auto followed = client_->GetObject(kBucket, "links/l1");
  ASSERT_TRUE(followed.isSuccess()) << Why(followed);
  EXPECT_EQ(Text(followed.result().Content()), "target bytes");
  ExpectSigned("symlink", "symlink");

  // An ordinary object is no link. The store's NotSymlink must pass through the header helper
  // unchanged.
  const auto not_link = client_->GetSymlink(GetSymlinkRequest(kBucket, "dir/target file"));
  EXPECT_FALSE(not_link.isSuccess());
  EXPECT_EQ(not_link.error().Code(), "NotSymlink");

  const auto before = client_->GetObjectAcl(GetObjectAclRequest(kBucket, "dir/target file"));
  ASSERT_TRUE(before.isSuccess()) << Why(before);
  // Read before anything is set, so that the PublicRead found later is known to come from
  // SetObjectAcl.
  EXPECT_EQ(before.result().Acl(), CannedAccessControlList::Default);
  const auto set = client_->SetObjectAcl(SetObjectAclRequest(kBucket, "dir/target file",
                                                            CannedAccessControlList::PublicRead));
  ASSERT_TRUE(set.isSuccess()) << Why(set);
  const auto after = client_->GetObjectAcl(GetObjectAclRequest(kBucket, "dir/target file"));
  ASSERT_TRUE(after.isSuccess()) << Why(after);
  EXPECT_EQ(after.result().Acl(), CannedAccessControlList::PublicRead);
  // Also checks the verdict on the refused GetSymlink: that request failed for its content but was
  // still signed correctly.
  ExpectSigned("object-acl", "acl");
}

TEST_F(ObjectExtStoreTest, RestoreOfAnArchivedObject) {
  // The storage class is given as a header when the object is put; the second object has none and
  // so serves as the one that cannot be restored.
  ASSERT_TRUE(store_->PutObject(kBucket, "cold/one", "frozen", {{"x-yorb-storage-class", "Archive"}}));
  ASSERT_TRUE(store_->PutObject(kBucket, "warm/one", "warm"));
  const auto first = client_->RestoreObject(kBucket, "cold/one");
  ASSERT_TRUE(first.isSuccess()) << Why(first);
  // The same short request again, while the first restore is still pending, is refused by the
  // store.
  const auto again = client_->RestoreObject(kBucket, "cold/one");
  EXPECT_EQ(again.error().Code(), "RestoreAlreadyInProgress");
  // A request with days and tier is accepted for the same object, although the plain repeat was
  // refused just before.
  RestoreObjectRequest tiered(kBucket, "cold/one");
  tiered.setDays(3);
  tiered.setTier(TierType::Bulk);
  const auto done = client_->RestoreObject(tiered);
  ASSERT_TRUE(done.isSuccess()) << Why(done);
  const auto warm = client_->RestoreObject(kBucket, "warm/one");
  EXPECT_EQ(warm.error().Code(), "OperationNotSupported");
  ExpectSigned("restore", "restore");
  const auto requests = store_->Requests();
  // The four requests are in the order sent: first, again, tiered, warm. Index 0 below is
  // therefore the short form and index 2 the one with the Bulk tier.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body_bytes, 0);  // the short form sends no body
  EXPECT_NE(requests[2].body.find("<Tier>Bulk</Tier>"), std::string::npos);
}

TEST_F(ObjectExtStoreTest, SelectThroughFramesRawAndAFailedChecksum) {
  std::string csv;
  // Rows look like "0,name 0,x". They take 11, 13 or 15 bytes by the digits of i, so the table has
  // 10 * 11 + 90 * 13 + 200 * 15 = 4280 bytes, in 300 rows of 3 columns.
  for (int i = 0; i < 300; ++i) csv += std::to_string(i) + ",name " + std::to_string(i) + ",x\n";
  ASSERT_TRUE(store_->PutObject(kBucket, "data/table.csv", csv));
  CSVInputFormat in;
  CSVOutputFormat out;
  // The formats are captured by reference, so a later change to out applies to the next call. Each
  // call builds a new request, so no parser state is carried from one select to another.
  auto select = [&](size_t frame_bytes) {
    store_->SetSelectFrameBytes(static_cast<int>(frame_bytes));
    SelectObjectRequest request(kBucket, "data/table.csv");
    request.setExpression("select * from ossobject");
    request.setInputFormat(in);
    request.setOutputFormat(out);
    return client_->SelectObject(request);
  };
  // The sizes cover frames smaller than the shortest row of 11 bytes, frames holding many rows,
  // and one larger than the whole 4280 bytes. The joined content must be the same in each case.
  for (size_t frame_bytes : {size_t{7}, size_t{1000}, size_t{65536}}) {
    const auto outcome = select(frame_bytes);
    ASSERT_TRUE(outcome.isSuccess()) << Why(outcome);
    EXPECT_EQ(Text(outcome.result().Content()), csv) << frame_bytes;
    EXPECT_EQ(outcome.result().Key(), "data/table.csv");
  }
  ExpectSigned("select", "x-yorb-process");

  // Raw output comes back without frames around the rows, so the content must match without the
  // frame parser's help.
  out.setOutputRawData(true);
  const auto raw = select(100);
  ASSERT_TRUE(raw.isSuccess()) << Why(raw);
  EXPECT_EQ(Text(raw.result().Content()), csv);
  // Switched back because the lambda sees this same object; the checksum case below needs framed
  // output.
  out.setOutputRawData(false);

  // The store now sends frames with a wrong checksum. The transport notices only a failed write,
  // so the codes checked below show that SelectObject prefers the parser's explanation.
  store_->AddFault({.op = "select"}, {{.times = -1, .crc = "wrong"}});
  const auto spoiled = select(100);
  EXPECT_FALSE(spoiled.isSuccess());
  EXPECT_EQ(spoiled.error().Code(), "SelectObjectError");
  EXPECT_EQ(spoiled.error().Message(), GetModelErrorMsg(101061));

  store_->ClearFaults();
  // Without a parser fault the store's own error is passed on.
  SelectObjectRequest missing(kBucket, "data/none.csv");
  missing.setInputFormat(in);
  missing.setOutputFormat(out);
  const auto no_object = client_->SelectObject(missing);
  EXPECT_EQ(no_object.error().Code(), "NoSuchKey");
  // The request reports no parser fault after the failed select, which is the condition under
  // which the store's NoSuchKey was passed on.
  EXPECT_EQ(missing.closeSelectStream(), 0);

  CreateSelectObjectMetaRequest meta(kBucket, "data/table.csv");
  meta.setInputFormat(in);
  const auto counted = client_->CreateSelectObjectMeta(meta);
  ASSERT_TRUE(counted.isSuccess()) << Why(counted);
  // The counts match the table built above: 300 rows, 3 columns and the full 4280 bytes scanned.
  EXPECT_EQ(counted.result().RowsCount(), 300u);
  EXPECT_EQ(counted.result().ColumnsCount(), 3u);
  EXPECT_EQ(counted.result().TotalScannedBytes(), csv.size());
  // The bucket comes from the request and not from the answer's frames.
  EXPECT_EQ(counted.result().Bucket(), kBucket);
  store_->AddFault({.op = "select-meta"}, {{.times = -1, .crc = "wrong"}});
  const auto bad_meta = client_->CreateSelectObjectMeta(meta);
  // Here the exchange itself succeeds and it is the result's ParseDone that fails, so the code
  // differs from the SelectObjectError of the same fault above.
  EXPECT_EQ(bad_meta.error().Code(), "ParseIOStreamError");
  EXPECT_EQ(bad_meta.error().Message(), "Parse create select object meta IOStream fail.");

  // The loopback store returns the object's bytes as they are, so this checks the path through
  // ProcessObject and not any image handling.
  const auto processed = client_->ProcessObject(ProcessObjectRequest(kBucket, "data/table.csv", "image/info"));
  ASSERT_TRUE(processed.isSuccess()) << Why(processed);
  EXPECT_EQ(Text(processed.result().Content()), csv);
}

TEST_F(ObjectExtStoreTest, LiveChannelLifecycle) {
  // Three names begin with "cam" and one does not, which the paged listing below depends on.
  for (const char* name : {"cam-a", "cam-b", "cam-c", "other"}) {
    PutLiveChannelRequest put(kBucket, name);
    // The brackets and the ampersand need escaping in the XML sent, and GetLiveChannelInfo later
    // has to return them as plain text.
    put.setDescription(std::string("feed <") + name + "> & more");
    const auto made = client_->PutLiveChannel(put);
    ASSERT_TRUE(made.isSuccess()) << Why(made);
    EXPECT_EQ(made.result().PublishUrl(), "rtmp://" + std::string(kBucket) + "." + store_->domain() + "/live/" + name);
    EXPECT_EQ(made.result().PlayUrl(),
              "http://" + std::string(kBucket) + "." + store_->domain() + "/" + name + "/playlist.m3u8");
  }
  const auto info = client_->GetLiveChannelInfo(GetLiveChannelInfoRequest(kBucket, "cam-a"));
  ASSERT_TRUE(info.isSuccess()) << Why(info);
  EXPECT_EQ(info.result().Description(), "feed <cam-a> & more");
  // The test set only a description, so the status, type, fragment duration and count seen here
  // are defaults.
  EXPECT_EQ(info.result().Status(), LiveChannelStatus::Enabled);
  EXPECT_EQ(info.result().ChannelType(), "HLS");
  EXPECT_EQ(info.result().FragDuration(), 5u);
  EXPECT_EQ(info.result().FragCount(), 3u);

  const auto idle = client_->GetLiveChannelStat(GetLiveChannelStatRequest(kBucket, "cam-a"));
  ASSERT_TRUE(idle.isSuccess()) << Why(idle);
  // The channel is enabled but nothing is being published to it, and the stat reports that as
  // Idle, where the info above says Enabled.
  EXPECT_EQ(idle.result().Status(), LiveChannelStatus::Idle);
  ASSERT_TRUE(client_->PutLiveChannelStatus(PutLiveChannelStatusRequest(kBucket, "cam-a", LiveChannelStatus::Disabled))
                  .isSuccess());
  // Disabling shows in the stat at once and takes the place of Idle.
  EXPECT_EQ(client_->GetLiveChannelStat(GetLiveChannelStatRequest(kBucket, "cam-a")).result().Status(),
            LiveChannelStatus::Disabled);
  const auto history = client_->GetLiveChannelHistory(GetLiveChannelHistoryRequest(kBucket, "cam-a"));
  ASSERT_TRUE(history.isSuccess()) << Why(history);
  ASSERT_EQ(history.result().LiveRecordList().size(), 1u);
  EXPECT_EQ(history.result().LiveRecordList()[0].RemoteAddr(), "127.0.0.1:1935");

  // Two pages of the "cam" channels.
  ListLiveChannelRequest list(kBucket);
  list.setPrefix("cam");
  // With three matching channels and two to a page, the first page holds cam-a and cam-b and is
  // truncated, and the second holds cam-c alone.
  list.setMaxKeys(2);
  const auto page1 = client_->ListLiveChannel(list);
  ASSERT_TRUE(page1.isSuccess()) << Why(page1);
  ASSERT_EQ(page1.result().LiveChannelList().size(), 2u);
  EXPECT_TRUE(page1.result().IsTruncated());
  EXPECT_EQ(page1.result().MaxKeys(), 2u);
  // The listing gives the status as text, unlike the enum of the stat and info results. Entry 0 is
  // cam-a, disabled above.
  EXPECT_EQ(page1.result().LiveChannelList()[0].Status(), "disabled");
  // The same request is used again with only the marker moved; the prefix and page size must stay
  // as they were for the pages to fit together.
  list.setMarker(page1.result().NextMarker());
  const auto page2 = client_->ListLiveChannel(list);
  ASSERT_TRUE(page2.isSuccess()) << Why(page2);
  ASSERT_EQ(page2.result().LiveChannelList().size(), 1u);
  EXPECT_EQ(page2.result().LiveChannelList()[0].Name(), "cam-c");
  EXPECT_FALSE(page2.result().IsTruncated());

  ASSERT_TRUE(client_->PostVodPlaylist(PostVodPlaylistRequest(kBucket, "cam-b", "vod.m3u8", 1000, 1600)).isSuccess());
  // The playlist is stored as an ordinary object, with the channel's name as the first part of its
  // key.
  EXPECT_TRUE(store_->Object(kBucket, "cam-b/vod.m3u8").has_value());
  const auto vod = client_->GetVodPlaylist(GetVodPlaylistRequest(kBucket, "cam-b", 1000, 1600));
  ASSERT_TRUE(vod.isSuccess()) << Why(vod);
  // rfind with start position 0 can match only at the very beginning, so this is a test for a
  // prefix.
  EXPECT_EQ(vod.result().Playlist().rfind("#EXTM3U\n", 0), 0u);

  ASSERT_TRUE(client_->DeleteLiveChannel(DeleteLiveChannelRequest(kBucket, "cam-c")).isSuccess());
  // A second delete of the same channel fails, and the error has a request id because it was the
  // store that answered.
  const auto gone = client_->DeleteLiveChannel(DeleteLiveChannelRequest(kBucket, "cam-c"));
  EXPECT_EQ(gone.error().Code(), "NoSuchLiveChannel");
  EXPECT_FALSE(gone.error().RequestId().empty());
  ExpectSigned("live-channel", "live");
  ExpectSigned("vod-playlist", "vod");
}

TEST_F(ObjectExtStoreTest, ReadersThatFailReportTheirOwnCodes) {
  const struct {
    const char* op;
    // The outcomes have different types, so each call reduces its own to a pair of code and
    // message that one loop can compare.
    std::function<std::pair<std::string, std::string>()> call;
    const char* code;
    const char* message;
  } cases[] = {
      {"live-channel",
       [&] {
         // The channel needs no setting up, because the fault supplies the answer whatever the
         // store holds.
         const auto o = client_->PutLiveChannel(PutLiveChannelRequest(kBucket, "broken"));
         return std::make_pair(o.error().Code(), o.error().Message());
       },
       "PutLiveChannelError", "Parse Error"},
      {"live-channel",
       [&] {
         const auto o = client_->GetLiveChannelStat(GetLiveChannelStatRequest(kBucket, "broken"));
         return std::make_pair(o.error().Code(), o.error().Message());
       },
       "GetLiveChannelStatError", "Parse Error"},
      {"list-live-channels",
       [&] {
         const auto o = client_->ListLiveChannel(ListLiveChannelRequest(kBucket));
         return std::make_pair(o.error().Code(), o.error().Message());
       },
       "ListLiveChannelError", "Parse Error"},
      {"object-tagging",
       [&] {
         const auto o = client_->GetObjectTagging(GetObjectTaggingRequest(kBucket, "any"));
         return std::make_pair(o.error().Code(), o.error().Message());
       },
       "ParseXMLError", "Parsing ObjectTagging result fail."},
  };
  for (const auto& c : cases) {
    // Clears the fault of the case before, so each call meets exactly one; two of the cases even
    // name the same store operation.
    store_->ClearFaults();
    // Status 200 makes the exchange succeed while the body cannot be read as XML, which leads each
    // reader past its first check and into its ParseDone branch. An error status would give the
    // exchange's own error instead.
    store_->AddFault({.op = c.op}, {{.times = -1, .status = 200, .body = "<<not xml"}});
    const auto [code, message] = c.call();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
  store_->ClearFaults();
}

}  // namespace
}  // namespace NimbusCloud::YORB
