#include "object_storage/model/object_meta_data.h"

#include <cstdlib>
#include <istream>

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
const std::string kEmpty;
const std::string kUserPrefix = "x-yorb-meta-";

void Put(HeaderCollection& map, const std::string& key, const std::string& value) {
  auto it = map.find(key);
  if (it != map.end())
    it->second = value;
  else
    map.emplace(key, value);
}
}  // namespace

ObjectMetaData& ObjectMetaData::operator=(const HeaderCollection& headers) {
  for (const auto& [name, value] : headers) {
    if (name.compare(0, kUserPrefix.size(), kUserPrefix) == 0)
      Put(user_, name.substr(kUserPrefix.size()), value);
    else
      Put(http_, name, value);
  }
  if (auto it = http_.find("ETag"); it != http_.end()) it->second = TrimQuotes(it->second.c_str());
  return *this;
}

const std::string& ObjectMetaData::Get(const char* name) const {
  auto it = http_.find(name);
  return it == http_.end() ? kEmpty : it->second;
}

int64_t ObjectMetaData::ContentLength() const {
  auto it = http_.find("Content-Length");
  return it == http_.end() ? -1 : std::strtoll(it->second.c_str(), nullptr, 10);
}

uint64_t ObjectMetaData::CRC64() const {
  auto it = http_.find("x-yorb-hash-crc64ecma");
  return it == http_.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

void ObjectMetaData::addHeader(const std::string& key, const std::string& value) { Put(http_, key, value); }
void ObjectMetaData::addUserHeader(const std::string& key, const std::string& value) { Put(user_, key, value); }

HeaderCollection ObjectMetaData::toHeaderCollection() const {
  HeaderCollection headers = http_;
  for (const auto& [key, value] : user_) Put(headers, kUserPrefix + key, value);
  return headers;
}

}  // namespace NimbusCloud::YORB
