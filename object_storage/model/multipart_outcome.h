// The outcomes of the multipart operations.
#pragma once

#include "object_storage/model/multipart_complete.h"
#include "object_storage/model/multipart_copy.h"
#include "object_storage/model/multipart_list.h"
#include "object_storage/model/multipart_upload.h"
#include "object_storage/model/outcome.h"

namespace NimbusCloud::YORB {

using InitiateMultipartUploadOutcome = Outcome<YorbError, InitiateMultipartUploadResult>;
using UploadPartCopyOutcome = Outcome<YorbError, UploadPartCopyResult>;
using CompleteMultipartUploadOutcome = Outcome<YorbError, CompleteMultipartUploadResult>;
using ListMultipartUploadsOutcome = Outcome<YorbError, ListMultipartUploadsResult>;
using ListPartsOutcome = Outcome<YorbError, ListPartsResult>;
using VoidOutcome = Outcome<YorbError, VoidResult>;

}  // namespace NimbusCloud::YORB
