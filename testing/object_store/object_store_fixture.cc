/*
 * Runs an object store as a Python child process and lets tests steer and inspect it. Start writes
 * a JSON config file, spawns the server script and takes its port from a READY line. From then on,
 * control travels over two pipes: a method builds a JSON command, Ok sends it through Command as
 * one line, and one reply line comes back to be unpacked into plain structs. Larger object data
 * goes through files named after the config file instead of the pipes. The destructor asks the
 * child to quit, reaps it and removes the config file.
 */
#include "testing/object_store/object_store_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "testing/common/child_lines.h"
#include "testing/common/child_process.h"

namespace vela::testing {

namespace {

// An empty indentation makes the writer put the whole value on one line. The command protocol
// depends on this: newline ends a command, and a newline inside a string is written as an escape,
// so it cannot split one.
std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// The isObject test matters because callers go on to index the value by member name, which jsoncpp
// treats as an error on an array or a plain scalar.
bool Parse(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(b, in, out, &errors) && out->isObject();
}

// Headers become an array of two-element arrays, not a JSON object, so that their order and any
// repeated names survive. Two "x: 1" and "x: 2" headers give [["x","1"],["x","2"]]; an object
// would hold just one of them.
Json::Value Pairs(const ObjectStoreHeaders& pairs) {
  Json::Value a(Json::arrayValue);
  for (const auto& [n, v] : pairs) {
    Json::Value p(Json::arrayValue);
    p.append(n);
    p.append(v);
    a.append(p);
  }
  return a;
}

// Inverse of Pairs: element 0 is the name and element 1 the value, in the order received.
ObjectStoreHeaders ReadPairs(const Json::Value& a) {
  ObjectStoreHeaders out;
  for (const auto& p : a)
    out.emplace_back(p[0].asString(), p[1].asString());
  return out;
}

// Header names compare without regard to case, and the first match wins. An absent header and one
// with an empty value both give an empty string; HasHeader tells the two apart.
std::string FindHeader(const ObjectStoreHeaders& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0)
      return v;
  }
  return std::string();
}

// The result has two digits per byte, so RandomHex(4) yields 8 characters. Each pass draws a new
// number and keeps its low 8 bits.
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which PercentDecode uses to recognise an
// incomplete or false escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied as it stands, and '+' is not turned into a
// space. "%41+%4" therefore becomes "A+%4".
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Skips the two digits just used; the loop's own increment then steps over the '%'.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Collects 6 bits per character and emits a byte as soon as 8 are waiting. Characters outside the
// alphabet, '=' and line breaks among them, are skipped. For "TWE=", T and W give 12 bits: 'M'
// comes out and 4 bits remain; E raises them to 10, 'a' comes out, and the last 2 bits are
// dropped.
std::string Base64Decode(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    // Old bits run off the top of the unsigned value on long input. This does no harm, since fewer
    // than 8 bits are pending when a character arrives and the mask below cuts out a single byte.
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string ObjectStoreRequest::Header(const std::string& name) const { return FindHeader(headers, name); }

bool ObjectStoreRequest::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0)
      return true;
  }
  return false;
}

// Splits first and decodes afterwards, so an escaped "%26" or "%3D" stays part of its name or
// value. A name without '=' maps to an empty string, and a repeated name keeps its last value.
// "uploads&k=a%26b=c" gives uploads -> "" and k -> "a&b=c".
std::map<std::string, std::string> ObjectStoreRequest::Query() const {
  std::map<std::string, std::string> out;
  std::stringstream ss(query);
  std::string item;
  while (std::getline(ss, item, '&')) {
    if (item.empty())
      continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos)
      out[PercentDecode(item)] = "";
    else
      out[PercentDecode(item.substr(0, eq))] = PercentDecode(item.substr(eq + 1));
  }
  return out;
}

std::string StoredObject::Header(const std::string& name) const { return FindHeader(headers, name); }

std::string ObjectStoreCanonicalVectorsPath() { return VELA_OBJECT_STORE_VECTORS; }

// Returns null on failure, with a message on stderr in most cases. The config file must be
// complete before the child starts, as its path is the child's sole argument besides the script.
std::unique_ptr<ObjectStoreServer> ObjectStoreServer::Start(TestPki& pki, const Options& options) {
  if (!pki.ok()) {
    fprintf(stderr, "ObjectStoreServer: no PKI\n");
    return nullptr;
  }
  std::string cert = options.cert;
  if (cert.empty()) {
    cert = "object-store";
    if (!pki.MakeLeaf(cert, {options.domain, "*." + options.domain}, {"127.0.0.1"})) {
      fprintf(stderr, "ObjectStoreServer: cannot make the leaf certificate\n");
      return nullptr;
    }
  }
  std::vector<ObjectStoreCredentials> credentials = options.credentials;
  // The default pair holds one credential without a token and one with a token, so long_term and
  // temporary each find their own kind. credentials_ is thereby never empty, which their fallback
  // to front() relies on.
  if (credentials.empty()) {
    credentials.push_back({"vela-key-" + RandomHex(4), "vela-secret-" + RandomHex(12), ""});
    credentials.push_back({"STS.vela-temp-" + RandomHex(4), "vela-temp-secret-" + RandomHex(12),
                           "vela-token-" + RandomHex(16)});
  }

  Json::Value config;
  // Setting the array type up front makes an empty list go out as [] and not as null. The same
  // holds for buckets and custom_domains below.
  config["credentials"] = Json::Value(Json::arrayValue);
  for (const auto& c : credentials) {
    Json::Value item;
    item["id"] = c.id;
    item["secret"] = c.secret;
    item["token"] = c.token;
    config["credentials"].append(item);
  }
  config["buckets"] = Json::Value(Json::arrayValue);
  for (const auto& b : options.buckets)
    config["buckets"].append(b);
  config["cert"] = pki.cert_file(cert);
  config["key"] = pki.key_file(cert);
  config["domain"] = options.domain;
  config["custom_domains"] = Json::Value(Json::objectValue);
  for (const auto& [host, bucket] : options.custom_domains)
    config["custom_domains"][host] = bucket;
  config["skew_limit_s"] = options.skew_limit_s;

  // The process id separates test processes that share the PKI directory, and the counter
  // separates servers within one process. The uniqueness also covers the ".object" and ".read"
  // files, whose names are built from this path.
  static std::atomic<int> counter{0};
  const std::string config_path = pki.dir() + "/vela-object-store-" + std::to_string(getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1)) + ".json";
  {
    std::ofstream out(config_path);
    out << Compact(config);
    if (!out) {
      fprintf(stderr, "ObjectStoreServer: cannot write %s\n", config_path.c_str());
      return nullptr;
    }
  }

  // A store that went away must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // in_pipe carries commands to the child and out_pipe carries its replies. Close-on-exec keeps
  // these descriptors from leaking into other programs the test executes, where a stray copy of a
  // write end would hold back end-of-file.
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0)
    return nullptr;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return nullptr;
  }
  pid_t pid = -1;
  std::string error;
  const bool started = SpawnChild({VELA_PYTHON3, VELA_OBJECT_STORE_SERVER_SCRIPT, config_path},
                                  {in_pipe[0], out_pipe[1], 2}, &pid, &error);
  // The parent gives up its copies of the child's ends whether or not the spawn worked. If it kept
  // out_pipe[1] open, reading from out_pipe[0] could not reach end-of-file after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (!started) {
    fprintf(stderr, "ObjectStoreServer: %s\n", error.c_str());
    close(in_pipe[1]);
    close(out_pipe[0]);
    return nullptr;
  }
  // From here the object owns the process, both pipe ends and the config file, so a plain return
  // on failure below cleans them up through the destructor.
  std::unique_ptr<ObjectStoreServer> server(new ObjectStoreServer());
  server->pid_ = pid;
  server->to_child_ = in_pipe[1];
  server->from_child_ = out_pipe[0];
  server->domain_ = options.domain;
  server->ca_file_ = pki.ca_file();
  server->config_path_ = config_path;
  server->buckets_ = options.buckets;
  server->credentials_ = credentials;
  std::string line;
  if (!server->ReadLine(&line, 20000) || line.rfind("READY ", 0) != 0) {
    fprintf(stderr, "ObjectStoreServer: no READY line (got \"%s\")\n", line.c_str());
    return nullptr;
  }
  // "READY " is 6 characters long, so "READY 8080" gives 8080. atoi yields 0 for text that is not
  // a number, and the next test rejects that.
  server->port_ = atoi(line.c_str() + 6);
  if (server->port_ <= 0)
    return nullptr;
  return server;
}

// Shutdown goes from gentle to forced: a quit command, then closing the command pipe, then about 3
// seconds of polling (300 rounds of 10 ms), then SIGKILL. The outcome of quit is ignored because
// the child may already be gone.
ObjectStoreServer::~ObjectStoreServer() {
  if (to_child_ >= 0) {
    std::string reply;
    Command("{\"op\":\"quit\"}", &reply);
    close(to_child_);
  }
  if (pid_ > 0) {
    for (int i = 0; i < 300; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped. Without it the block below would signal a process id that the
        // system may have given to another process.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends, and it collects the exit status that
      // would otherwise leave a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0)
    close(from_child_);
  if (!config_path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(config_path_, ec);
  }
}

std::string ObjectStoreServer::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string ObjectStoreServer::http_endpoint() const { return "http://" + address(); }
std::string ObjectStoreServer::https_endpoint() const { return "https://" + address(); }
std::string ObjectStoreServer::https_domain_endpoint() const {
  return "https://" + domain_ + ":" + std::to_string(port_);
}

std::vector<std::string> ObjectStoreServer::resolve(const std::vector<std::string>& buckets) const {
  const std::string tail = ":" + std::to_string(port_) + ":127.0.0.1";
  std::vector<std::string> out = {domain_ + tail};
  for (const auto& b : buckets)
    out.push_back(b + "." + domain_ + tail);
  return out;
}

// An empty token marks a long-term credential. If the options supplied only temporary ones, the
// first of those is returned instead; temporary mirrors this.
const ObjectStoreCredentials& ObjectStoreServer::long_term() const {
  for (const auto& c : credentials_) {
    if (c.token.empty())
      return c;
  }
  return credentials_.front();
}

const ObjectStoreCredentials& ObjectStoreServer::temporary() const {
  for (const auto& c : credentials_) {
    if (!c.token.empty())
      return c;
  }
  return credentials_.front();
}

bool ObjectStoreServer::ReadLine(std::string* line, int timeout_ms) {
  return ReadChildLine(from_child_, &buffer_, line, timeout_ms);
}

// Sends one line and waits for one line. Replies are paired with commands purely by order, so
// calls on one server must not overlap. The line must not contain a newline of its own.
bool ObjectStoreServer::Command(const std::string& line, std::string* reply) {
  if (to_child_ < 0)
    return false;
  std::string out = line + "\n";
  size_t done = 0;
  // write may accept just part of a long line, so the loop continues from the first unsent byte.
  while (done < out.size()) {
    ssize_t n = write(to_child_, out.data() + done, out.size() - done);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  // Reading or saving a large object takes a while.
  return ReadLine(reply, 60000);
}

namespace {

// Common path for the command methods. It fails when the exchange breaks down, when the reply is
// not a JSON object, or when its "ok" is not true; the last case also prints the operation and the
// reply. On failure reply_out is left untouched, so callers must check the result before reading
// it.
bool Ok(ObjectStoreServer* server, const Json::Value& cmd, Json::Value* reply_out = nullptr) {
  std::string reply;
  Json::Value parsed;
  if (!server->Command(Compact(cmd), &reply) || !Parse(reply, &parsed))
    return false;
  if (!parsed["ok"].asBool()) {
    fprintf(stderr, "ObjectStoreServer: %s -> %s\n", cmd["op"].asString().c_str(), reply.c_str());
    return false;
  }
  if (reply_out)
    *reply_out = parsed;
  return true;
}

}  // namespace

// Sends one match rule with its list of faults, in the order given. All fields are sent, including
// those left at their defaults, and the server decides how to apply them.
bool ObjectStoreServer::AddFault(const ObjectStoreMatch& match, const std::vector<ObjectStoreFault>& faults) {
  Json::Value cmd;
  cmd["op"] = "fault";
  cmd["match"]["method"] = match.method;
  cmd["match"]["bucket"] = match.bucket;
  cmd["match"]["key"] = match.key;
  cmd["match"]["op"] = match.op;
  cmd["match"]["part"] = match.part;
  cmd["faults"] = Json::Value(Json::arrayValue);
  for (const auto& f : faults) {
    Json::Value item;
    item["times"] = f.times;
    item["status"] = f.status;
    item["code"] = f.code;
    item["message"] = f.message;
    item["body"] = f.body;
    item["headers"] = Pairs(f.headers);
    item["perform"] = f.perform;
    // The casts name the 64-bit integer type of Json::Value explicitly, as it has constructors for
    // several integer types.
    item["error_body_bytes"] = Json::Int64(f.error_body_bytes);
    item["drop_request_after"] = Json::Int64(f.drop_request_after);
    item["drop_response_after"] = Json::Int64(f.drop_response_after);
    item["stall_ms"] = f.stall_ms;
    item["stall_at"] = Json::Int64(f.stall_at);
    item["throttle_bytes_per_s"] = Json::Int64(f.throttle_bytes_per_s);
    item["crc"] = f.crc;
    item["delay_ms"] = f.delay_ms;
    item["drop_answer"] = f.drop_answer;
    item["drip_ms"] = f.drip_ms;
    item["endless_head"] = f.endless_head;
    item["endless_unit"] = f.endless_unit;
    item["parts_listing"] = f.parts_listing;
    cmd["faults"].append(item);
  }
  return Ok(this, cmd);
}

bool ObjectStoreServer::ClearFaults() {
  Json::Value cmd;
  cmd["op"] = "clear_faults";
  return Ok(this, cmd);
}

bool ObjectStoreServer::SetClockOffset(int64_t seconds) {
  Json::Value cmd;
  cmd["op"] = "clock";
  cmd["offset_s"] = Json::Int64(seconds);
  return Ok(this, cmd);
}

bool ObjectStoreServer::PutObject(const std::string& bucket, const std::string& key, const std::string& data,
                                  const ObjectStoreHeaders& headers) {
  // Through a file: the pipe then carries no Base64 of a large object.
  const std::string path = config_path_ + ".object";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
      return false;
  }
  // The inner scope has closed the stream by now, so the file is complete when the server is told
  // its path. It is removed only once the reply has come, whether the command succeeded or not.
  const bool ok = PutObjectFromFile(bucket, key, path, headers);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ok;
}

// Just the path crosses the pipe, so the file must be readable by the child process. It is not
// deleted here and remains the caller's.
bool ObjectStoreServer::PutObjectFromFile(const std::string& bucket, const std::string& key, const std::string& path,
                                          const ObjectStoreHeaders& headers) {
  Json::Value cmd;
  cmd["op"] = "put_object";
  cmd["bucket"] = bucket;
  cmd["key"] = key;
  cmd["file"] = path;
  cmd["headers"] = Pairs(headers);
  return Ok(this, cmd);
}

// An empty result means either that the object does not exist or that the command failed; a
// refused command also leaves a message on stderr. The contents are fetched only if with_data is
// set, otherwise data stays empty.
std::optional<StoredObject> ObjectStoreServer::Object(const std::string& bucket, const std::string& key,
                                                       bool with_data) {
  Json::Value cmd;
  cmd["op"] = "object";
  cmd["bucket"] = bucket;
  cmd["key"] = key;
  const std::string path = config_path_ + ".read";
  if (with_data)
    cmd["save"] = path;
  Json::Value reply;
  if (!Ok(this, cmd, &reply) || !reply["exists"].asBool())
    return std::nullopt;
  StoredObject out;
  out.type = reply["type"].asString();
  out.size = reply["size"].asInt64();
  out.etag = reply["etag"].asString();
  // The checksum travels as decimal text, and stoull covers the full unsigned range:
  // 18446744073709551615 fits here but not in a signed 64-bit integer. It throws on text without a
  // number, so the reply must hold one.
  out.crc64 = std::stoull(reply["crc64"].asString());
  out.last_modified = reply["last_modified"].asString();
  out.headers = ReadPairs(reply["headers"]);
  if (with_data) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // For an empty object this inserts nothing and sets the fail bit on ss, yet str() still
    // returns the correct empty string.
    ss << in.rdbuf();
    out.data = ss.str();
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return out;
}

// Same command as Object with the caller's own path, and the saved file is left in place. True
// requires both a successful command and an existing object.
bool ObjectStoreServer::SaveObject(const std::string& bucket, const std::string& key, const std::string& path) {
  Json::Value cmd;
  cmd["op"] = "object";
  cmd["bucket"] = bucket;
  cmd["key"] = key;
  cmd["save"] = path;
  Json::Value reply;
  return Ok(this, cmd, &reply) && reply["exists"].asBool();
}

bool ObjectStoreServer::DeleteObject(const std::string& bucket, const std::string& key) {
  Json::Value cmd;
  cmd["op"] = "delete_object";
  cmd["bucket"] = bucket;
  cmd["key"] = key;
  return Ok(this, cmd);
}

// A failed command and a bucket without keys both give an empty list.
std::vector<std::string> ObjectStoreServer::Keys(const std::string& bucket) {
  Json::Value cmd;
  cmd["op"] = "keys";
  cmd["bucket"] = bucket;
  Json::Value reply;
  std::vector<std::string> out;
  if (Ok(this, cmd, &reply)) {
    for (const auto& k : reply["keys"])
      out.push_back(k.asString());
  }
  return out;
}

// Takes the same file route as PutObject, under the same temporary name, but sends a separate
// operation and no headers.
bool ObjectStoreServer::ReplaceObject(const std::string& bucket, const std::string& key, const std::string& data) {
  const std::string path = config_path_ + ".object";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
      return false;
  }
  Json::Value cmd;
  cmd["op"] = "replace_object";
  cmd["bucket"] = bucket;
  cmd["key"] = key;
  cmd["file"] = path;
  const bool ok = Ok(this, cmd);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ok;
}

std::optional<StoredBucket> ObjectStoreServer::Bucket(const std::string& bucket) {
  Json::Value cmd;
  cmd["op"] = "bucket";
  cmd["bucket"] = bucket;
  Json::Value reply;
  if (!Ok(this, cmd, &reply) || !reply["exists"].asBool())
    return std::nullopt;
  StoredBucket out;
  out.storage_class = reply["storage_class"].asString();
  out.redundancy = reply["redundancy"].asString();
  out.acl = reply["acl"].asString();
  out.versioning = reply["versioning"].asString();
  // getMemberNames returns an empty list for a null value, so a reply without configs leaves the
  // map empty.
  for (const auto& name : reply["configs"].getMemberNames())
    out.configs[name] = reply["configs"][name].asString();
  // Without a worm object in the reply, worm_state keeps its default value.
  if (reply["worm"].isObject())
    out.worm_state = reply["worm"]["state"].asString();
  for (const auto& c : reply["channels"])
    out.channels.push_back(c.asString());
  return out;
}

bool ObjectStoreServer::SetSelectFrameBytes(int bytes) {
  Json::Value cmd;
  cmd["op"] = "select_frames";
  cmd["bytes"] = bytes;
  return Ok(this, cmd);
}

// Returns the uploads with their parts nested inside. As with Keys, an empty list can also mean
// that the command failed.
std::vector<StoredUpload> ObjectStoreServer::Uploads(const std::string& bucket) {
  Json::Value cmd;
  cmd["op"] = "uploads";
  cmd["bucket"] = bucket;
  Json::Value reply;
  std::vector<StoredUpload> out;
  if (!Ok(this, cmd, &reply))
    return out;
  for (const auto& u : reply["uploads"]) {
    StoredUpload upload;
    upload.upload_id = u["upload_id"].asString();
    upload.bucket = u["bucket"].asString();
    upload.key = u["key"].asString();
    upload.initiated = u["initiated"].asString();
    for (const auto& p : u["parts"]) {
      StoredPart part;
      part.number = p["number"].asInt();
      part.size = p["size"].asInt64();
      part.crc64 = std::stoull(p["crc64"].asString());
      part.etag = p["etag"].asString();
      upload.parts.push_back(std::move(part));
    }
    out.push_back(std::move(upload));
  }
  return out;
}

// Gives the count from the reply, or -1 if the command failed, so 0 still means that nothing was
// forgotten. ForgetUploads sends the same operation but selects by bucket and key instead of by
// upload id.
int ObjectStoreServer::ForgetUpload(const std::string& upload_id) {
  Json::Value cmd;
  cmd["op"] = "forget_upload";
  cmd["upload_id"] = upload_id;
  Json::Value reply;
  return Ok(this, cmd, &reply) ? reply["forgotten"].asInt() : -1;
}

int ObjectStoreServer::ForgetUploads(const std::string& bucket, const std::string& key) {
  Json::Value cmd;
  cmd["op"] = "forget_upload";
  cmd["bucket"] = bucket;
  cmd["key"] = key;
  Json::Value reply;
  return Ok(this, cmd, &reply) ? reply["forgotten"].asInt() : -1;
}

bool ObjectStoreServer::CreateBucket(const std::string& bucket) {
  Json::Value cmd;
  cmd["op"] = "create_bucket";
  cmd["bucket"] = bucket;
  return Ok(this, cmd);
}

// Fetches the server's request log, with since_seq passed on as the starting point. An empty list
// may also stand for a failed command.
std::vector<ObjectStoreRequest> ObjectStoreServer::Requests(int64_t since_seq) {
  Json::Value cmd;
  cmd["op"] = "requests";
  cmd["since"] = Json::Int64(since_seq);
  Json::Value reply;
  std::vector<ObjectStoreRequest> out;
  if (!Ok(this, cmd, &reply))
    return out;
  for (const auto& r : reply["requests"]) {
    ObjectStoreRequest req;
    req.seq = r["seq"].asInt64();
    req.connection = r["connection"].asInt();
    req.scheme = r["scheme"].asString();
    req.sni = r["sni"].asString();
    req.method = r["method"].asString();
    req.host = r["host"].asString();
    req.target = r["target"].asString();
    req.path = r["path"].asString();
    req.query = r["query"].asString();
    req.bucket = r["bucket"].asString();
    req.key = r["key"].asString();
    req.style = r["style"].asString();
    req.op = r["op"].asString();
    req.auth = r["auth"].asString();
    req.access_key_id = r["access_key_id"].asString();
    req.headers = ReadPairs(r["headers"]);
    req.body_bytes = r["body_bytes"].asInt64();
    req.sent_bytes = r["sent_bytes"].asInt64();
    req.verdict = r["verdict"].asString();
    req.message = r["message"].asString();
    req.canonical = r["canonical"].asString();
    req.status = r["status"].asInt();
    req.code = r["code"].asString();
    req.fault = r["fault"].asString();
    req.arrival_ms = r["arrival_ms"].asInt64();
    req.end_ms = r["end_ms"].asInt64();
    req.part_number = r["part_number"].asInt();
    req.sub = r["sub"].asString();
    // The body arrives as Base64 because JSON strings cannot carry arbitrary bytes.
    req.body = Base64Decode(r["body_b64"].asString());
    req.upload_id = r["upload_id"].asString();
    out.push_back(std::move(req));
  }
  return out;
}

bool ObjectStoreServer::ClearRequests() {
  Json::Value cmd;
  cmd["op"] = "clear_requests";
  return Ok(this, cmd);
}

int ObjectStoreServer::Connections() {
  Json::Value cmd;
  cmd["op"] = "stats";
  Json::Value reply;
  return Ok(this, cmd, &reply) ? reply["connections"].asInt() : -1;
}

// Has the server compute a signature from the given inputs, so a test can compare it with one made
// elsewhere. Headers and parameters keep their order and repeats. Both output pointers must be
// valid, and they are written only on success.
bool ObjectStoreServer::Sign(const std::string& method, const std::string& resource, const std::string& date,
                             const ObjectStoreHeaders& headers, const ObjectStoreHeaders& parameters,
                             const std::string& secret, std::string* canonical, std::string* signature) {
  Json::Value cmd;
  cmd["op"] = "sign";
  cmd["method"] = method;
  cmd["resource"] = resource;
  cmd["date"] = date;
  cmd["headers"] = Pairs(headers);
  cmd["parameters"] = Pairs(parameters);
  cmd["secret"] = secret;
  Json::Value reply;
  if (!Ok(this, cmd, &reply))
    return false;
  *canonical = reply["canonical"].asString();
  *signature = reply["signature"].asString();
  return true;
}

}  // namespace vela::testing
