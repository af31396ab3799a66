// Select: the request's body, parameters and validation, the frame parser
// behind its response stream, and the select-meta frame reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "object_storage/model/select_object.h"
#include "object_storage/model/select_test_streams.h"

namespace NimbusCloud::YORB {
namespace {

using test_streams::Read;

// Writes big-endian, most significant byte first, by shifting 24, 16, 8, then 0 bits: 0x80000010
// becomes 80 00 00 10. The frame builders depend on this order for lengths, counters and checksums
// alike.
void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
// The high half goes first, so the eight bytes stay big-endian as a whole; swapping the two calls
// would corrupt each 64-bit field.
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}
uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Selects the payload checksum a built frame carries. kZero stores 0, which the tests expect
// readers to accept in place of the real CRC-32; kWrong flips the lowest bit of the right value,
// so it must be rejected.
enum class Sum { kRight, kZero, kWrong };

// A select answer frame: prelude (version, type, length, header checksum,
// scan offset), data, payload CRC-32 (zlib's, as the service computes it).
std::string Frame(uint32_t type, const std::string& data, Sum sum = Sum::kRight, int64_t length = -1) {
  std::string payload;
  // The scan offset is part of the payload, so both the length and the CRC-32 cover it. Its bytes
  // all differ and are non-zero, so any that leaked into the output would show up in the content
  // comparison.
  Put64(payload, 0x0102030405060708ull);  // scan offset
  payload += data;
  std::string out(1, '\x01');
  out.push_back(static_cast<char>(type >> 16));
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type));
  // A negative `length` means the true one: "abc" gives 8 + 3 = 11, without the trailing checksum.
  // An override changes only this field, never the bytes that follow. The parameter is 64 bits
  // wide so that values with the top bit set, such as 0x80000010, stay positive and are not taken
  // for the default.
  Put32(out, length < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(length));
  Put32(out, 0xDEADBEEF);  // header checksum, never verified
  out += payload;
  Put32(out, sum == Sum::kZero ? 0 : sum == Sum::kWrong ? Crc32(payload) ^ 1 : Crc32(payload));
  return out;
}

// The request keeps pointers to its formats, so they need an owner that outlives it; in the tests
// this object is declared before the request and is therefore destroyed after it.
struct Formats {
  CSVInputFormat csv_in;
  CSVOutputFormat csv_out;
};

// Delivers `body` to a select request's response stream in writes of
// `chunk` bytes (0: one write); returns what reached the caller's stream,
// the stream's state and the parser's status.
struct Delivery {
  std::string content;
  // Sampled before the stream is closed and its flags are cleared.
  bool bad = false;
  int32_t status = 0;
};
// Runs one whole answer through the request: install the factory, obtain the stream, write, close,
// then read back what arrived. The steps must keep this order, since the parser exists only
// between the factory call and closeSelectStream().
Delivery Deliver(const std::string& body, size_t chunk, bool raw = false) {
  Formats f;
  f.csv_out.setOutputRawData(raw);
  SelectObjectRequest request("bucket", "key");
  request.setInputFormat(f.csv_in);
  request.setOutputFormat(f.csv_out);
  auto sink = std::make_shared<std::stringstream>();
  request.setResponseStreamFactory([sink] { return sink; });
  const IOStreamPtr stream = request.ResponseStreamFactory()();
  // The wrapped factory hands back the caller's own stream object; only the buffer inside it is
  // exchanged.
  EXPECT_EQ(stream, sink);
  const size_t step = chunk ? chunk : std::max<size_t>(body.size(), 1);
  // The loop stops at the first failed write, much as a transport would. With `chunk` 0 there is a
  // single write, so there the parser itself has to drop whatever follows a fault.
  for (size_t at = 0; at < body.size() && stream->good(); at += step)
    stream->write(body.data() + at, static_cast<std::streamsize>(std::min(step, body.size() - at)));
  Delivery d;
  d.bad = stream->bad();
  d.status = request.closeSelectStream();
  // A failed parse leaves the stream bad, and reads on a bad stream yield nothing, so the flags
  // are reset before the content is collected.
  sink->clear();
  d.content = Read(sink);
  EXPECT_EQ(sink->rdbuf(), dynamic_cast<std::stringstream&>(*sink).rdbuf()) << "own buffer back";
  return d;
}

TEST(SelectFrameParserTest, SameOutputWholeByteByByteAndTwoPerWrite) {
  const std::string one = Frame(0x800001, "abc", Sum::kZero);
  // Only the data of 0x800001 frames belongs in the output; the 0x800004 and 0x800005 frames have
  // to be consumed silently. The 5000-byte frame is larger than the biggest partial chunk, 4096,
  // so its data spans several writes, and the empty frame checks that no data is still a complete
  // frame.
  const std::string body = Frame(0x800004, "progress") + Frame(0x800001, "line 1\n") + one +
                           Frame(0x800001, std::string(5000, 'x')) + Frame(0x800001, "") +
                           Frame(0x800005, std::string(20, '\0') + "end");
  const std::string expected = "line 1\nabc" + std::string(5000, 'x');
  // 32 + 31 = 63 bytes: each frame is 12 bytes of prelude, 8 of scan offset, the data (8 and 7)
  // and 4 of checksum. A write of this size ends exactly on a frame boundary.
  const size_t two_frames = Frame(0x800004, "progress").size() + Frame(0x800001, "line 1\n").size();
  // Data starts after 12 + 8 = 20 bytes, so 19, 20 and 21 end the first write just before, at and
  // just after that point. Size 1 splits every multi-byte field, which the parser must carry over
  // between writes.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{19}, size_t{20}, size_t{21},
                       two_frames, size_t{4096}}) {
    const Delivery d = Deliver(body, chunk);
    EXPECT_EQ(d.content, expected) << "chunk " << chunk;
    EXPECT_FALSE(d.bad) << "chunk " << chunk;
    EXPECT_EQ(d.status, 0) << "chunk " << chunk;
  }
  EXPECT_EQ(Deliver(one, 0).content, "abc");
}

// Data is forwarded as it arrives, ahead of its checksum, so a frame with a wrong CRC-32 still
// leaves its bytes in the sink: "def" appears in "abcdef". Nothing after the faulty frame may
// follow, hence no "ghi". A wrong length is caught before any data, so the content stays empty.
TEST(SelectFrameParserTest, FaultsEndTheStreamWithinTheFrame) {
  struct Case {
    const char* name;
    std::string body;
    std::string content;  // what reached the stream before the fault
    int32_t status;
  };
  // Length 8 is the smallest valid one, a scan offset with no data; 7 cannot hold the offset.
  // 0x80000010 would look like a plausible 16 if its top bit were dropped. The 0x800005 case shows
  // that checksums are verified even on frames that produce no output.
  const Case cases[] = {
      {"wrong crc", Frame(0x800001, "abc") + Frame(0x800001, "def", Sum::kWrong) + Frame(0x800001, "ghi"),
       "abcdef", 101061},
      {"wrong crc on a frame without data", Frame(0x800005, "xyz", Sum::kWrong) + Frame(0x800001, "ghi"), "",
       101061},
      {"length 8: no data", Frame(0x800001, "", Sum::kRight, 8) + Frame(0x800001, "ok"), "ok", 0},
      {"length below the scan offset", Frame(0x800001, "abc", Sum::kZero, 7) + Frame(0x800001, "ok"), "", 101061},
      {"length with its top bit", Frame(0x800001, "abc", Sum::kZero, 0x80000010) + Frame(0x800001, "ok"), "",
       101061},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
      const Delivery d = Deliver(c.body, chunk);
      EXPECT_EQ(d.content, c.content) << c.name << ", chunk " << chunk;
      EXPECT_EQ(d.status, c.status) << c.name << ", chunk " << chunk;
      EXPECT_EQ(d.bad, c.status != 0) << c.name << ", chunk " << chunk;
    }
  }
  // A cut answer is no parser fault: the transport reports it.
  const std::string cut = Frame(0x800001, "abcdef").substr(0, 25);
  EXPECT_EQ(Deliver(cut, 1).status, 0);
}

// A wrong checksum and bytes that form no frame would both trouble the parser, so an unchanged
// copy with status 0 shows that raw mode does no parsing at all.
TEST(SelectFrameParserTest, RawModePassesBytesThrough) {
  const std::string body = Frame(0x800001, "abc", Sum::kWrong) + "trailing bytes";
  for (size_t chunk : {size_t{0}, size_t{1}}) {
    const Delivery d = Deliver(body, chunk, /*raw=*/true);
    EXPECT_EQ(d.content, body);
    EXPECT_EQ(d.status, 0);
    EXPECT_FALSE(d.bad);
  }
}

TEST(SelectFrameParserTest, StreamLifecycle) {
  Formats f;
  SelectObjectRequest request("bucket", "key");
  EXPECT_EQ(request.closeSelectStream(), 0);  // before any answer
  request.setInputFormat(f.csv_in);
  request.setOutputFormat(f.csv_out);
  auto sink = std::make_shared<std::stringstream>();
  std::streambuf* own = sink->rdbuf();
  request.setResponseStreamFactory([sink] { return sink; });
  // A retried attempt gets a fresh parser: the failed first one is dropped.
  IOStreamPtr first = request.ResponseStreamFactory()();
  const std::string bad = Frame(0x800001, "x", Sum::kWrong);
  first->write(bad.data(), static_cast<std::streamsize>(bad.size()));
  EXPECT_TRUE(first->bad());
  // Without this the second attempt would begin on a bad stream and its write would be refused.
  first->clear();
  IOStreamPtr second = request.ResponseStreamFactory()();
  // The buffer now installed must not be the sink's own, which shows that the second call put a
  // parser in front again.
  EXPECT_NE(second->rdbuf(), own);
  const std::string good = Frame(0x800001, "y");
  second->write(good.data(), static_cast<std::streamsize>(good.size()));
  second->put('\0');  // a single character goes through the parser too
  EXPECT_TRUE(second->good());
  // Reads, seeks and positions pass through the parser to the stream's own buffer.
  EXPECT_EQ(second->tellp(), std::streampos(2));
  second->seekg(1);
  EXPECT_EQ(second->peek(), 'y');
  second->seekg(0);
  char both[2] = {};
  // readsome() takes no more than the buffer reports as available, so a result of 2 needs
  // showmanyc() to pass on the wrapped buffer's count.
  EXPECT_EQ(second->readsome(both, 2), 2);
  EXPECT_EQ(std::string(both, 2), "xy");
  second->seekg(0);
  // The iterator reads from the buffer directly, one character at a time, which exercises a
  // different path from the block read above.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*second), {}), "xy");
  second->clear();
  // The status belongs to the second parser; the first one's 101061 must not linger.
  EXPECT_EQ(request.closeSelectStream(), 0);
  EXPECT_EQ(sink->rdbuf(), own);
  EXPECT_EQ(sink->str(), "xy");
  // With no parser held any more, closing again is harmless and reports 0.
  EXPECT_EQ(request.closeSelectStream(), 0);

  // The state flags survive the buffer's return.
  IOStreamPtr third = request.ResponseStreamFactory()();
  third->write(bad.data(), static_cast<std::streamsize>(bad.size()));
  EXPECT_EQ(request.closeSelectStream(), 101061);
  // std::ios::rdbuf(sb) clears the stream's state when it sets a buffer, so the proxy has to
  // restore the flags itself. If it did not, the caller would see a failed select as a good
  // stream.
  EXPECT_TRUE(sink->bad());
  EXPECT_EQ(sink->rdbuf(), own);
}

TEST(SelectRequestTest, BodyParametersAndFlags) {
  // The field delimiter has two characters, yet the body expects "Ow==", the Base64 of ";" alone:
  // only the first is sent. The record delimiter is sent whole, "\r\n" as "DQo=". An empty
  // delimiter gives an empty element, as the output format shows.
  CSVInputFormat in(CSVHeader::Use, "\r\n", ";|", "'");
  CSVOutputFormat out("\n", "");
  out.setKeepAllColumns(true);
  SelectObjectRequest request("bucket", "key");
  // The quotes and the ampersand need no XML escaping because the expression travels as Base64.
  request.setExpression("select * from ossobject where _1 > 'a&b'");
  // The largest uint64_t value; it would come out as -1 if it were formatted as a signed number.
  request.setSkipOptions(true, 18446744073709551615ull);
  request.setInputFormat(in);
  request.setOutputFormat(out);
  request.setProcess("image/resize");
  request.setRange(0, 99);
  EXPECT_EQ(request.Validate(), 0);
  EXPECT_EQ(request.MaxSkippedRecordsAllowed(), 18446744073709551615ull);
  EXPECT_EQ(Read(request.Body()),
            "<SelectRequest>\n"
            "<Expression>c2VsZWN0ICogZnJvbSBvc3NvYmplY3Qgd2hlcmUgXzEgPiAnYSZiJw==</Expression>\n"
            "<InputSerialization>\n<CompressionType>None</CompressionType>\n<CSV>\n<FileHeaderInfo>Use</FileHeaderInfo>\n"
            "<RecordDelimiter>DQo=</RecordDelimiter>\n<FieldDelimiter>Ow==</FieldDelimiter>\n"
            "<QuoteCharacter>Jw==</QuoteCharacter>\n</CSV>\n</InputSerialization>\n\n"
            "<OutputSerialization>\n<CSV>\n<RecordDelimiter>Cg==</RecordDelimiter>\n<FieldDelimiter></FieldDelimiter>\n"
            "</CSV>\n<KeepAllColumns>true</KeepAllColumns>\n<OutputRawData>false</OutputRawData>\n"
            "<OutputHeader>false</OutputHeader>\n<EnablePayloadCrc>true</EnablePayloadCrc>\n</OutputSerialization>\n\n"
            "<Options>\n<SkipPartialDataRecord>true</SkipPartialDataRecord>\n"
            "<MaxSkippedRecordsAllowed>18446744073709551615</MaxSkippedRecordsAllowed>\n</Options>\n"
            "</SelectRequest>\n");
  EXPECT_EQ(request.Parameters().at("x-yorb-process"), "csv/select");  // replaces the get-object process
  EXPECT_EQ(request.Headers().at("Range"), "bytes=0-99");
  EXPECT_TRUE(request.Flags() & REQUEST_FLAG_CONTENTMD5);
  EXPECT_FALSE(request.Flags() & REQUEST_FLAG_CHECK_CRC64);

  JSONInputFormat json_in(JSONType::LINES);
  JSONOutputFormat json_out(",");
  json_out.setOutputRawData(true);
  json_out.setEnablePayloadCrc(false);
  json_out.setOutputHeader(true);
  // Neither an expression nor skip options are set here, yet the body still carries both elements,
  // empty or with the defaults false and 0.
  SelectObjectRequest json("bucket", "key");
  json.setInputFormat(json_in);
  json.setOutputFormat(json_out);
  EXPECT_EQ(Read(json.Body()),
            "<SelectRequest>\n<Expression></Expression>\n"
            "<InputSerialization>\n<CompressionType>None</CompressionType>\n<JSON>\n<Type>LINES</Type>\n</JSON>\n"
            "</InputSerialization>\n\n"
            "<OutputSerialization>\n<JSON>\n<RecordDelimiter>LA==</RecordDelimiter>\n</JSON>\n"
            "<KeepAllColumns>false</KeepAllColumns>\n<OutputRawData>true</OutputRawData>\n"
            "<OutputHeader>true</OutputHeader>\n<EnablePayloadCrc>false</EnablePayloadCrc>\n</OutputSerialization>\n\n"
            "<Options>\n<SkipPartialDataRecord>false</SkipPartialDataRecord>\n"
            "<MaxSkippedRecordsAllowed>0</MaxSkippedRecordsAllowed>\n</Options>\n</SelectRequest>\n");
  EXPECT_EQ(json.Parameters(), (ParameterCollection{{"x-yorb-process", "json/select"}}));
  // The parameter's value is built from the input format's type, so without a format it is left
  // out altogether.
  EXPECT_FALSE(SelectObjectRequest("bucket", "key").Parameters().count("x-yorb-process"));
}

TEST(SelectRequestTest, ValidationOrder) {
  CSVInputFormat csv_in;
  CSVOutputFormat csv_out;
  JSONOutputFormat json_out;
  // Inherits the type "csv", so it matches the CSV output and the only thing left to object to is
  // its own Validate(), whose code must come back unchanged.
  struct RejectingInput : CSVInputFormat {
    int32_t Validate() const override { return 101064; }
  } rejecting;
  // Builds a request with several faults at once. Each of the first rows below removes the fault
  // reported by the row before, so the next code in the order surfaces: bucket, key, range,
  // expression type, then the formats.
  auto check = [&](const std::string& bucket, const std::string& key, const InputFormat* in, const OutputFormat* out,
                   int32_t expression, bool bad_range) {
    SelectObjectRequest r(bucket, key);
    if (in) r.setInputFormat(*in);
    if (out) r.setOutputFormat(*out);
    // The enum has a fixed underlying type, so casting 1, which names no enumerator, is well
    // defined and reaches Validate() as is.
    r.setExpression("select 1", static_cast<ExpressionType>(expression));
    if (bad_range) r.setRange(5, 2);
    return r.Validate();
  };
  EXPECT_EQ(check("B", "k", nullptr, nullptr, 1, true), 101001);
  EXPECT_EQ(check("bucket", "", nullptr, nullptr, 1, true), 101002);
  EXPECT_EQ(check("bucket", "k", nullptr, nullptr, 1, true), 101045);
  EXPECT_EQ(check("bucket", "k", nullptr, nullptr, 1, false), 101060);  // before the formats
  EXPECT_EQ(check("bucket", "k", &csv_in, nullptr, 0, false), 101062);
  EXPECT_EQ(check("bucket", "k", nullptr, &csv_out, 0, false), 101062);
  EXPECT_EQ(check("bucket", "k", &rejecting, &csv_out, 0, false), 101064);
  // The input and output types must agree; here "csv" meets "json".
  EXPECT_EQ(check("bucket", "k", &csv_in, &json_out, 0, false), 101063);
  EXPECT_EQ(check("bucket", "k", &csv_in, &csv_out, 0, false), 0);
}

// Builds a meta frame, whose fixed part is 8 + 8 + 4 + 4 + 8 = 32 bytes, or 36 for type 0x800006
// with its column count. The text fills the rest of the payload. `length` and `sum` override the
// header and trailer as in Frame().
std::string MetaFrame(uint32_t type, uint64_t offset, uint64_t scanned, int32_t status, uint32_t splits,
                      uint64_t rows, uint32_t columns, const std::string& text, Sum sum = Sum::kRight,
                      int64_t length = -1) {
  std::string payload;
  Put64(payload, offset);
  Put64(payload, scanned);
  Put32(payload, static_cast<uint32_t>(status));
  Put32(payload, splits);
  Put64(payload, rows);
  // Type 0x800007 has no column field, so `columns` is ignored for it; writing it anyway would put
  // four stray bytes in front of the text.
  if (type == 0x800006) Put32(payload, columns);
  payload += text;
  std::string out(1, '\0');
  out.push_back(static_cast<char>(type >> 16));
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type));
  Put32(out, length < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(length));
  Put32(out, 0);
  out += payload;
  Put32(out, sum == Sum::kZero ? 0 : sum == Sum::kWrong ? Crc32(payload) ^ 1 : Crc32(payload));
  return out;
}

TEST(SelectMetaResultTest, FrameReader) {
  struct Case {
    const char* name;
    std::string body;
    // Expected ParseDone(). It may be false while counters are set, because fields are stored
    // before the checksum is verified.
    bool parsed;
    uint64_t rows;
    uint32_t columns;
    std::string error;
  };
  const std::string other = Frame(0x800004, "skip me");
  // In "second wins" the columns stay 6, since the 0x800007 frame brings none. "ends in text"
  // stops 3 bytes into the message: counters are kept, the message stays empty. "ends in checksum"
  // has 32 + 1 payload bytes but only 2 of the 4 checksum bytes, so "t" is kept. Length 35 is one
  // short of the 36 fixed bytes and sets nothing. 0x80000024 would pass as 36 without its top bit.
  const Case cases[] = {
      {"empty", "", true, 0, 0, ""},
      {"other then json meta, zero sum", other + MetaFrame(0x800007, 1, 2, 3, 4, 5, 0, "ok", Sum::kZero), true, 5, 0,
       "ok"},
      {"csv meta", MetaFrame(0x800006, 1, 2, 200, 4, 50, 7, "done"), true, 50, 7, "done"},
      {"text up to NUL", MetaFrame(0x800006, 1, 2, 3, 4, 5, 6, std::string("ab\0cd", 5)), true, 5, 6, "ab"},
      {"second wins", MetaFrame(0x800006, 1, 2, 3, 4, 5, 6, "a") + MetaFrame(0x800007, 9, 9, 9, 9, 9, 0, "b"), true,
       9, 6, "b"},
      {"wrong sum", MetaFrame(0x800006, 1, 2, 3, 4, 5, 6, "x", Sum::kWrong), false, 5, 6, "x"},
      {"ends in text", MetaFrame(0x800006, 1, 2, 3, 4, 5, 6, "long text").substr(0, 12 + 36 + 3), false, 5, 6, ""},
      {"ends in checksum", MetaFrame(0x800007, 1, 2, 3, 4, 5, 0, "t").substr(0, 12 + 33 + 2), false, 5, 0, "t"},
      {"shorter than fixed part", MetaFrame(0x800006, 1, 2, 3, 4, 5, 6, "", Sum::kZero, 35), false, 0, 0, ""},
      {"json fixed part exactly", MetaFrame(0x800007, 1, 2, 3, 4, 5, 0, "", Sum::kRight, 32), true, 5, 0, ""},
      {"top bit length", MetaFrame(0x800006, 1, 2, 3, 4, 5, 6, "", Sum::kZero, 0x80000024), false, 0, 0, ""},
      {"top bit on another type", Frame(0x800004, "", Sum::kZero, 0x80000008), false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    const CreateSelectObjectMetaResult r("bucket", "key", "req", std::make_shared<std::stringstream>(c.body));
    EXPECT_EQ(r.ParseDone(), c.parsed) << c.name;
    EXPECT_EQ(r.RowsCount(), c.rows) << c.name;
    EXPECT_EQ(r.ColumnsCount(), c.columns) << c.name;
    EXPECT_EQ(r.ErrorMessage(), c.error) << c.name;
    EXPECT_EQ(r.RequestId(), "req");
    EXPECT_EQ(r.Bucket(), "bucket");
  }
  // The offset and row count need more than 32 bits, so a reader that truncated them would fail
  // here. Status -2 is written as 0xFFFFFFFE and must regain its sign.
  const CreateSelectObjectMetaResult full("b", "k", "r",
                                          std::make_shared<std::stringstream>(MetaFrame(
                                              0x800006, 0xFFFFFFFFFFull, 77, -2, 3, 1ull << 40, 9, "")));
  EXPECT_EQ(full.Offset(), 0xFFFFFFFFFFull);
  EXPECT_EQ(full.TotalScannedBytes(), 77u);
  EXPECT_EQ(full.Status(), -2);
  EXPECT_EQ(full.SplitsCount(), 3u);
  EXPECT_EQ(full.RowsCount(), 1ull << 40);
  const CreateSelectObjectMetaResult unset;
  // A result never given a body is not parsed, whereas an empty body counts as parsed.
  EXPECT_FALSE(unset.ParseDone());
  EXPECT_EQ(unset.Status(), 0);
  EXPECT_EQ(unset.ErrorMessage(), "");
}

TEST(SelectMetaRequestTest, BodyAndValidation) {
  CSVInputFormat csv;
  CreateSelectObjectMetaRequest request("bucket", "key");
  EXPECT_EQ(request.Validate(), 101064);
  request.setInputFormat(csv);
  request.setOverWriteIfExists(true);
  EXPECT_EQ(request.Validate(), 0);
  // The meta request must pass 2 as the flag, and its root element depends on the format's type.
  EXPECT_EQ(Read(request.Body()), "<CsvMetaRequest>\n" + csv.ToXML(2) +
                                      "<OverwriteIfExists>true</OverwriteIfExists>\n</CsvMetaRequest>\n");
  EXPECT_EQ(request.Parameters(), (ParameterCollection{{"x-yorb-process", "csv/meta"}}));
  EXPECT_TRUE(request.Flags() & REQUEST_FLAG_CONTENTMD5);
  JSONInputFormat json;
  // Parameters and body are worked out from the current format on each call, so replacing it
  // switches both from CSV to JSON.
  request.setInputFormat(json);
  EXPECT_EQ(request.Parameters().at("x-yorb-process"), "json/meta");
  // rfind() with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(Read(request.Body()).rfind("<JsonMetaRequest>\n", 0), 0u);

  const ProcessObjectRequest process("bucket", "key", "image/resize,w_100");
  EXPECT_EQ(Read(process.Body()), "x-yorb-process=image/resize,w_100");
  // The instruction travels in the body, so the query parameter is present but empty.
  EXPECT_EQ(process.Parameters(), (ParameterCollection{{"x-yorb-process", ""}}));
}

}  // namespace
}  // namespace NimbusCloud::YORB
