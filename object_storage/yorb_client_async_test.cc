// The asynchronous and future-returning forms: one handler call per task,
// the task's own request copy, outcomes equal to the synchronous ones, tasks
// the executor drops, and facades destroyed while their tasks run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "object_storage/crc64.h"
#include "object_storage/log_utils.h"
#include "object_storage/yorb_client.h"

namespace NimbusCloud::YORB {
namespace {

using namespace std::chrono_literals;

// Answers every request at once, or holds each until the gate opens. The
// answer echoes the key and the body so that each task's request can be told.
class EchoTransport : public HttpClient {
 public:
  // Runs on the thread of the task that sends the request. While the gate is closed the wait gives
  // up the mutex, so further requests can arrive and be held beside this one.
  std::shared_ptr<HttpResponse> makeRequest(const std::shared_ptr<HttpRequest>& request) override {
    std::string body;
    // Reading uses up the request's stream, so a test that sends the same body twice has to rewind
    // it in between.
    if (IOStreamPtr in = request->Body()) body.assign(std::istreambuf_iterator<char>(*in), {});
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Counted before the wait, so that WaitArrived also sees requests still held at the gate.
      // Paths and bodies are recorded only once the request has passed it.
      ++arrived_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      paths_.push_back(request->url().path());
      bodies_.push_back(body);
    }
    auto response = std::make_shared<HttpResponse>(request);
    response->setStatusCode(200);
    response->addHeader("x-yorb-request-id", "rid");
    // The ETag is the encoded path in quotes: key async/42 gives "/async%2F42", which the tests
    // expect back without the quotes.
    response->addHeader("ETag", "\"" + request->url().path() + "\"");
    const uint64_t crc = CRC64::CalcCRC(0, body.data(), body.size());
    // The request's own checksum and the response header get the same value, so comparing the two
    // finds no mismatch.
    if (request->checkCrc64()) request->setCrc64Result(crc);
    response->addHeader("x-yorb-hash-crc64ecma", std::to_string(crc));
    IOStreamPtr out = request->ResponseStreamFactory()();
    // A Get of the bare path is a listing. Its Prefix element carries the raw query string, which
    // lets a test see what was sent: prefix dir/ comes back as prefix=dir%2F.
    if (request->method() == HttpMethod::Get && request->url().path() == "/") {
      *out << "<ListBucketResult><Name>vela-test</Name><Prefix>" << request->url().query()
           << "</Prefix><Contents><Key>a</Key></Contents><Contents><Key>b</Key></Contents></ListBucketResult>";
      // The header was computed from the request body and says nothing about this answer, so it
      // must not stay.
      response->removeHeader("x-yorb-hash-crc64ecma");
    } else if (request->method() == HttpMethod::Get) {
      const std::string text = "content of " + request->url().path();
      *out << text;
      // Replaces the checksum of the request body, set above, with that of the content actually
      // returned.
      if (request->checkCrc64()) request->setCrc64Result(CRC64::CalcCRC(0, text.data(), text.size()));
      response->removeHeader("x-yorb-hash-crc64ecma");
    } else if (request->hasHeader("x-yorb-copy-source")) {
      *out << "<CopyPartResult><ETag>\"copied\"</ETag></CopyPartResult>";
    }
    response->setBody(out);
    return response;
  }
  // Holds the requests that have not yet passed the gate; call it before the first request that is
  // to be held.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The count runs over the transport's whole life and is not reset, so n includes earlier
  // requests. Returns false if fewer have arrived after ten seconds.
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int arrived_ = 0;
  std::vector<std::string> paths_;
  std::vector<std::string> bodies_;
};

// A caller's executor: keeps the tasks until told to run or drop them.
class HeldExecutor : public Executor {
 public:
  // Tasks still held at the end are destroyed rather than leaked, which also lets go of the client
  // shares inside them.
  ~HeldExecutor() override { Drop(); }
  // Takes ownership of the raw pointer; RunAll or Drop deletes it later.
  void execute(Runnable* task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(task);
  }
  size_t Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  void RunAll() {
    // The tasks are taken out first, so the mutex is free while they run and a task may call
    // execute itself. Anything added meanwhile waits for the next RunAll or Drop.
    for (Runnable* task : Take()) {
      task->Run();
      delete task;
    }
  }
  // As an executor that has shut down: destroyed unrun.
  void Drop() {
    // Deleting the Runnable destroys the lambda in it and with that the last share of the task, so
    // the handler is called from here, on the thread that called Drop.
    for (Runnable* task : Take()) delete task;
  }

 private:
  std::deque<Runnable*> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves an empty queue behind, so no task is handed out twice and a second Drop, such as the
    // destructor's, finds nothing.
    return std::exchange(tasks_, {});
  }
  std::mutex mutex_;
  std::deque<Runnable*> tasks_;
};

IOStreamPtr AsyncBytes(const std::string& text) {
  return std::make_shared<std::stringstream>(text, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
}

// Counts handler calls and waits for a number of them.
class Calls {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(what);
    changed_.notify_all();
  }
  // Waits for at least n calls, counting those made before the wait began, and returns false on
  // timeout. It cannot show that no further call follows.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }
  // Returns a copy, since handlers on other threads may still be adding.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class YorbClientAsyncTest : public ::testing::Test {
 protected:
  // The fixture, config_ and every client built from it now share the transport. Release relies on
  // counting these shares.
  YorbClientAsyncTest() { config_.httpClient = transport_; }
  // A test that wants its own executor must set it in config_ before calling this.
  std::unique_ptr<YorbClient> MakeClient() {
    return std::make_unique<YorbClient>("store.vela.test", "id", "secret", config_);
  }
  // Destroying the facade does not wait for its tasks, which hold the client
  // behind it; the transport goes with the last of them. The test's locals
  // that handlers use must outlive that.
  bool Release(std::unique_ptr<YorbClient>& client) {
    // The facade and the configuration give up their shares first; the configuration also drops
    // its executor. What remains beyond the fixture's share belongs to the client that the tasks
    // keep alive.
    client.reset();
    config_ = ClientConfiguration();
    // Polls for up to 1000 times 10 ms, about ten seconds. A count of one means that only the
    // fixture still holds the transport.
    for (int i = 0; i < 1000 && transport_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    return transport_.use_count() == 1;
  }
  std::shared_ptr<EchoTransport> transport_ = std::make_shared<EchoTransport>();
  ClientConfiguration config_;
};

TEST_F(YorbClientAsyncTest, HundredPutsEachCallTheirHandlerOnceWithTheirOwnRequest) {
  Calls calls;
  std::mutex mutex;
  std::map<std::string, int> per_key;
  // Addresses of the callers' requests. A handler that is given one of them received the caller's
  // object instead of the task's copy.
  std::set<const PutObjectRequest*> callers;
  std::atomic<int> wrong{0};
  const auto main_thread = std::this_thread::get_id();
  auto client = MakeClient();
  for (int i = 0; i < 100; ++i) {
    const std::string key = "async/" + std::to_string(i);
    auto context = std::make_shared<AsyncCallerContext>(key);
    {
      // Destroyed right after the call: the task holds its own copy.
      auto request = std::make_unique<PutObjectRequest>("vela-test", key, AsyncBytes("body " + key));
      request->MetaData().addUserHeader("n", std::to_string(i));
      {
        std::lock_guard<std::mutex> lock(mutex);
        callers.insert(request.get());
      }
      // The key is captured by value because it ends with each loop pass. The locals captured by
      // reference are declared before the client and outlive its tasks.
      client->PutObjectAsync(
          *request,
          [&, key](const YorbClient* facade, const PutObjectRequest& r, const PutObjectOutcome& outcome,
                   const AsyncContextPtr& ctx) {
            {
              std::lock_guard<std::mutex> lock(mutex);
              ++per_key[r.Key()];
              if (callers.count(&r)) ++wrong;
            }
            // substr(6) cuts off "async/": for key async/42 the header n must be 42 and the ETag
            // /async%2F42. The last condition shows that the handler did not run on the calling
            // thread.
            if (facade != client.get() || r.Key() != key || !ctx || ctx->Uuid() != key ||
                r.MetaData().UserMetaData().at("n") != key.substr(6) || !outcome.isSuccess() ||
                outcome.result().ETag() != "/async%2F" + key.substr(6) ||
                std::this_thread::get_id() == main_thread)
              ++wrong;
            calls.Add(r.Key());
          },
          context);
    }
  }
  ASSERT_TRUE(calls.WaitFor(100));
  // WaitFor returns as soon as the hundredth call is in; the pause gives a surplus call time to
  // show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.Seen().size(), 100u) << "exactly one call each";
  EXPECT_EQ(wrong.load(), 0);
  // Once every task has let go of the client no handler can touch per_key, so it is read below
  // without the mutex.
  ASSERT_TRUE(Release(client));
  ASSERT_EQ(per_key.size(), 100u);
  for (const auto& [key, n] : per_key) EXPECT_EQ(n, 1) << key;
  // A set folds duplicates, so 100 entries mean that each put sent a different body.
  std::set<std::string> bodies;
  for (const auto& b : transport_->Bodies()) bodies.insert(b);
  EXPECT_EQ(bodies.size(), 100u);
  EXPECT_TRUE(bodies.count("body async/42"));
}

TEST_F(YorbClientAsyncTest, FuturesEqualTheSynchronousOutcomes) {
  auto client = MakeClient();
  const GetObjectRequest get("vela-test", "g/1");
  const auto get_sync = client->GetObject(get);
  auto get_async = client->GetObjectCallable(get).get();
  ASSERT_TRUE(get_sync.isSuccess());
  ASSERT_TRUE(get_async.isSuccess());
  // Each outcome has its own content stream, so reading one to its end leaves the other untouched.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*get_async.result().Content()), {}),
            std::string(std::istreambuf_iterator<char>(*get_sync.result().Content()), {}));
  EXPECT_EQ(get_async.result().Key(), get_sync.result().Key());

  ListObjectsRequest list("vela-test");
  list.setPrefix("dir/");
  const auto list_sync = client->ListObjects(list);
  const auto list_async = client->ListObjectsCallable(list).get();
  ASSERT_TRUE(list_sync.isSuccess()) << list_sync.error().Code();
  ASSERT_TRUE(list_async.isSuccess());
  // This is the query string echoed by the transport, so it proves that the prefix reached the
  // request in encoded form.
  EXPECT_EQ(list_async.result().Prefix(), "prefix=dir%2F");
  EXPECT_EQ(list_async.result().Prefix(), list_sync.result().Prefix());
  ASSERT_EQ(list_async.result().ObjectSummarys().size(), 2u);
  EXPECT_EQ(list_async.result().ObjectSummarys()[1].Key(), "b");
  Calls listed;
  client->ListObjectsAsync(list, [&](const YorbClient*, const ListObjectsRequest& r, const ListObjectOutcome& outcome,
                                     const AsyncContextPtr&) {
    listed.Add(r.Prefix() + " " + std::to_string(outcome.result().ObjectSummarys().size()));
  });
  ASSERT_TRUE(listed.WaitFor(1));
  // The request's prefix, then the two objects a and b of the canned listing.
  EXPECT_EQ(listed.Seen()[0], "dir/ 2");

  const PutObjectRequest put("vela-test", "p/1", AsyncBytes("put body"));
  const auto put_sync = client->PutObject(put);
  // The first put has read the stream to its end. The state is cleared before seeking because
  // seekg has no effect on a stream that has failed; without the rewind the second put would send
  // no bytes.
  put.Body()->clear();
  put.Body()->seekg(0);
  const auto put_async = client->PutObjectCallable(put).get();
  ASSERT_TRUE(put_async.isSuccess());
  EXPECT_EQ(put_async.result().ETag(), put_sync.result().ETag());
  EXPECT_EQ(put_async.result().CRC64(), put_sync.result().CRC64());
  // Checked against the eight bytes of the text itself, since two equally empty bodies would also
  // agree with each other.
  EXPECT_EQ(put_async.result().CRC64(), CRC64::CalcCRC(0, "put body", 8));

  UploadPartRequest part("vela-test", "u/1", 3, "up", AsyncBytes("part"));
  const auto part_sync = client->UploadPart(part);
  part.Content()->clear();
  part.Content()->seekg(0);
  const auto part_async = client->UploadPartCallable(part).get();
  ASSERT_TRUE(part_async.isSuccess());
  EXPECT_EQ(part_async.result().ETag(), part_sync.result().ETag());
  EXPECT_EQ(part_async.result().CRC64(), part_sync.result().CRC64());

  const UploadPartCopyRequest copy("vela-test", "c/1", "vela-test", "src", "up", 1);
  const auto copy_sync = client->UploadPartCopy(copy);
  const auto copy_async = client->UploadPartCopyCallable(copy).get();
  ASSERT_TRUE(copy_async.isSuccess());
  // The response header holds the path as its ETag, so the value "copied" can only come from the
  // XML body.
  EXPECT_EQ(copy_async.result().ETag(), "copied");
  EXPECT_EQ(copy_async.result().ETag(), copy_sync.result().ETag());

  // Failures arrive inside the outcome as well.
  const GetObjectRequest bad("Bad_Bucket", "k");
  // The bucket name is rejected with ValidateError. get() returns that as a failed outcome and
  // does not throw.
  const auto bad_sync = client->GetObject(bad);
  const auto bad_async = client->GetObjectCallable(bad).get();
  EXPECT_FALSE(bad_async.isSuccess());
  EXPECT_EQ(bad_async.error().Code(), "ValidateError");
  EXPECT_EQ(bad_async.error().Message(), bad_sync.error().Message());
  EXPECT_TRUE(Release(client));
}

std::mutex g_async_log_mutex;
std::string g_async_log;
// Called on whichever thread logs, hence the mutex. Lines are joined into one string that the test
// searches.
void CollectAsyncLog(LogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_async_log_mutex);
  g_async_log += line;
}

TEST_F(YorbClientAsyncTest, EmptyThrowingAndFailingHandlers) {
  LogUtils::SetLogCallback(&CollectAsyncLog);
  LogUtils::SetLogLevel(LogError);
  Calls calls;
  auto client = MakeClient();
  // No handler: the operation still runs, and nothing is called.
  client->PutObjectAsync(PutObjectRequest("vela-test", "e/empty", AsyncBytes("x")), nullptr);
  // Without a handler, the request's arrival at the transport is the only sign that the operation
  // ran.
  ASSERT_TRUE(transport_->WaitArrived(1));

  client->GetObjectAsync(GetObjectRequest("vela-test", "e/throws"),
                         [&](const YorbClient*, const GetObjectRequest&, const GetObjectOutcome&,
                             const AsyncContextPtr&) {
                           // Recorded before the throw, so WaitFor can return before the log line
                           // exists. The log is therefore read only after Release.
                           calls.Add("threw");
                           throw std::runtime_error("handler failure");
                         });
  ASSERT_TRUE(calls.WaitFor(1));
  // An invalid request still ends in its handler, with an empty context.
  client->UploadPartAsync(UploadPartRequest("Bad_Bucket", "k", 1, "up", AsyncBytes("x")),
                          [&](const YorbClient*, const UploadPartRequest&, const PutObjectOutcome& outcome,
                              const AsyncContextPtr& ctx) {
                            calls.Add(outcome.error().Code() + (ctx ? " with context" : " without context"));
                          });
  ASSERT_TRUE(calls.WaitFor(2));
  // The index is fixed because the second call was started only after the first handler had been
  // seen.
  EXPECT_EQ(calls.Seen()[1], "ValidateError without context");
  ASSERT_TRUE(Release(client));  // every task has ended, its log line written
  {
    std::lock_guard<std::mutex> lock(g_async_log_mutex);
    EXPECT_NE(g_async_log.find("async handler threw: handler failure"), std::string::npos) << g_async_log;
  }
  LogUtils::Reset();
}

TEST_F(YorbClientAsyncTest, TasksTheExecutorDropsStillEnd) {
  auto executor = std::make_shared<HeldExecutor>();
  config_.executor = executor;
  auto client = MakeClient();
  Calls calls;
  // Written by the dropping thread without a lock; the join below makes it visible to the test
  // before it is read.
  std::thread::id handler_thread;
  client->PutObjectAsync(PutObjectRequest("vela-test", "d/1", AsyncBytes("x")),
                         [&](const YorbClient*, const PutObjectRequest& r, const PutObjectOutcome& outcome,
                             const AsyncContextPtr& ctx) {
                           handler_thread = std::this_thread::get_id();
                           calls.Add(r.Key() + " " + outcome.error().Code() + " " + outcome.error().Message() +
                                     " " + (ctx ? ctx->Uuid() : ""));
                         },
                         std::make_shared<AsyncCallerContext>("ctx"));
  auto future = client->UploadPartCopyCallable(UploadPartCopyRequest("vela-test", "d/2", "vela-test", "s", "u", 1));
  // One task from the handler form and one from the future form, both queued and neither run.
  ASSERT_EQ(executor->Held(), 2u);
  EXPECT_TRUE(calls.Seen().empty());
  // Dropping on a separate thread lets the test tell the handler's thread from its own.
  std::thread dropper([&] { executor->Drop(); });
  const auto dropper_id = dropper.get_id();
  dropper.join();
  ASSERT_EQ(calls.Seen().size(), 1u);
  // The parts are the key, the error's code, its message and the context's Uuid, so the request
  // copy and the context reach the handler even when the task never ran.
  EXPECT_EQ(calls.Seen()[0], "d/1 ClientError:100003 Executor is shut down. ctx");
  EXPECT_EQ(handler_thread, dropper_id) << "called by the thread that drops the task";
  try {
    // The future form reports a drop differently: get() throws broken_promise instead of returning
    // the error outcome that the handler received.
    future.get();
    ADD_FAILURE() << "a dropped task's future has no outcome";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  // The gate is open, so any request sent would have left its body here, even an empty one.
  EXPECT_TRUE(transport_->Bodies().empty());
  EXPECT_TRUE(Release(client));
}

TEST_F(YorbClientAsyncTest, FacadeDestroyedWhileItsTasksRun) {
  // The client's own executor: the last task to end releases the client,
  // and with it that executor, on the executor's own thread.
  transport_->Close();
  Calls calls;
  auto client = MakeClient();
  for (int i = 0; i < 6; ++i) {
    client->GetObjectAsync(GetObjectRequest("vela-test", "r/" + std::to_string(i)),
                           [&](const YorbClient*, const GetObjectRequest& r, const GetObjectOutcome& outcome,
                               const AsyncContextPtr&) { calls.Add(outcome.isSuccess() ? r.Key() : "failed"); });
  }
  auto future = client->PutObjectCallable(PutObjectRequest("vela-test", "r/put", AsyncBytes("x")));
  // Six gets and one put. With the gate closed none can finish, so all seven must be running at
  // the same time for this to succeed.
  ASSERT_TRUE(transport_->WaitArrived(7));
  // The gate is still closed here. If destroying the facade waited for its tasks, the join would
  // never return.
  std::thread destroyer([&] { client.reset(); });
  destroyer.join();  // returns at once: the tasks hold the client
  transport_->Open();
  ASSERT_TRUE(calls.WaitFor(6));
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get().isSuccess());
  for (const std::string& key : calls.Seen()) EXPECT_NE(key, "failed");
  // The facade is already gone, so Release only clears the configuration and waits for the tasks'
  // shares to end.
  EXPECT_TRUE(Release(client)) << "the client and its executor were released";
}

TEST_F(YorbClientAsyncTest, CallersExecutorOutlivesTheFacade) {
  auto executor = std::make_shared<HeldExecutor>();
  config_.executor = executor;
  Calls calls;
  auto client = MakeClient();
  for (int i = 0; i < 4; ++i) {
    client->UploadPartAsync(UploadPartRequest("vela-test", "o/k", i + 1, "up", AsyncBytes("part " + std::to_string(i))),
                            [&](const YorbClient*, const UploadPartRequest& r, const PutObjectOutcome& outcome,
                                const AsyncContextPtr&) {
                              calls.Add(std::to_string(r.PartNumber()) + (outcome.isSuccess() ? " ok" : " failed"));
                            });
  }
  auto future = client->GetObjectCallable(GetObjectRequest("vela-test", "o/get"));
  // All five tasks, four parts and one get, are still queued, so from here on only they keep the
  // client alive.
  client.reset();
  ASSERT_EQ(executor->Held(), 5u);
  // One thread runs the queue in order, so the part numbers can be compared as an exact sequence.
  // After the join the future is ready as well.
  std::thread runner([&] { executor->RunAll(); });
  runner.join();
  EXPECT_EQ(calls.Seen(), (std::vector<std::string>{"1 ok", "2 ok", "3 ok", "4 ok"}));
  EXPECT_TRUE(future.get().isSuccess());
  EXPECT_TRUE(Release(client)) << "the last task released the client";
}

// The executor's destructor runs on one of its own threads here. It has to wait for the other
// tasks without waiting for the one it is called from.
TEST(ThreadExecutorOwnershipTest, ATaskMayDropTheExecutorsLastOwner) {
  auto executor = std::make_shared<ThreadExecutor>();
  std::atomic<int> done{0};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // A slow sibling the dying executor must still wait for.
  executor->execute(new Runnable([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
    ++done;
  }));
  // Watches the executor without owning it, so the test can tell when it has been destroyed.
  std::weak_ptr<ThreadExecutor> weak = executor;
  executor->execute(new Runnable([owner = executor, &done]() mutable {
    ++done;
    owner.reset();  // not the last one yet: the test still holds it
  }));
  // The last owner goes into a task that the executor runs.
  executor->execute(new Runnable([owner = std::move(executor), &m, &cv, &release]() mutable {
    {
      std::lock_guard<std::mutex> lock(m);
      // Set under the mutex so that the sibling cannot miss it between testing the flag and going
      // to sleep. It must come before the reset below, whose destructor would otherwise wait for a
      // sibling that never wakes.
      release = true;
    }
    cv.notify_all();
    owner.reset();
  }));
  // Gone once the dying executor has waited for its sibling.
  for (int i = 0; i < 500 && (!weak.expired() || done.load() != 2); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
  // The sibling and the second task each add one; the task that carries the last owner adds
  // nothing.
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace NimbusCloud::YORB
