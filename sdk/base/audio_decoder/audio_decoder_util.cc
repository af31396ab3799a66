// Path helpers of the audio decoder: URL masking for log lines and the local
// file checks made before a file reaches the demuxers.
#include "sdk/base/audio_decoder/audio_decoder_util.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

namespace zuv::base {

namespace {

bool IsUrlEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>';
}

// One URL (from its scheme's "://" on) with its secrets masked.
std::string MaskOneUrl(const std::string& url) {
  std::string out;
  size_t authority_end = url.find_first_of("/?#");
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string authority = url.substr(0, authority_end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = "******" + authority.substr(at);
  out += authority;
  size_t query = url.find('?', authority_end);
  if (query == std::string::npos) return out + url.substr(authority_end);
  out += url.substr(authority_end, query + 1 - authority_end);
  size_t fragment = url.find('#', query);
  std::string params = url.substr(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
  size_t pos = 0;
  while (true) {
    size_t amp = params.find('&', pos);
    std::string pair = params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    out += eq == std::string::npos ? pair : pair.substr(0, eq + 1) + "******";
    if (amp == std::string::npos) break;
    out += '&';
    pos = amp + 1;
  }
  if (fragment != std::string::npos) out += url.substr(fragment);
  return out;
}

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

std::string MaskUrlSecrets(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t sep = text.find("://", pos);
    if (sep == std::string::npos) break;
    size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && !IsUrlEnd(text[end])) ++end;
    out += text.substr(pos, start - pos);
    out += MaskOneUrl(text.substr(start, end - start));
    pos = end;
  }
  return out + text.substr(pos);
}

bool IsNetworkAudioPath(const std::string& path) {
  return strncasecmp(path.c_str(), "http://", 7) == 0 || strncasecmp(path.c_str(), "https://", 8) == 0;
}

std::string CheckLocalAudioFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "no such file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "not readable";
  unsigned char header[12];
  if (!in.read(reinterpret_cast<char*>(header), sizeof(header))) return "";  // too short to be a RIFF file
  if (memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0) return "";
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (uint64_t(Le32(header + 4)) + 8 > file_size) return "RIFF size beyond the end of the file";
  // Walk the chunks: every declared size must fit the file, fmt must come
  // before data and describe PCM-like audio the mixing takes.
  uint64_t offset = 12;
  bool have_fmt = false;
  while (offset + 8 <= file_size) {
    unsigned char chunk[8];
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) return "unreadable chunk header";
    const uint64_t size = Le32(chunk + 4);
    if (offset + 8 + size > file_size) return "chunk size beyond the end of the file";
    if (memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 16 || !in.read(reinterpret_cast<char*>(fmt), 16)) return "short fmt chunk";
      const uint16_t channels = Le16(fmt + 2);
      const uint32_t rate = Le32(fmt + 4);
      if (channels < 1 || channels > kMaxSourceChannels) return "unsupported channel count";
      if (rate < kMinSourceRate || rate > kMaxSourceRate) return "unsupported sample rate";
      have_fmt = true;
    } else if (memcmp(chunk, "data", 4) == 0) {
      return have_fmt ? "" : "data before fmt";
    }
    offset += 8 + size + (size & 1);
  }
  return "no data chunk";
}

}  // namespace zuv::base
