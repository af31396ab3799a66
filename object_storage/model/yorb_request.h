// The request bases: bucket and key, default headers, parameters and body,
// and the validation that runs before anything is sent.
#pragma once

#include <string>

#include "object_storage/model/enums.h"
#include "object_storage/model/service_request.h"

namespace NimbusCloud::YORB {

// Carries the bucket and key that the request types share and gives them hooks for shaping the
// message. Derived classes contribute through Payload(), ExtraHeaders() and ExtraParameters(),
// which add nothing by default, and refuse bad input through Validate(). The name setters are
// protected, so each base below decides which names a caller may change after construction. The
// object and resumable bases add optional state, where NotSet, zero or an empty string is the
// starting value.
class YorbRequest : public ServiceRequest {
 public:
  YorbRequest() = default;
  YorbRequest(const std::string& bucket, const std::string& key) : bucket_(bucket), key_(key) {}
  ~YorbRequest() override = default;

  HeaderCollection Headers() const override;
  ParameterCollection Parameters() const override;
  IOStreamPtr Body() const override;
  // Returns 0 for a usable request and an error code otherwise; ValidateMessage() takes such a
  // code. The default accepts everything, so a request type that does not override it has no
  // checks of its own.
  virtual int32_t Validate() const { return 0; }
  const char* ValidateMessage(int32_t code) const;

  const std::string& bucket() const { return bucket_; }
  const std::string& key() const { return key_; }

 protected:
  virtual std::string Payload() const { return {}; }
  virtual HeaderCollection ExtraHeaders() const { return {}; }
  virtual ParameterCollection ExtraParameters() const { return {}; }
  void setBucketName(const std::string& b) { bucket_ = b; }
  void setKeyName(const std::string& k) { key_ = k; }

 private:
  std::string bucket_;
  std::string key_;
};

class YorbBucketRequest : public YorbRequest {
 public:
  // The key is fixed as empty, and this class offers no public setter for it.
  explicit YorbBucketRequest(const std::string& bucket) : YorbRequest(bucket, "") {}
  void setBucket(const std::string& b) { setBucketName(b); }
  const std::string& Bucket() const { return bucket(); }
  int32_t Validate() const override;
};

class YorbObjectRequest : public YorbRequest {
 public:
  YorbObjectRequest(const std::string& bucket, const std::string& key) : YorbRequest(bucket, key) {}
  void setBucket(const std::string& b) { setBucketName(b); }
  const std::string& Bucket() const { return bucket(); }
  void setKey(const std::string& k) { setKeyName(k); }
  const std::string& Key() const { return key(); }
  void setRequestPayer(NimbusCloud::YORB::RequestPayer p) { payer_ = p; }
  NimbusCloud::YORB::RequestPayer RequestPayer() const { return payer_; }
  void setVersionId(const std::string& v) { version_id_ = v; }
  const std::string& VersionId() const { return version_id_; }
  int32_t Validate() const override;

 protected:
  // A class further down that overrides either hook replaces what is added here, unless its
  // override calls this one as well.
  HeaderCollection ExtraHeaders() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  NimbusCloud::YORB::RequestPayer payer_ = NimbusCloud::YORB::RequestPayer::NotSet;
  std::string version_id_;
};

class YorbResumableBaseRequest : public YorbRequest {
 public:
  YorbResumableBaseRequest(const std::string& bucket, const std::string& key, const std::string& checkpointDir,
                           uint64_t partSize, int32_t threadNum);
  void setBucket(const std::string& b) { setBucketName(b); }
  const std::string& Bucket() const { return bucket(); }
  void setKey(const std::string& k) { setKeyName(k); }
  const std::string& Key() const { return key(); }
  void setPartSize(uint64_t v) { part_size_ = v; }
  uint64_t PartSize() const { return part_size_; }
  void setObjectSize(uint64_t v) { object_size_ = v; }
  uint64_t ObjectSize() const { return object_size_; }
  void setThreadNum(int32_t v) { thread_num_ = v; }
  int32_t ThreadNum() const { return thread_num_; }
  // The narrow and wide directories exclude each other: each setter clears the other form, so the
  // last call wins. After setCheckpointDir("a") and then setCheckpointDir(L"b"), CheckpointDir()
  // is empty and CheckpointDirW() is L"b". Passing an empty string of either type leaves no
  // directory at all.
  void setCheckpointDir(const std::string& d) {
    checkpoint_dir_ = d;
    checkpoint_dir_w_.clear();
  }
  void setCheckpointDir(const std::wstring& d) {
    checkpoint_dir_w_ = d;
    checkpoint_dir_.clear();
  }
  const std::string& CheckpointDir() const { return checkpoint_dir_; }
  const std::wstring& CheckpointDirW() const { return checkpoint_dir_w_; }
  // Callers must ask here rather than test one getter, since a directory set in the other form
  // leaves that getter empty.
  bool hasCheckpointDir() const { return !checkpoint_dir_.empty() || !checkpoint_dir_w_.empty(); }
  void setObjectMtime(const std::string& v) { mtime_ = v; }
  const std::string& ObjectMtime() const { return mtime_; }
  void setRequestPayer(NimbusCloud::YORB::RequestPayer p) { payer_ = p; }
  NimbusCloud::YORB::RequestPayer RequestPayer() const { return payer_; }
  void setTrafficLimit(uint64_t v) { traffic_limit_ = v; }
  uint64_t TrafficLimit() const { return traffic_limit_; }
  void setVersionId(const std::string& v) { version_id_ = v; }
  const std::string& VersionId() const { return version_id_; }
  int32_t Validate() const override;

 private:
  // This and thread_num_ have no default initializer, so any constructor added here must set both.
  // The other numbers start at 0.
  uint64_t part_size_;
  uint64_t object_size_ = 0;
  int32_t thread_num_;
  std::string checkpoint_dir_;
  std::wstring checkpoint_dir_w_;
  std::string mtime_;
  NimbusCloud::YORB::RequestPayer payer_ = NimbusCloud::YORB::RequestPayer::NotSet;
  uint64_t traffic_limit_ = 0;
  std::string version_id_;
};

// The channel name doubles as the key of the base class and is stored twice, once here and once
// there.
class LiveChannelRequest : public YorbRequest {
 public:
  LiveChannelRequest(const std::string& bucket, const std::string& channelName)
      : YorbRequest(bucket, channelName), channel_name_(channelName) {}
  void setBucket(const std::string& b) { setBucketName(b); }
  const std::string& Bucket() const { return bucket(); }
  // Both copies change together; updating only one would make ChannelName() and key() disagree.
  void setChannelName(const std::string& name) {
    channel_name_ = name;
    setKeyName(name);
  }
  const std::string& ChannelName() const { return channel_name_; }
  int32_t Validate() const override;

 private:
  std::string channel_name_;
};

}  // namespace NimbusCloud::YORB
