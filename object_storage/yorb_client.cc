#include "object_storage/yorb_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {

std::shared_ptr<std::iostream> OpenForReading(const std::string& file) {
  return std::make_shared<std::fstream>(file, std::ios_base::in | std::ios_base::binary);
}

// A fresh temporary beside `file`, made by us alone (no link followed, no
// file taken over); empty when none could be made.
std::string MakeTempBeside(const std::string& file) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string temp = file + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return temp;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

// Downloads into a temporary file and renames it over `file` only when the
// whole object arrived: a failed or refused download leaves `file` as it was.
template <typename Request, typename Send>
GetObjectOutcome DownloadToFile(Request& request, const std::string& file, std::ios_base::openmode mode, Send send) {
  const std::string temp = MakeTempBeside(file);
  if (temp.empty()) return GetObjectOutcome(YorbError("ValidateError", "Open temp file for download failed"));
  request.setResponseStreamFactory([temp, mode]() -> IOStreamPtr {
    return std::make_shared<std::fstream>(temp, mode | std::ios_base::trunc);
  });
  GetObjectOutcome outcome = send(request);
  if (outcome.isSuccess()) {
    if (const IOStreamPtr& content = outcome.result().Content()) content->flush();
    if (!RenameFile(temp, file)) {
      RemoveFile(temp);
      return GetObjectOutcome(YorbError("ClientError:RenameFailed", "Renaming the downloaded file failed."));
    }
  } else {
    RemoveFile(temp);
  }
  return outcome;
}

}  // namespace

YorbClient::YorbClient(const std::string& endpoint, const std::shared_ptr<CredentialsProvider>& credentialsProvider,
                       const ClientConfiguration& configuration)
    : client_(std::make_shared<YorbClientImpl>(endpoint, credentialsProvider, configuration)) {}

YorbClient::YorbClient(const std::string& endpoint, const std::string& accessKeyId,
                       const std::string& accessKeySecret, const std::string& securityToken,
                       const ClientConfiguration& configuration)
    : YorbClient(endpoint, std::make_shared<SimpleCredentialsProvider>(accessKeyId, accessKeySecret, securityToken),
                 configuration) {}

YorbClient::YorbClient(const std::string& endpoint, const std::string& accessKeyId,
                       const std::string& accessKeySecret, const ClientConfiguration& configuration)
    : YorbClient(endpoint, accessKeyId, accessKeySecret, "", configuration) {}

YorbClient::YorbClient(const std::string& endpoint, const Credentials& credentials,
                       const ClientConfiguration& configuration)
    : YorbClient(endpoint, std::make_shared<SimpleCredentialsProvider>(credentials), configuration) {}

YorbClient::~YorbClient() = default;

void YorbClient::DisableRequest() const { client_->DisableRequest(); }
void YorbClient::EnableRequest() const { client_->EnableRequest(); }

GetObjectOutcome YorbClient::GetObject(const GetObjectRequest& request) const { return client_->GetObject(request); }

GetObjectOutcome YorbClient::GetObject(const std::string& bucket, const std::string& key) const {
  return client_->GetObject(GetObjectRequest(bucket, key));
}

GetObjectOutcome YorbClient::GetObject(const std::string& bucket, const std::string& key,
                                       const IOStreamPtr& stream) const {
  GetObjectRequest request(bucket, key);
  request.setResponseStreamFactory([stream] { return stream; });
  return client_->GetObject(request);
}

GetObjectOutcome YorbClient::GetObject(const std::string& bucket, const std::string& key,
                                       const std::string& file) const {
  GetObjectRequest request(bucket, key);
  return DownloadToFile(request, file, std::ios_base::out | std::ios_base::binary,
                        [this](const GetObjectRequest& r) { return client_->GetObject(r); });
}

PutObjectOutcome YorbClient::PutObject(const PutObjectRequest& request) const { return client_->PutObject(request); }

PutObjectOutcome YorbClient::PutObject(const std::string& bucket, const std::string& key,
                                       const IOStreamPtr& content) const {
  return client_->PutObject(PutObjectRequest(bucket, key, content));
}

PutObjectOutcome YorbClient::PutObject(const std::string& bucket, const std::string& key, const IOStreamPtr& content,
                                       const ObjectMetaData& meta) const {
  return client_->PutObject(PutObjectRequest(bucket, key, content, meta));
}

PutObjectOutcome YorbClient::PutObject(const std::string& bucket, const std::string& key,
                                       const std::string& file) const {
  return client_->PutObject(PutObjectRequest(bucket, key, OpenForReading(file)));
}

PutObjectOutcome YorbClient::PutObject(const std::string& bucket, const std::string& key, const std::string& file,
                                       const ObjectMetaData& meta) const {
  return client_->PutObject(PutObjectRequest(bucket, key, OpenForReading(file), meta));
}

DeleteObjectOutcome YorbClient::DeleteObject(const DeleteObjectRequest& request) const {
  return client_->DeleteObject(request);
}

DeleteObjectOutcome YorbClient::DeleteObject(const std::string& bucket, const std::string& key) const {
  return client_->DeleteObject(DeleteObjectRequest(bucket, key));
}

DeleteObjectsOutcome YorbClient::DeleteObjects(const DeleteObjectsRequest& request) const {
  return client_->DeleteObjects(request);
}

DeleteObjectsOutcome YorbClient::DeleteObjects(const std::string& bucket, const DeletedKeyList& keys) const {
  DeleteObjectsRequest request(bucket);
  request.setKeyList(keys);
  return client_->DeleteObjects(request);
}

DeleteObjectVersionsOutcome YorbClient::DeleteObjectVersions(const DeleteObjectVersionsRequest& request) const {
  return client_->DeleteObjectVersions(request);
}

DeleteObjectVersionsOutcome YorbClient::DeleteObjectVersions(const std::string& bucket,
                                                             const ObjectVersionList& list) const {
  DeleteObjectVersionsRequest request(bucket);
  request.setObjects(list);
  return client_->DeleteObjectVersions(request);
}

ObjectMetaDataOutcome YorbClient::HeadObject(const HeadObjectRequest& request) const {
  return client_->HeadObject(request);
}

ObjectMetaDataOutcome YorbClient::HeadObject(const std::string& bucket, const std::string& key) const {
  return client_->HeadObject(HeadObjectRequest(bucket, key));
}

ObjectMetaDataOutcome YorbClient::GetObjectMeta(const GetObjectMetaRequest& request) const {
  return client_->GetObjectMeta(request);
}

ObjectMetaDataOutcome YorbClient::GetObjectMeta(const std::string& bucket, const std::string& key) const {
  return client_->GetObjectMeta(GetObjectMetaRequest(bucket, key));
}

AppendObjectOutcome YorbClient::AppendObject(const AppendObjectRequest& request) const {
  return client_->AppendObject(request);
}

CopyObjectOutcome YorbClient::CopyObject(const CopyObjectRequest& request) const {
  return client_->CopyObject(request);
}

bool YorbClient::ObjectExists(const std::string& bucket, const std::string& key) const {
  return client_->GetObjectMeta(GetObjectMetaRequest(bucket, key)).isSuccess();
}

CopyObjectOutcome YorbClient::ReplaceObjectMeta(const std::string& bucket, const std::string& key,
                                                const ObjectMetaData& meta) const {
  CopyObjectRequest request(bucket, key, meta);
  request.setCopySource(bucket, key);
  request.setMetadataDirective(MetadataDirective::Replace);
  return client_->CopyObject(request);
}

StringOutcome YorbClient::GeneratePresignedUrl(const GeneratePresignedUrlRequest& request) const {
  return client_->GeneratePresignedUrl(request);
}

StringOutcome YorbClient::GeneratePresignedUrl(const std::string& bucket, const std::string& key) const {
  return GeneratePresignedUrl(GeneratePresignedUrlRequest(bucket, key));
}

StringOutcome YorbClient::GeneratePresignedUrl(const std::string& bucket, const std::string& key,
                                               int64_t expires) const {
  GeneratePresignedUrlRequest request(bucket, key);
  request.setExpires(expires);
  return GeneratePresignedUrl(request);
}

StringOutcome YorbClient::GeneratePresignedUrl(const std::string& bucket, const std::string& key, int64_t expires,
                                               HttpMethod method) const {
  GeneratePresignedUrlRequest request(bucket, key, method);
  request.setExpires(expires);
  return GeneratePresignedUrl(request);
}

StringOutcome YorbClient::GenerateRTMPSignedUrl(const GenerateRTMPSignedUrlRequest& request) const {
  return client_->GenerateRTMPSignedUrl(request);
}

GetObjectOutcome YorbClient::GetObjectByUrl(const GetObjectByUrlRequest& request) const {
  return client_->GetObjectByUrl(request);
}

GetObjectOutcome YorbClient::GetObjectByUrl(const std::string& url) const {
  return client_->GetObjectByUrl(GetObjectByUrlRequest(url));
}

GetObjectOutcome YorbClient::GetObjectByUrl(const std::string& url, const std::string& file) const {
  GetObjectByUrlRequest request(url);
  return DownloadToFile(request, file, std::ios_base::in | std::ios_base::out,
                        [this](const GetObjectByUrlRequest& r) { return client_->GetObjectByUrl(r); });
}

PutObjectOutcome YorbClient::PutObjectByUrl(const PutObjectByUrlRequest& request) const {
  return client_->PutObjectByUrl(request);
}

PutObjectOutcome YorbClient::PutObjectByUrl(const std::string& url, const IOStreamPtr& content) const {
  return client_->PutObjectByUrl(PutObjectByUrlRequest(url, content));
}

PutObjectOutcome YorbClient::PutObjectByUrl(const std::string& url, const IOStreamPtr& content,
                                            const ObjectMetaData& meta) const {
  return client_->PutObjectByUrl(PutObjectByUrlRequest(url, content, meta));
}

PutObjectOutcome YorbClient::PutObjectByUrl(const std::string& url, const std::string& file) const {
  return client_->PutObjectByUrl(PutObjectByUrlRequest(url, OpenForReading(file)));
}

PutObjectOutcome YorbClient::PutObjectByUrl(const std::string& url, const std::string& file,
                                            const ObjectMetaData& meta) const {
  return client_->PutObjectByUrl(PutObjectByUrlRequest(url, OpenForReading(file), meta));
}

}  // namespace NimbusCloud::YORB
