// The multipart operations and the asynchronous forms against the loopback
// object store, which checks each request's signature and keeps the parts,
// their order and their CRC-64.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "object_storage/sdk.h"
#include "object_storage/utils.h"
#include "object_storage/yorb_client.h"
#include "object_storage/store_test_support.h"
#include "testing/object_store/object_store_fixture.h"

namespace NimbusCloud::YORB {
namespace {

using vela::testing::ObjectStoreRequest;
using vela::testing::ObjectStoreServer;

constexpr char kStoreBucket[] = "vela-test";

std::string Random(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class MultipartStoreTest : public StoreSuiteTest {
 protected:
  void SetUp() override {
    StoreSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = HttpsClient(3, 5);
  }

  std::string Initiate(const std::string& key, const ObjectMetaData& meta = {}) {
    const auto outcome = client_->InitiateMultipartUpload(InitiateMultipartUploadRequest(kStoreBucket, key, meta));
    EXPECT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
    EXPECT_EQ(outcome.result().Key(), key);
    EXPECT_FALSE(outcome.result().UploadId().empty());
    return outcome.result().UploadId();
  }
  PutObjectOutcome Part(const std::string& key, const std::string& id, int number, const std::string& data) {
    return client_->UploadPart(UploadPartRequest(kStoreBucket, key, number, id, StreamOf(data)));
  }
  std::vector<ObjectStoreRequest> Ops(const std::string& op) {
    std::vector<ObjectStoreRequest> out;
    for (auto& r : store_->Requests())
      if (r.op == op) out.push_back(r);
    return out;
  }

  std::unique_ptr<YorbClient> client_;
};

TEST_F(MultipartStoreTest, UploadListPagedAndCompleteGiveTheStoresObject) {
  const std::string key = "mp/zwölf teile/a&b.bin";
  ObjectMetaData meta;
  meta.setContentType("application/x-vela");
  meta.addUserHeader("origin", "multipart");
  const std::string id = Initiate(key, meta);

  std::string whole;
  std::vector<std::string> parts;
  for (int i = 1; i <= 5; ++i) {
    parts.push_back(Random(100000 + static_cast<size_t>(i) * 777, static_cast<uint64_t>(i)));
    whole += parts.back();
    const auto put = Part(key, id, i, parts.back());
    ASSERT_TRUE(put.isSuccess()) << put.error().Code() << " " << put.error().Message();
    EXPECT_EQ(put.result().CRC64(), LzmaCrc(parts.back()));
    const auto uploads = store_->Uploads(kStoreBucket);
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].parts.size(), static_cast<size_t>(i));
    EXPECT_EQ(put.result().ETag(), uploads[0].parts.back().etag);
  }

  // Two parts a page, each page from the previous one's next marker.
  ListPartsRequest list(kStoreBucket, key, id);
  list.setMaxParts(2);
  PartList listed;
  int pages = 0;
  for (;;) {
    const auto page = client_->ListParts(list);
    ASSERT_TRUE(page.isSuccess()) << page.error().Code() << " " << page.error().Message();
    EXPECT_EQ(page.result().UploadId(), id);
    EXPECT_EQ(page.result().Key(), key);
    EXPECT_LE(page.result().PartList().size(), 2u);
    listed.insert(listed.end(), page.result().PartList().begin(), page.result().PartList().end());
    ++pages;
    if (!page.result().IsTruncated()) break;
    list.setPartNumberMarker(page.result().NextPartNumberMarker());
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(listed.size(), parts.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].PartNumber(), static_cast<int32_t>(i + 1));
    EXPECT_EQ(listed[i].Size(), static_cast<int64_t>(parts[i].size()));
    EXPECT_EQ(listed[i].CRC64(), LzmaCrc(parts[i]));
  }
  const auto list_requests = Ops("list-parts");
  ASSERT_EQ(list_requests.size(), 3u);
  EXPECT_EQ(list_requests[0].Query().count("part-number-marker"), 0u);
  EXPECT_EQ(list_requests[1].Query().at("part-number-marker"), "2");
  EXPECT_EQ(list_requests[2].Query().at("part-number-marker"), "4");
  EXPECT_EQ(list_requests[2].Query().at("max-parts"), "2");

  const auto done = client_->CompleteMultipartUpload(CompleteMultipartUploadRequest(kStoreBucket, key, listed, id));
  ASSERT_TRUE(done.isSuccess()) << done.error().Code() << " " << done.error().Message();
  const auto stored = store_->Object(kStoreBucket, key, true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->data == whole);
  EXPECT_EQ(stored->crc64, LzmaCrc(whole));
  EXPECT_EQ(done.result().CRC64(), LzmaCrc(whole));
  EXPECT_EQ(CombinedPartCrc64(listed), LzmaCrc(whole)) << "the listed parts combine to the object's CRC-64";
  EXPECT_EQ(TrimQuotes(done.result().ETag().c_str()), stored->etag);
  EXPECT_EQ(done.result().Key(), key);
  EXPECT_EQ(stored->Header("Content-Type"), "application/x-vela");
  EXPECT_EQ(stored->Header("x-yorb-meta-origin"), "multipart");
  EXPECT_TRUE(store_->Uploads(kStoreBucket).empty());
  for (const ObjectStoreRequest& r : store_->Requests()) EXPECT_EQ(r.verdict, "ok") << r.op << " " << r.message;
}

TEST_F(MultipartStoreTest, InitiateSignsSequentialAndReadsTheUrlForm) {
  InitiateMultipartUploadRequest request(kStoreBucket, "mp/a b+c%/d.txt");
  request.setSequential(true);
  request.setEncodingType("url");
  const auto outcome = client_->InitiateMultipartUpload(request);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  EXPECT_EQ(outcome.result().EncodingType(), "url");
  EXPECT_EQ(outcome.result().Key(), "mp/a b+c%/d.txt") << "decoded from the url form";
  EXPECT_EQ(outcome.result().Bucket(), kStoreBucket);
  const auto initiates = Ops("initiate");
  ASSERT_EQ(initiates.size(), 1u);
  EXPECT_EQ(initiates[0].verdict, "ok") << initiates[0].message;
  EXPECT_EQ(initiates[0].Query(), (std::map<std::string, std::string>{
                                      {"encoding-type", "url"}, {"sequential", ""}, {"uploads", ""}}));
  EXPECT_EQ(initiates[0].upload_id, outcome.result().UploadId());
  EXPECT_EQ(initiates[0].Header("Content-Type"), "text/plain");
  ASSERT_TRUE(client_->AbortMultipartUpload(
                         AbortMultipartUploadRequest(kStoreBucket, "mp/a b+c%/d.txt", outcome.result().UploadId()))
                  .isSuccess());
}

TEST_F(MultipartStoreTest, CompletionTheStoreRefuses) {
  const std::string key = "mp/refused";
  const std::string id = Initiate(key);
  const auto one = Part(key, id, 1, Random(2000, 11));
  const auto two = Part(key, id, 2, Random(2000, 12));
  ASSERT_TRUE(one.isSuccess() && two.isSuccess());
  struct Case {
    const char* name;
    PartList parts;
    std::string code;
  };
  const Case cases[] = {
      {"out of order", {ListedPart(2, two.result().ETag()), ListedPart(1, one.result().ETag())}, "InvalidPartOrder"},
      {"wrong ETag", {ListedPart(1, "\"0000\"")}, "InvalidPart"},
      {"ETag with markup, escaped", {ListedPart(1, "<x>&amp;")}, "InvalidPart"},
      {"part never sent", {ListedPart(1, one.result().ETag()), ListedPart(3, two.result().ETag())}, "InvalidPart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = client_->CompleteMultipartUpload(CompleteMultipartUploadRequest(kStoreBucket, key, c.parts, id));
    EXPECT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.error().Code(), c.code) << outcome.error().Message();
  }
  EXPECT_FALSE(store_->Object(kStoreBucket, key).has_value());
  // A callback's answer comes back unread.
  CompleteMultipartUploadRequest with_callback(
      kStoreBucket, key, {ListedPart(1, one.result().ETag()), ListedPart(2, two.result().ETag())}, id);
  with_callback.setCallback(Base64Encode(std::string("{\"callbackUrl\":\"127.0.0.1/cb\",\"callbackBody\":\"x\"}")));
  const auto done = client_->CompleteMultipartUpload(with_callback);
  ASSERT_TRUE(done.isSuccess()) << done.error().Code() << " " << done.error().Message();
  ASSERT_NE(done.result().Content(), nullptr);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*done.result().Content()), {}), "{\"Status\":\"OK\"}");
  EXPECT_FALSE(done.result().ETag().empty());
  EXPECT_EQ(store_->Object(kStoreBucket, key)->size, 4000);
}

TEST_F(MultipartStoreTest, AbortAndListUploadsByPrefixDelimiterAndPages) {
  const std::string a1 = Initiate("lu/a/1");
  const std::string a2 = Initiate("lu/a/2");
  const std::string b1 = Initiate("lu/b 1");
  ASSERT_TRUE(Part("lu/a/1", a1, 1, "x").isSuccess());

  ListMultipartUploadsRequest by_prefix(kStoreBucket);
  by_prefix.setPrefix("lu/a/");
  const auto prefixed = client_->ListMultipartUploads(by_prefix);
  ASSERT_TRUE(prefixed.isSuccess()) << prefixed.error().Code() << " " << prefixed.error().Message();
  ASSERT_EQ(prefixed.result().MultipartUploadList().size(), 2u);
  EXPECT_EQ(prefixed.result().MultipartUploadList()[0].Key(), "lu/a/1");
  EXPECT_EQ(prefixed.result().MultipartUploadList()[0].UploadId(), a1);
  EXPECT_FALSE(prefixed.result().MultipartUploadList()[0].Initiated().empty());

  ListMultipartUploadsRequest folders(kStoreBucket);
  folders.setPrefix("lu/");
  folders.setDelimiter("/");
  folders.setEncodingType("url");
  const auto grouped = client_->ListMultipartUploads(folders);
  ASSERT_TRUE(grouped.isSuccess());
  EXPECT_EQ(grouped.result().CommonPrefixes(), (std::vector<std::string>{"lu/a/"}));
  ASSERT_EQ(grouped.result().MultipartUploadList().size(), 1u);
  EXPECT_EQ(grouped.result().MultipartUploadList()[0].Key(), "lu/b 1") << "decoded from the url form";

  // One a page, each page after the previous one's markers.
  ListMultipartUploadsRequest paged(kStoreBucket);
  paged.setPrefix("lu/");
  paged.setMaxUploads(1);
  std::vector<std::string> ids;
  for (int page = 0; page < 5; ++page) {
    const auto outcome = client_->ListMultipartUploads(paged);
    ASSERT_TRUE(outcome.isSuccess());
    for (const auto& u : outcome.result().MultipartUploadList()) ids.push_back(u.UploadId());
    if (!outcome.result().IsTruncated()) break;
    paged.setKeyMarker(outcome.result().NextKeyMarker());
    paged.setUploadIdMarker(outcome.result().NextUploadIdMarker());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{a1, a2, b1}));

  ASSERT_TRUE(client_->AbortMultipartUpload(AbortMultipartUploadRequest(kStoreBucket, "lu/a/1", a1)).isSuccess());
  for (const auto& u : store_->Uploads(kStoreBucket)) EXPECT_NE(u.upload_id, a1);
  const auto gone = client_->ListParts(ListPartsRequest(kStoreBucket, "lu/a/1", a1));
  EXPECT_EQ(gone.error().Code(), "NoSuchUpload");
  const auto again = client_->AbortMultipartUpload(AbortMultipartUploadRequest(kStoreBucket, "lu/a/1", a1));
  EXPECT_EQ(again.error().Code(), "NoSuchUpload");
  EXPECT_EQ(Ops("abort").size(), 2u) << "a 404 is not retried";
  client_->AbortMultipartUpload(AbortMultipartUploadRequest(kStoreBucket, "lu/a/2", a2));
  client_->AbortMultipartUpload(AbortMultipartUploadRequest(kStoreBucket, "lu/b 1", b1));
  EXPECT_TRUE(store_->Uploads(kStoreBucket).empty());
}

TEST_F(MultipartStoreTest, PartCopyByRangeAndSourceConditions) {
  const std::string source = Random(300000, 21);
  ASSERT_TRUE(store_->PutObject(kStoreBucket, "pc/src file", source));
  const auto src = store_->Object(kStoreBucket, "pc/src file");
  ASSERT_TRUE(src.has_value());
  const std::string key = "pc/target";
  const std::string id = Initiate(key);

  UploadPartCopyRequest first(kStoreBucket, key, kStoreBucket, "pc/src file", id, 1);
  first.setCopySourceRange(0, 99999);
  first.setSourceIfMatchETag(src->etag);
  const auto one = client_->UploadPartCopy(first);
  ASSERT_TRUE(one.isSuccess()) << one.error().Code() << " " << one.error().Message();
  UploadPartCopyRequest rest(kStoreBucket, key, kStoreBucket, "pc/src file", id, 2, "", src->etag, "", "");
  rest.setCopySourceRange(100000, source.size() - 1);
  rest.setSourceIfUnModifiedSince(FormatRfc1123Time(std::time(nullptr) + 3600));
  const auto two = client_->UploadPartCopy(rest);
  EXPECT_EQ(two.error().Code(), "PreconditionFailed") << "the source still has that ETag";
  UploadPartCopyRequest rest_ok(kStoreBucket, key, kStoreBucket, "pc/src file", id, 2);
  rest_ok.setCopySourceRange(100000, source.size() - 1);
  rest_ok.setSourceIfUnModifiedSince(FormatRfc1123Time(std::time(nullptr) + 3600));
  const auto two_ok = client_->UploadPartCopy(rest_ok);
  ASSERT_TRUE(two_ok.isSuccess()) << two_ok.error().Code() << " " << two_ok.error().Message();
  UploadPartCopyRequest single(kStoreBucket, key, kStoreBucket, "pc/src file", id, 3);
  single.setCopySourceRange(0, 0);
  ASSERT_TRUE(client_->UploadPartCopy(single).isSuccess());

  const auto uploads = store_->Uploads(kStoreBucket);
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 3u);
  EXPECT_EQ(uploads[0].parts[0].size, 100000);
  EXPECT_EQ(uploads[0].parts[0].crc64, LzmaCrc(source.substr(0, 100000)));
  EXPECT_EQ(one.result().ETag(), uploads[0].parts[0].etag);
  EXPECT_FALSE(one.result().LastModified().empty());
  EXPECT_EQ(uploads[0].parts[2].size, 1) << "an end of 0 is a one-byte range";
  const auto copies = Ops("part-copy");
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(copies[0].Header("x-yorb-copy-source"), "/vela-test/pc%2Fsrc%20file");
  EXPECT_EQ(copies[3].Header("x-yorb-copy-source-range"), "bytes=0-0");

  // The source replaced: a part that names its old ETag fails.
  ASSERT_TRUE(store_->ReplaceObject(kStoreBucket, "pc/src file", Random(300000, 22)));
  UploadPartCopyRequest stale(kStoreBucket, key, kStoreBucket, "pc/src file", id, 4);
  stale.setSourceIfMatchETag(src->etag);
  EXPECT_EQ(client_->UploadPartCopy(stale).error().Code(), "PreconditionFailed");
  UploadPartCopyRequest old_enough(kStoreBucket, key, kStoreBucket, "pc/src file", id, 4);
  old_enough.setSourceIfModifiedSince(FormatRfc1123Time(std::time(nullptr) + 3600));
  EXPECT_FALSE(client_->UploadPartCopy(old_enough).isSuccess());

  const auto done = client_->CompleteMultipartUpload(CompleteMultipartUploadRequest(
      kStoreBucket, key, {ListedPart(1, one.result().ETag()), ListedPart(2, two_ok.result().ETag())}, id));
  ASSERT_TRUE(done.isSuccess()) << done.error().Code() << " " << done.error().Message();
  const auto target = store_->Object(kStoreBucket, key, true);
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(target->data == source);
}

TEST_F(MultipartStoreTest, PartLengthBoundsTheBytesSentFromTheReadPosition) {
  const std::string key = "pl/object";
  const std::string id = Initiate(key);
  const std::string data = Random(200000, 51);
  IOStreamPtr stream = StreamOf(data);
  stream->seekg(1000);
  UploadPartRequest request(kStoreBucket, key, 1, id, stream);
  request.setContentLength(50000);
  const auto put = client_->UploadPart(request);
  ASSERT_TRUE(put.isSuccess()) << put.error().Code() << " " << put.error().Message();
  const std::string sent = data.substr(1000, 50000);
  EXPECT_EQ(put.result().CRC64(), LzmaCrc(sent));
  const auto uploads = store_->Uploads(kStoreBucket);
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].size, 50000);
  EXPECT_EQ(uploads[0].parts[0].crc64, LzmaCrc(sent));
  ASSERT_TRUE(client_->AbortMultipartUpload(AbortMultipartUploadRequest(kStoreBucket, key, id)).isSuccess());
}

TEST_F(MultipartStoreTest, PartFaults) {
  const std::string key = "pf/object";
  const std::string id = Initiate(key);
  const std::string data = Random(1 << 20, 31);

  // A dropped part is sent again by the core and stored whole.
  store_->AddFault({.op = "upload-part", .part = 1}, {{.times = 1, .drop_request_after = 300000}});
  const auto dropped = Part(key, id, 1, data);
  ASSERT_TRUE(dropped.isSuccess()) << dropped.error().Code() << " " << dropped.error().Message();
  auto sends = Ops("upload-part");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].body_bytes, 300000);
  EXPECT_EQ(sends[1].body_bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(store_->Uploads(kStoreBucket)[0].parts[0].crc64, LzmaCrc(data));

  // Four failures spend the retries.
  store_->ClearRequests();
  store_->AddFault({.op = "upload-part", .part = 2}, {{.times = 4, .status = 503}});
  const auto failing = Part(key, id, 2, "two");
  EXPECT_EQ(failing.error().Code(), "ServiceUnavailable");
  EXPECT_EQ(Ops("upload-part").size(), 4u);

  // A CRC-64 that does not match the bytes sent.
  store_->AddFault({.op = "upload-part", .part = 3}, {{.times = 1, .crc = "wrong"}});
  EXPECT_EQ(Part(key, id, 3, "three").error().Code(), "ClientError:100001");

  // The store forgets the upload: its parts are refused at once.
  ASSERT_EQ(store_->ForgetUpload(id), 1);
  store_->ClearRequests();
  EXPECT_EQ(Part(key, id, 4, "four").error().Code(), "NoSuchUpload");
  EXPECT_EQ(client_->ListParts(ListPartsRequest(kStoreBucket, key, id)).error().Code(), "NoSuchUpload");
  EXPECT_EQ(Ops("upload-part").size(), 1u);
}

TEST_F(MultipartStoreTest, CompletedThenDroppedAnswer) {
  const std::string key = "cd/object";
  const std::string id = Initiate(key);
  const std::string data = Random(50000, 41);
  const auto part = Part(key, id, 1, data);
  ASSERT_TRUE(part.isSuccess());
  store_->AddFault({.op = "complete"}, {{.times = 1, .drop_answer = true}});
  const auto done =
      client_->CompleteMultipartUpload(CompleteMultipartUploadRequest(kStoreBucket, key, {ListedPart(1, part.result().ETag())}, id));
  // The core sends the completion again; the store has already used the
  // upload id, so the retry is refused, while the object is whole: telling
  // the two apart is the caller's (a HEAD of the target against the parts'
  // combined CRC-64).
  const auto completes = Ops("complete");
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_EQ(completes[0].fault, "drop_answer");
  EXPECT_EQ(done.error().Code(), "NoSuchUpload");
  const auto head = client_->HeadObject(kStoreBucket, key);
  ASSERT_TRUE(head.isSuccess());
  EXPECT_EQ(head.result().CRC64(), CombinedPartCrc64({ListedPart(1, 50000, LzmaCrc(data), "")}));
}

TEST_F(MultipartStoreTest, AsynchronousPartsAndPutsRunConcurrentlyThroughTheStore) {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, std::string> etags;
  std::map<std::string, int> puts;
  int failures = 0;
  const auto wait_for = [&](auto done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), done);
  };

  // Eight parts at once, each handler told its part by its context.
  const std::string key = "as/parts";
  const std::string id = Initiate(key);
  std::vector<std::string> parts;
  for (int i = 1; i <= 8; ++i) {
    parts.push_back(Random(150000 + static_cast<size_t>(i), static_cast<uint64_t>(60 + i)));
    client_->UploadPartAsync(
        UploadPartRequest(kStoreBucket, key, i, id, StreamOf(parts.back())),
        [&](const YorbClient*, const UploadPartRequest& r, const PutObjectOutcome& outcome,
            const AsyncContextPtr& context) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!outcome.isSuccess() || context->Uuid() != std::to_string(r.PartNumber()))
            ++failures;
          else
            etags[r.PartNumber()] = outcome.result().ETag();
          changed.notify_all();
        },
        std::make_shared<AsyncCallerContext>(std::to_string(i)));
  }
  ASSERT_TRUE(wait_for([&] { return etags.size() + static_cast<size_t>(failures) == 8; }));
  ASSERT_EQ(failures, 0);
  PartList listed;
  std::string whole;
  for (int i = 1; i <= 8; ++i) {
    listed.emplace_back(i, etags.at(i));
    whole += parts[static_cast<size_t>(i - 1)];
  }
  ASSERT_TRUE(client_->CompleteMultipartUpload(CompleteMultipartUploadRequest(kStoreBucket, key, listed, id))
                  .isSuccess());
  EXPECT_TRUE(store_->Object(kStoreBucket, key, true)->data == whole);

  // A hundred puts, each request gone as soon as its call returns.
  for (int i = 0; i < 100; ++i) {
    auto request = std::make_unique<PutObjectRequest>(kStoreBucket, "as/put/" + std::to_string(i),
                                                      StreamOf("object " + std::to_string(i)));
    client_->PutObjectAsync(*request, [&](const YorbClient*, const PutObjectRequest& r,
                                          const PutObjectOutcome& outcome, const AsyncContextPtr&) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!outcome.isSuccess()) ++failures;
      ++puts[r.Key()];
      changed.notify_all();
    });
  }
  ASSERT_TRUE(wait_for([&] {
    int calls = 0;
    for (const auto& [k, n] : puts) calls += n;
    return calls >= 100;
  }));
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(puts.size(), 100u);
  for (const auto& [k, n] : puts) EXPECT_EQ(n, 1) << k;
  for (int i = 0; i < 100; i += 33) {
    const auto stored = store_->Object(kStoreBucket, "as/put/" + std::to_string(i), true);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, "object " + std::to_string(i));
  }

  // The futures against the same store.
  auto got = client_->GetObjectCallable(GetObjectRequest(kStoreBucket, "as/put/7")).get();
  ASSERT_TRUE(got.isSuccess()) << got.error().Code();
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*got.result().Content()), {}), "object 7");
}

}  // namespace
}  // namespace NimbusCloud::YORB
