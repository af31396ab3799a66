#include "object_storage/http/url.h"

#include <cctype>
#include <cstdlib>

namespace NimbusCloud::YORB {

namespace {
std::string Lowered(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

Url::Url(const std::string& text) {
  if (!text.empty()) fromString(text);
}

void Url::clear() {
  scheme_.clear();
  user_name_.clear();
  password_.clear();
  host_.clear();
  path_.clear();
  port_ = -1;
  query_.clear();
  fragment_.clear();
}

void Url::fromString(const std::string& text) {
  clear();
  if (text.empty()) return;
  std::string rest = text;
  std::string scheme;
  if (auto p = rest.find("://"); p != std::string::npos) {
    scheme = rest.substr(0, p);
    rest.erase(0, p + 3);
  }
  std::string fragment;
  if (auto p = rest.find('#'); p != std::string::npos) {
    fragment = rest.substr(p + 1);
    rest.resize(p);
  }
  std::string query;
  if (auto p = rest.find('?'); p != std::string::npos) {
    query = rest.substr(p + 1);
    rest.resize(p);
  }
  std::string path = "/";
  if (auto p = rest.find('/'); p != std::string::npos) {
    path = rest.substr(p);
    rest.resize(p);
  }
  setScheme(scheme);
  setAuthority(rest);
  setPath(path);
  setQuery(query);
  setFragment(fragment);
}

void Url::setScheme(const std::string& scheme) { scheme_ = Lowered(scheme); }
void Url::setHost(const std::string& host) { host_ = Lowered(host); }

void Url::setUserInfo(const std::string& text) {
  if (text.empty()) {
    user_name_.clear();
    password_.clear();
    return;
  }
  if (auto p = text.find(':'); p != std::string::npos) {
    user_name_ = text.substr(0, p);
    password_ = text.substr(p + 1);
  } else {
    user_name_ = text;
  }
}

void Url::setAuthority(const std::string& text) {
  if (text.empty()) {
    user_name_.clear();
    password_.clear();
    host_.clear();
    port_ = -1;
    return;
  }
  std::string user_info;
  std::string host_part = text;
  if (auto p = text.find('@'); p != std::string::npos) {
    user_info = text.substr(0, p);
    host_part = text.substr(p + 1);
  }
  std::string host = host_part;
  std::string port_text;
  if (auto p = host_part.find(':'); p != std::string::npos) {
    host = host_part.substr(0, p);
    port_text = host_part.substr(p + 1);
  }
  setUserInfo(user_info);
  setHost(host);
  setPort(port_text.empty() ? -1 : static_cast<int32_t>(std::strtol(port_text.c_str(), nullptr, 10)));
}

bool Url::isEmpty() const {
  return scheme_.empty() && user_name_.empty() && password_.empty() && host_.empty() && path_.empty() &&
         query_.empty() && fragment_.empty() && port_ == -1;
}

bool Url::isValid() const {
  if (isEmpty() || host_.empty()) return false;
  return !user_name_.empty() || password_.empty();
}

std::string Url::userInfo() const {
  if (!isValid()) return {};
  std::string out = user_name_;
  if (!password_.empty()) out += ":" + password_;
  return out;
}

std::string Url::authority() const {
  if (!isValid()) return {};
  std::string out;
  std::string info = userInfo();
  if (!info.empty()) out = info + "@";
  out += host_;
  if (port_ != -1) out += ":" + std::to_string(port_);
  return out;
}

std::string Url::toString() const {
  if (!isValid()) return {};
  std::string out;
  if (!scheme_.empty()) out = scheme_ + "://";
  out += authority();
  out += path_.empty() ? "/" : path_;
  if (!query_.empty()) out += "?" + query_;
  if (!fragment_.empty()) out += "#" + fragment_;
  return out;
}

bool Url::operator==(const Url& o) const {
  return scheme_ == o.scheme_ && user_name_ == o.user_name_ && password_ == o.password_ && host_ == o.host_ &&
         path_ == o.path_ && port_ == o.port_ && query_ == o.query_ && fragment_ == o.fragment_;
}

}  // namespace NimbusCloud::YORB
