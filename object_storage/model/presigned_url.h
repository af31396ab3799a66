// Requests of the two URL generators: an object URL and a live-channel
// publishing URL, each carrying its own signature.
#pragma once

#include "object_storage/model/object_meta_data.h"
#include "object_storage/model/yorb_request.h"

namespace NimbusCloud::YORB {

class GeneratePresignedUrlRequest {
 public:
  GeneratePresignedUrlRequest(const std::string& bucket, const std::string& key);
  GeneratePresignedUrlRequest(const std::string& bucket, const std::string& key, HttpMethod method);

  void setBucket(const std::string& v) { bucket_ = v; }
  void setKey(const std::string& v) { key_ = v; }
  void setContentType(const std::string& v) { meta_.addHeader("Content-Type", v); }
  void setContentMd5(const std::string& v) { meta_.addHeader("Content-MD5", v); }
  void setExpires(int64_t expires) { meta_.addHeader("Expires", std::to_string(expires)); }
  HeaderCollection& UserMetaData() { return meta_.UserMetaData(); }
  void addParameter(const std::string& key, const std::string& value) { parameters_[key] = value; }
  void setProcess(const std::string& v) { parameters_["x-yorb-process"] = v; }
  void setVersionId(const std::string& v) { parameters_["versionId"] = v; }
  void setTrafficLimit(uint64_t v) { parameters_["x-yorb-traffic-limit"] = std::to_string(v); }
  void setRequestPayer(RequestPayer payer);
  void addResponseHeaders(RequestResponseHeader header, const std::string& value);
  void setUnencodedSlash(bool v) { unencoded_slash_ = v; }

  const std::string& Bucket() const { return bucket_; }
  const std::string& Key() const { return key_; }
  HttpMethod Method() const { return method_; }
  const ObjectMetaData& MetaData() const { return meta_; }
  const ParameterCollection& Parameters() const { return parameters_; }
  bool UnencodedSlash() const { return unencoded_slash_; }

 private:
  std::string bucket_;
  std::string key_;
  HttpMethod method_;
  ObjectMetaData meta_;
  ParameterCollection parameters_;
  bool unencoded_slash_ = false;
};

class GenerateRTMPSignedUrlRequest : public LiveChannelRequest {
 public:
  GenerateRTMPSignedUrlRequest(const std::string& bucket, const std::string& channelName,
                               const std::string& playlistName, uint64_t expires)
      : LiveChannelRequest(bucket, channelName), playlist_(playlistName), expires_(expires) {}
  void setPlayList(const std::string& v) { playlist_ = v; }
  const std::string& PlayList() const { return playlist_; }
  void setExpires(uint64_t v) { expires_ = v; }
  uint64_t Expires() const { return expires_; }
  ParameterCollection Parameters() const override;

 private:
  std::string playlist_;
  uint64_t expires_;
};

}  // namespace NimbusCloud::YORB
