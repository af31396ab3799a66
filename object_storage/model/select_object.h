// Select queries over one object: the request with its input and output
// serializations, the proxy stream buffer and the frame parser behind it,
// the select-meta request and result, and the processing request.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

#include "object_storage/model/get_object.h"
#include "object_storage/model/outcome.h"
#include "object_storage/model/yorb_request.h"
#include "object_storage/model/yorb_result.h"

namespace NimbusCloud::YORB {

enum class ExpressionType : int32_t { SQL = 0 };

class InputFormat {
 public:
  virtual ~InputFormat() = default;
  virtual int32_t Validate() const = 0;
  // The "InputSerialization" element. `flag` tells the query (1) from the
  // meta request (2); the formats here write the same text for both.
  virtual std::string ToXML(int32_t flag) const = 0;
  virtual std::string Type() const = 0;
};

enum class CSVHeader : int32_t { None = 0, Ignore, Use };

class CSVInputFormat : public InputFormat {
 public:
  CSVInputFormat() = default;
  CSVInputFormat(CSVHeader header, const std::string& recordDelimiter, const std::string& fieldDelimiter,
                 const std::string& quoteChar)
      : header_(header), record_delimiter_(recordDelimiter), field_delimiter_(fieldDelimiter), quote_(quoteChar) {}
  void setFileHeaderInfo(CSVHeader v) { header_ = v; }
  void setRecordDelimiter(const std::string& v) { record_delimiter_ = v; }
  void setFieldDelimiter(const std::string& v) { field_delimiter_ = v; }
  void setQuoteChar(const std::string& v) { quote_ = v; }
  int32_t Validate() const override { return 0; }
  std::string ToXML(int32_t flag) const override;
  std::string Type() const override { return "csv"; }

 private:
  CSVHeader header_ = CSVHeader::None;
  std::string record_delimiter_ = "\n";
  std::string field_delimiter_ = ",";
  std::string quote_ = "\"";
};

enum class JSONType : int32_t { DOCUMENT = 0, LINES };

class JSONInputFormat : public InputFormat {
 public:
  JSONInputFormat() = default;
  explicit JSONInputFormat(JSONType type) : json_type_(type) {}
  void setJsonType(JSONType v) { json_type_ = v; }
  int32_t Validate() const override { return 0; }
  std::string ToXML(int32_t flag) const override;
  std::string Type() const override { return "json"; }

 private:
  JSONType json_type_ = JSONType::DOCUMENT;
};

class OutputFormat {
 public:
  virtual ~OutputFormat() = default;
  virtual int32_t Validate() const { return 0; }
  virtual std::string ToXML() const = 0;
  virtual std::string Type() const = 0;

  bool KeepAllColumns() const { return keep_all_columns_; }
  void setKeepAllColumns(bool v) { keep_all_columns_ = v; }
  // The answer reaches the caller's stream unframed, as the service sent it.
  bool OutputRawData() const { return output_raw_data_; }
  void setOutputRawData(bool v) { output_raw_data_ = v; }
  bool EnablePayloadCrc() const { return enable_payload_crc_; }
  void setEnablePayloadCrc(bool v) { enable_payload_crc_ = v; }
  bool OutputHeader() const { return output_header_; }
  void setOutputHeader(bool v) { output_header_ = v; }

 protected:
  // The elements every output serialization ends with.
  std::string CommonTail() const;

 private:
  bool keep_all_columns_ = false;
  bool output_raw_data_ = false;
  bool enable_payload_crc_ = true;
  bool output_header_ = false;
};

class CSVOutputFormat : public OutputFormat {
 public:
  CSVOutputFormat() = default;
  CSVOutputFormat(const std::string& recordDelimiter, const std::string& fieldDelimiter)
      : record_delimiter_(recordDelimiter), field_delimiter_(fieldDelimiter) {}
  const std::string& RecordDelimiter() const { return record_delimiter_; }
  void setRecordDelimiter(const std::string& v) { record_delimiter_ = v; }
  const std::string& FieldDelimiter() const { return field_delimiter_; }
  void setFieldDelimiter(const std::string& v) { field_delimiter_ = v; }
  std::string ToXML() const override;
  std::string Type() const override { return "csv"; }

 private:
  std::string record_delimiter_ = "\n";
  std::string field_delimiter_ = ",";
};

class JSONOutputFormat : public OutputFormat {
 public:
  JSONOutputFormat() = default;
  explicit JSONOutputFormat(const std::string& recordDelimiter) : record_delimiter_(recordDelimiter) {}
  const std::string& RecordDelimiter() const { return record_delimiter_; }
  void setRecordDelimiter(const std::string& v) { record_delimiter_ = v; }
  std::string ToXML() const override;
  std::string Type() const override { return "json"; }

 private:
  std::string record_delimiter_ = "\n";
};

// Installs itself as a stream's buffer and forwards every operation to the
// buffer it replaced, which it puts back (with the stream's state as it was)
// when destroyed.
class basic_streambuf_proxy : public std::streambuf {
 public:
  explicit basic_streambuf_proxy(const IOStreamPtr& stream);
  ~basic_streambuf_proxy() override;
  basic_streambuf_proxy(const basic_streambuf_proxy&) = delete;
  basic_streambuf_proxy& operator=(const basic_streambuf_proxy&) = delete;

 protected:
  void imbue(const std::locale& loc) override;
  std::streambuf* setbuf(char_type* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  int sync() override;
  std::streamsize showmanyc() override;
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;
  int_type underflow() override;
  int_type uflow() override;
  int_type pbackfail(int_type c) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

  std::streambuf* wrapped() const { return wrapped_; }

 private:
  IOStreamPtr stream_;
  std::streambuf* wrapped_;
};

class SelectObjectRequest : public GetObjectRequest {
 public:
  SelectObjectRequest(const std::string& bucket, const std::string& key);
  ~SelectObjectRequest() override;
  // The installed response factory refers back to this request.
  SelectObjectRequest(const SelectObjectRequest&) = delete;
  SelectObjectRequest& operator=(const SelectObjectRequest&) = delete;

  void setExpression(const std::string& expression, ExpressionType type = ExpressionType::SQL) {
    expression_ = expression;
    expression_type_ = type;
  }
  const std::string& Expression() const { return expression_; }
  void setSkipOptions(bool skipPartialDataRecord, uint64_t maxSkippedRecords) {
    skip_partial_ = skipPartialDataRecord;
    max_skipped_ = maxSkippedRecords;
  }
  uint64_t MaxSkippedRecordsAllowed() const { return max_skipped_; }
  // Referred to, not copied: the formats must outlive the request's use.
  void setInputFormat(const InputFormat& format) { input_ = &format; }
  void setOutputFormat(const OutputFormat& format) { output_ = &format; }
  // Wraps `factory`: each answer's stream gets the frame parser in front of
  // it, unless the output format asks for raw data.
  void setResponseStreamFactory(const IOStreamFactory& factory);
  // The parser's status for the last answer (0, or 101061 for a frame that
  // failed), then the parser and the stream are let go.
  int32_t closeSelectStream() const;
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  IOStreamPtr MakeResponseStream() const;

  ExpressionType expression_type_ = ExpressionType::SQL;
  std::string expression_;
  bool skip_partial_ = false;
  uint64_t max_skipped_ = 0;
  const InputFormat* input_ = nullptr;
  const OutputFormat* output_ = nullptr;
  // One answer at a time: the parser and stream of the current one.
  mutable std::shared_ptr<std::streambuf> stream_buffer_;
  mutable IOStreamPtr upper_content_;
  IOStreamFactory wrapped_factory_;
};

class CreateSelectObjectMetaRequest : public YorbObjectRequest {
 public:
  CreateSelectObjectMetaRequest(const std::string& bucket, const std::string& key)
      : YorbObjectRequest(bucket, key) {
    setFlags(Flags() | REQUEST_FLAG_CONTENTMD5);
  }
  void setInputFormat(const InputFormat& format) { input_ = &format; }
  void setOverWriteIfExists(bool v) { overwrite_ = v; }
  // The object checks, then a missing input format (101064) or its own.
  int32_t Validate() const override;

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  const InputFormat* input_ = nullptr;
  bool overwrite_ = false;
};

// The counters of the meta frames (types 0x800006 and 0x800007) of the
// answer; the last meta frame read wins.
class CreateSelectObjectMetaResult : public YorbResult {
 public:
  CreateSelectObjectMetaResult() = default;
  CreateSelectObjectMetaResult(const std::string& bucket, const std::string& key, const std::string& requestId,
                               const IOStreamPtr& body);
  const std::string& Bucket() const { return bucket_; }
  const std::string& Key() const { return key_; }
  uint64_t Offset() const { return offset_; }
  uint64_t TotalScannedBytes() const { return total_scanned_; }
  int32_t Status() const { return status_; }
  uint32_t SplitsCount() const { return splits_; }
  uint64_t RowsCount() const { return rows_; }
  uint32_t ColumnsCount() const { return columns_; }
  const std::string& ErrorMessage() const { return error_message_; }

 private:
  bool ReadFrames(std::istream& stream);

  std::string bucket_;
  std::string key_;
  uint64_t offset_ = 0;
  uint64_t total_scanned_ = 0;
  int32_t status_ = 0;
  uint32_t splits_ = 0;
  uint64_t rows_ = 0;
  uint32_t columns_ = 0;
  std::string error_message_;
};

// Runs a processing instruction over the object (the store's "x-yorb-process"
// form in the body); the answer is the processed content.
class ProcessObjectRequest : public YorbObjectRequest {
 public:
  ProcessObjectRequest(const std::string& bucket, const std::string& key, const std::string& process)
      : YorbObjectRequest(bucket, key), process_(process) {}
  void setProcess(const std::string& v) { process_ = v; }
  const std::string& Process() const { return process_; }

 protected:
  std::string Payload() const override;
  ParameterCollection ExtraParameters() const override;

 private:
  std::string process_;
};

using CreateSelectObjectMetaOutcome = Outcome<YorbError, CreateSelectObjectMetaResult>;

}  // namespace NimbusCloud::YORB
