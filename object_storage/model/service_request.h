// The root of every request: flags, resource path, the factory of the stream
// that receives the answer body, and the transfer-progress handler.
#pragma once

#include <cstdint>
#include <functional>

#include "object_storage/http/http_types.h"

namespace NimbusCloud::YORB {

using ProgressHandler = std::function<void(size_t increment, int64_t transferred, int64_t total, void* userData)>;

struct TransferProgress {
  ProgressHandler Handler;
  // Not owned: the struct never frees it, so whoever sets it keeps the target alive for as long as
  // a handler may use it.
  void* UserData = nullptr;
};

using IOStreamFactory = std::function<IOStreamPtr()>;

// Request flag bits.
enum RequestFlag : int32_t {
  // Each flag is its own bit, so they combine with |: 1 | 4 = 5 asks for both CONTENTMD5 and
  // CHECK_CRC64.
  REQUEST_FLAG_CONTENTMD5 = 1,
  REQUEST_FLAG_PARAM_IN_PATH = 2,
  REQUEST_FLAG_CHECK_CRC64 = 4,
  REQUEST_FLAG_SAVE_CLIENT_CRC64 = 8,
};

IOStreamFactory DefaultResponseStreamFactory();

class ServiceRequest {
 public:
  virtual ~ServiceRequest() = default;
  virtual HeaderCollection Headers() const = 0;
  virtual ParameterCollection Parameters() const = 0;
  virtual IOStreamPtr Body() const = 0;

  const std::string& Path() const { return path_; }
  void setPath(const std::string& path) { path_ = path; }
  int32_t Flags() const { return flags_; }
  // Replaces the whole mask. To add one bit, pass Flags() | bit, as the SetObjectTaggingRequest
  // constructor does.
  void setFlags(int32_t flags) { flags_ = flags; }
  const IOStreamFactory& ResponseStreamFactory() const { return response_stream_factory_; }
  void setResponseStreamFactory(const IOStreamFactory& factory) { response_stream_factory_ = factory; }
  // Inside this class the accessor hides the struct of the same name, so the type has to be
  // written with the struct keyword here and below.
  const struct TransferProgress& TransferProgress() const { return transfer_progress_; }
  void setTransferProgress(const struct TransferProgress& progress) { transfer_progress_ = progress; }

 protected:
  ServiceRequest();

 private:
  int32_t flags_ = 0;
  std::string path_ = "/";
  IOStreamFactory response_stream_factory_;
  struct TransferProgress transfer_progress_;
};

}  // namespace NimbusCloud::YORB
