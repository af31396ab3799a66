#include "object_storage/model/select_object.h"

#include <algorithm>
#include <cstring>
#include <istream>

#include "object_storage/crc64.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr int32_t kSelectChecksumFailed = 101061;
constexpr uint32_t kDataFrame = 0x800001;
constexpr uint32_t kCsvMetaFrame = 0x800006;
constexpr uint32_t kJsonMetaFrame = 0x800007;
constexpr size_t kPreludeSize = 20;  // version, type, length, header checksum, scan offset
constexpr uint32_t kScanOffsetSize = 8;
// How much of a meta frame's error text is kept (the rest is only summed).
constexpr size_t kMetaErrorTextLimit = 64 * 1024;

const char* Bool(bool v) { return v ? "true" : "false"; }

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t BigEndian64(const unsigned char* p) { return (uint64_t{BigEndian32(p)} << 32) | BigEndian32(p + 4); }
uint32_t BigEndian24(const unsigned char* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

// The frame parser put in front of a select answer's stream: it checks each
// frame's payload CRC-32 as the bytes pass and forwards only the data of
// data frames, straight from the caller's buffer. Frames may be split across
// writes at any byte. A frame length with its top bit set, or shorter than
// the scan offset, ends the answer like a failed checksum.
class SelectObjectStreamBuf : public basic_streambuf_proxy {
 public:
  using basic_streambuf_proxy::basic_streambuf_proxy;
  int32_t LastStatus() const { return status_; }

 protected:
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char_type ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::streamsize Fail() {
    status_ = kSelectChecksumFailed;
    return -1;
  }

  int32_t prelude_count_ = 0;
  int32_t checksum_count_ = 0;
  int32_t payload_remaining_ = 0;
  unsigned char checksum_[4] = {};
  unsigned char prelude_[kPreludeSize] = {};
  uint32_t running_crc_ = 0;
  int32_t status_ = 0;
};

std::streamsize SelectObjectStreamBuf::xsputn(const char_type* s, std::streamsize n) {
  if (n <= 0) return n;
  if (status_ != 0) return -1;
  const auto* in = reinterpret_cast<const unsigned char*>(s);
  std::streamsize left = n;
  while (left > 0) {
    if (prelude_count_ < static_cast<int32_t>(kPreludeSize)) {
      const auto take = std::min<std::streamsize>(left, static_cast<std::streamsize>(kPreludeSize) - prelude_count_);
      std::memcpy(prelude_ + prelude_count_, in, static_cast<size_t>(take));
      prelude_count_ += static_cast<int32_t>(take);
      in += take;
      left -= take;
      if (prelude_count_ < static_cast<int32_t>(kPreludeSize)) break;
      const uint32_t length = BigEndian32(prelude_ + 4);
      if ((length & 0x80000000u) || length < kScanOffsetSize) return Fail();
      payload_remaining_ = static_cast<int32_t>(length - kScanOffsetSize);
      running_crc_ = CRC32::CalcCRC(0, prelude_ + 12, kScanOffsetSize);
    }
    if (payload_remaining_ > 0) {
      if (left == 0) break;
      const auto k = std::min<std::streamsize>(left, payload_remaining_);
      payload_remaining_ -= static_cast<int32_t>(k);
      running_crc_ = CRC32::CalcCRC(running_crc_, in, static_cast<size_t>(k));
      if (BigEndian24(prelude_ + 1) == kDataFrame) {
        const std::streamsize put = wrapped()->sputn(reinterpret_cast<const char_type*>(in), k);
        if (put != k) return put < 0 ? Fail() : -1;
      }
      in += k;
      left -= k;
      continue;
    }
    const auto take = std::min<std::streamsize>(left, 4 - checksum_count_);
    std::memcpy(checksum_ + checksum_count_, in, static_cast<size_t>(take));
    checksum_count_ += static_cast<int32_t>(take);
    in += take;
    left -= take;
    if (checksum_count_ < 4) break;
    const uint32_t expected = BigEndian32(checksum_);
    if (expected != 0 && expected != running_crc_) return Fail();
    prelude_count_ = checksum_count_ = payload_remaining_ = 0;
  }
  return n;
}

std::string CsvElement(const char* name, const std::string& value) {
  return std::string("<") + name + ">" + Base64Encode(value) + "</" + name + ">\n";
}
}  // namespace

std::string CSVInputFormat::ToXML(int32_t) const {
  static const char* const kHeader[] = {"None", "Ignore", "Use"};
  const auto h = static_cast<int32_t>(header_);
  std::string s = "<InputSerialization>\n<CompressionType>None</CompressionType>\n<CSV>\n";
  s += std::string("<FileHeaderInfo>") + kHeader[h >= 0 && h < 3 ? h : 0] + "</FileHeaderInfo>\n";
  s += CsvElement("RecordDelimiter", record_delimiter_);
  s += CsvElement("FieldDelimiter", field_delimiter_.substr(0, 1));
  s += CsvElement("QuoteCharacter", quote_.substr(0, 1));
  s += "</CSV>\n</InputSerialization>\n";
  return s;
}

std::string JSONInputFormat::ToXML(int32_t) const {
  return std::string("<InputSerialization>\n<CompressionType>None</CompressionType>\n<JSON>\n<Type>") +
         (json_type_ == JSONType::LINES ? "LINES" : "DOCUMENT") + "</Type>\n</JSON>\n</InputSerialization>\n";
}

std::string OutputFormat::CommonTail() const {
  return std::string("<KeepAllColumns>") + Bool(keep_all_columns_) + "</KeepAllColumns>\n<OutputRawData>" +
         Bool(output_raw_data_) + "</OutputRawData>\n<OutputHeader>" + Bool(output_header_) +
         "</OutputHeader>\n<EnablePayloadCrc>" + Bool(enable_payload_crc_) +
         "</EnablePayloadCrc>\n</OutputSerialization>\n";
}

std::string CSVOutputFormat::ToXML() const {
  return "<OutputSerialization>\n<CSV>\n" + CsvElement("RecordDelimiter", record_delimiter_) +
         CsvElement("FieldDelimiter", field_delimiter_.substr(0, 1)) + "</CSV>\n" + CommonTail();
}

std::string JSONOutputFormat::ToXML() const {
  return "<OutputSerialization>\n<JSON>\n" + CsvElement("RecordDelimiter", record_delimiter_) + "</JSON>\n" +
         CommonTail();
}

basic_streambuf_proxy::basic_streambuf_proxy(const IOStreamPtr& stream)
    : stream_(stream), wrapped_(stream->rdbuf()) {
  const std::ios_base::iostate state = stream_->rdstate();
  stream_->rdbuf(this);
  stream_->clear(state);
}

basic_streambuf_proxy::~basic_streambuf_proxy() {
  const std::ios_base::iostate state = stream_->rdstate();
  stream_->rdbuf(wrapped_);
  stream_->clear(state);
}

void basic_streambuf_proxy::imbue(const std::locale& loc) { wrapped_->pubimbue(loc); }
std::streambuf* basic_streambuf_proxy::setbuf(char_type* s, std::streamsize n) { return wrapped_->pubsetbuf(s, n); }
basic_streambuf_proxy::pos_type basic_streambuf_proxy::seekoff(off_type off, std::ios_base::seekdir dir,
                                                               std::ios_base::openmode which) {
  return wrapped_->pubseekoff(off, dir, which);
}
basic_streambuf_proxy::pos_type basic_streambuf_proxy::seekpos(pos_type pos, std::ios_base::openmode which) {
  return wrapped_->pubseekpos(pos, which);
}
int basic_streambuf_proxy::sync() { return wrapped_->pubsync(); }
std::streamsize basic_streambuf_proxy::showmanyc() { return wrapped_->in_avail(); }
std::streamsize basic_streambuf_proxy::xsgetn(char_type* s, std::streamsize n) { return wrapped_->sgetn(s, n); }
basic_streambuf_proxy::int_type basic_streambuf_proxy::underflow() { return wrapped_->sgetc(); }
basic_streambuf_proxy::int_type basic_streambuf_proxy::uflow() { return wrapped_->sbumpc(); }
basic_streambuf_proxy::int_type basic_streambuf_proxy::pbackfail(int_type c) {
  return traits_type::eq_int_type(c, traits_type::eof()) ? wrapped_->sungetc()
                                                         : wrapped_->sputbackc(traits_type::to_char_type(c));
}
std::streamsize basic_streambuf_proxy::xsputn(const char_type* s, std::streamsize n) { return wrapped_->sputn(s, n); }
basic_streambuf_proxy::int_type basic_streambuf_proxy::overflow(int_type c) {
  return traits_type::eq_int_type(c, traits_type::eof()) ? traits_type::not_eof(c)
                                                         : wrapped_->sputc(traits_type::to_char_type(c));
}

SelectObjectRequest::SelectObjectRequest(const std::string& bucket, const std::string& key)
    : GetObjectRequest(bucket, key) {
  setFlags((Flags() | REQUEST_FLAG_CONTENTMD5) & ~REQUEST_FLAG_CHECK_CRC64);
  IOStreamFactory initial = ResponseStreamFactory();
  setResponseStreamFactory(initial ? initial : DefaultResponseStreamFactory());
}

SelectObjectRequest::~SelectObjectRequest() {
  stream_buffer_.reset();
  upper_content_.reset();
}

void SelectObjectRequest::setResponseStreamFactory(const IOStreamFactory& factory) {
  wrapped_factory_ = factory;
  ServiceRequest::setResponseStreamFactory([this] { return MakeResponseStream(); });
}

IOStreamPtr SelectObjectRequest::MakeResponseStream() const {
  stream_buffer_.reset();
  IOStreamPtr stream = wrapped_factory_ ? wrapped_factory_() : nullptr;
  if (stream && !(output_ && output_->OutputRawData())) stream_buffer_ = std::make_shared<SelectObjectStreamBuf>(stream);
  upper_content_ = stream;
  return stream;
}

int32_t SelectObjectRequest::closeSelectStream() const {
  const auto* parser = dynamic_cast<const SelectObjectStreamBuf*>(stream_buffer_.get());
  const int32_t status = parser ? parser->LastStatus() : 0;
  stream_buffer_.reset();
  upper_content_.reset();
  return status;
}

int32_t SelectObjectRequest::Validate() const {
  if (int32_t code = GetObjectRequest::Validate()) return code;
  if (expression_type_ != ExpressionType::SQL) return 101060;
  if (!input_ || !output_) return 101062;
  if (int32_t code = input_->Validate()) return code;
  if (int32_t code = output_->Validate()) return code;
  return input_->Type() == output_->Type() ? 0 : 101063;
}

std::string SelectObjectRequest::Payload() const {
  std::string s = "<SelectRequest>\n<Expression>" + Base64Encode(expression_) + "</Expression>\n";
  s += (input_ ? input_->ToXML(1) : std::string()) + "\n";
  s += (output_ ? output_->ToXML() : std::string()) + "\n";
  s += std::string("<Options>\n<SkipPartialDataRecord>") + Bool(skip_partial_) + "</SkipPartialDataRecord>\n";
  s += "<MaxSkippedRecordsAllowed>" + std::to_string(max_skipped_) + "</MaxSkippedRecordsAllowed>\n";
  s += "</Options>\n</SelectRequest>\n";
  return s;
}

ParameterCollection SelectObjectRequest::ExtraParameters() const {
  ParameterCollection parameters = GetObjectRequest::ExtraParameters();
  if (input_) parameters["x-yorb-process"] = input_->Type() + "/select";
  return parameters;
}

int32_t CreateSelectObjectMetaRequest::Validate() const {
  if (int32_t code = YorbObjectRequest::Validate()) return code;
  if (!input_) return 101064;
  return input_->Validate();
}

std::string CreateSelectObjectMetaRequest::Payload() const {
  if (!input_) return {};
  const char* root = input_->Type() == "json" ? "JsonMetaRequest" : "CsvMetaRequest";
  return std::string("<") + root + ">\n" + input_->ToXML(2) + "<OverwriteIfExists>" + Bool(overwrite_) +
         "</OverwriteIfExists>\n</" + root + ">\n";
}

ParameterCollection CreateSelectObjectMetaRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["x-yorb-process"] = (input_ ? input_->Type() : std::string("csv")) + "/meta";
  return parameters;
}

CreateSelectObjectMetaResult::CreateSelectObjectMetaResult(const std::string& bucket, const std::string& key,
                                                           const std::string& requestId, const IOStreamPtr& body)
    : bucket_(bucket), key_(key) {
  setRequestId(requestId);
  if (body) parse_done_ = ReadFrames(*body);
}

// Each read stays inside the frame its header announced; a length with its
// top bit set, or shorter than a meta frame's fixed part, fails the parse.
bool CreateSelectObjectMetaResult::ReadFrames(std::istream& stream) {
  stream.clear();
  stream.seekg(0, std::ios_base::beg);
  while (stream.good()) {
    unsigned char header[12];
    stream.read(reinterpret_cast<char*>(header), sizeof(header));
    if (!stream.good()) return true;
    const uint32_t type = BigEndian24(header + 1);
    const uint32_t length = BigEndian32(header + 4);
    if (length & 0x80000000u) return false;
    if (type != kCsvMetaFrame && type != kJsonMetaFrame) {
      stream.ignore(static_cast<std::streamsize>(length) + 4);
      continue;
    }
    const uint32_t fixed = type == kCsvMetaFrame ? 36 : 32;
    if (length < fixed) return false;
    unsigned char fields[36];
    stream.read(reinterpret_cast<char*>(fields), fixed);
    if (!stream.good()) return false;
    offset_ = BigEndian64(fields);
    total_scanned_ = BigEndian64(fields + 8);
    status_ = static_cast<int32_t>(BigEndian32(fields + 16));
    splits_ = BigEndian32(fields + 20);
    rows_ = BigEndian64(fields + 24);
    if (type == kCsvMetaFrame) columns_ = BigEndian32(fields + 32);
    uint32_t crc = CRC32::CalcCRC(0, fields, fixed);
    std::string text;
    bool ended = false;  // the text stops at its first NUL
    for (uint32_t left = length - fixed; left > 0;) {
      char chunk[4096];
      const uint32_t want = std::min<uint32_t>(left, sizeof(chunk));
      stream.read(chunk, want);
      if (!stream.good()) return false;
      crc = CRC32::CalcCRC(crc, chunk, want);
      left -= want;
      const size_t n = ended ? 0 : ::strnlen(chunk, want);
      if (!ended && text.size() < kMetaErrorTextLimit)
        text.append(chunk, std::min(n, kMetaErrorTextLimit - text.size()));
      ended = ended || n < want;
    }
    error_message_ = text;
    unsigned char checksum[4];
    stream.read(reinterpret_cast<char*>(checksum), 4);
    if (stream.gcount() != 4) return false;
    const uint32_t expected = BigEndian32(checksum);
    if (expected != 0 && expected != crc) return false;
  }
  return true;
}

std::string ProcessObjectRequest::Payload() const { return "x-yorb-process=" + process_; }

ParameterCollection ProcessObjectRequest::ExtraParameters() const {
  ParameterCollection parameters = YorbObjectRequest::ExtraParameters();
  parameters["x-yorb-process"] = "";
  return parameters;
}

}  // namespace NimbusCloud::YORB
