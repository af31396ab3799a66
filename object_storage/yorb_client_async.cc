// The asynchronous forms (the future-returning ones are inline in the
// header). A task holds a share of the implementation rather than the
// facade, so a facade destroyed while its tasks run (or wait in a caller's
// executor) leaves them a working client.
#include <exception>

#include "object_storage/client_error_codes.h"
#include "object_storage/log_utils.h"
#include "object_storage/yorb_client.h"

namespace NimbusCloud::YORB {

namespace {

// Every log line of this file carries this tag, followed by the facade's address to tell clients
// apart.
constexpr const char* kAsyncTag = "YorbClient";

YorbError ExecutorShutDown() { return YorbError(ClientErrorCode(kClientErrorExecutorShutDown), "Executor is shut down."); }

// One asynchronous call. Run delivers the operation's outcome; a task
// destroyed without having run delivers the shut-down error instead, so that
// no call ends without its handler.
template <typename Request, typename Result, typename Handler>
class AsyncTask {
 public:
  using OutcomeType = Outcome<YorbError, Result>;
  using Operation = OutcomeType (YorbClientImpl::*)(const Request&) const;

  // Request, handler and context are copied in, so the caller may destroy its own as soon as the
  // asynchronous call returns. The facade stays a raw pointer: this class passes it to the handler
  // and prints it, but does not dereference it.
  AsyncTask(const YorbClient* facade, std::shared_ptr<const YorbClientImpl> client, const Request& request,
            const Handler& handler, const AsyncContextPtr& context, Operation operation)
      : facade_(facade),
        client_(std::move(client)),
        request_(request),
        handler_(handler),
        context_(context),
        operation_(operation) {}
  // A copy would have its own ran_ flag, still false if taken before Run, and its destructor would
  // deliver a second outcome.
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;
  // Runs on whichever thread lets go of the last share of the task. Deliver catches what the
  // handler throws; an exception leaving a destructor would end the process.
  ~AsyncTask() {
    if (!ran_) Deliver(OutcomeType(ExecutorShutDown()));
  }

  void Run() {
    // Set before the operation starts, so that the destructor adds no second outcome to the one
    // delivered below.
    ran_ = true;
    // The operation runs synchronously on this thread. Its outcome is a temporary that lives until
    // Deliver returns, so a handler must copy what it wants to keep.
    Deliver(((*client_).*operation_)(request_));
  }

 private:
  void Deliver(const OutcomeType& outcome) {
    if (!handler_) return;
    try {
      handler_(facade_, request_, outcome, context_);
    } catch (const std::exception& e) {
      YORB_LOG(LogError, kAsyncTag, "client(%p) async handler threw: %s", static_cast<const void*>(facade_), e.what());
    } catch (...) {
      YORB_LOG(LogError, kAsyncTag, "client(%p) async handler threw", static_cast<const void*>(facade_));
    }
  }

  const YorbClient* facade_;
  // Declared before the request, handler and context, hence destroyed after them. The last task to
  // end may release the client here, on an executor's thread.
  std::shared_ptr<const YorbClientImpl> client_;
  Request request_;
  Handler handler_;
  AsyncContextPtr context_;
  Operation operation_;
  bool ran_ = false;
};

// Handler is deduced from the argument, while callers name Request and Result; these fix the type
// of the member pointer.
template <typename Request, typename Result, typename Handler>
void StartAsync(const YorbClient* facade, const std::shared_ptr<YorbClientImpl>& client, const Request& request,
                const Handler& handler, const AsyncContextPtr& context,
                typename AsyncTask<Request, Result, Handler>::Operation operation) {
  // Copies of the lambda share this one task, so a drop is reported only when the last copy goes.
  // If the executor destroys the lambda at once, the local share is the last and the handler is
  // called on the caller's thread as this function returns.
  auto task = std::make_shared<AsyncTask<Request, Result, Handler>>(facade, client, request, handler, context,
                                                                    operation);
  client->runAsync([task] { task->Run(); });
}

}  // namespace

void YorbClient::ListObjectsAsync(const ListObjectsRequest& request, const ListObjectsAsyncHandler& handler,
                                  const AsyncContextPtr& context) const {
  StartAsync<ListObjectsRequest, ListObjectsResult>(this, client_, request, handler, context,
                                                    &YorbClientImpl::ListObjects);
}

void YorbClient::GetObjectAsync(const GetObjectRequest& request, const GetObjectAsyncHandler& handler,
                                const AsyncContextPtr& context) const {
  StartAsync<GetObjectRequest, GetObjectResult>(this, client_, request, handler, context, &YorbClientImpl::GetObject);
}

void YorbClient::PutObjectAsync(const PutObjectRequest& request, const PutObjectAsyncHandler& handler,
                                const AsyncContextPtr& context) const {
  StartAsync<PutObjectRequest, PutObjectResult>(this, client_, request, handler, context, &YorbClientImpl::PutObject);
}

void YorbClient::UploadPartAsync(const UploadPartRequest& request, const UploadPartAsyncHandler& handler,
                                 const AsyncContextPtr& context) const {
  // Uploading a part yields a PutObjectResult, the same result type as a whole put.
  StartAsync<UploadPartRequest, PutObjectResult>(this, client_, request, handler, context,
                                                 &YorbClientImpl::UploadPart);
}

void YorbClient::UploadPartCopyAsync(const UploadPartCopyRequest& request, const UploadPartCopyAsyncHandler& handler,
                                     const AsyncContextPtr& context) const {
  StartAsync<UploadPartCopyRequest, UploadPartCopyResult>(this, client_, request, handler, context,
                                                          &YorbClientImpl::UploadPartCopy);
}

}  // namespace NimbusCloud::YORB
