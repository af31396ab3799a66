// A parsed URL: scheme, user information, host, port, path, query, fragment.
// Nothing is percent-encoded here; callers encode keys and parameters first.
#pragma once

#include <cstdint>
#include <string>

namespace NimbusCloud::YORB {

class Url {
 public:
  Url() = default;
  explicit Url(const std::string& text);

  void fromString(const std::string& text);
  std::string toString() const;

  void setScheme(const std::string& scheme);
  const std::string& scheme() const { return scheme_; }
  void setUserName(const std::string& v) { user_name_ = v; }
  const std::string& userName() const { return user_name_; }
  void setPassword(const std::string& v) { password_ = v; }
  const std::string& password() const { return password_; }
  void setHost(const std::string& host);
  const std::string& host() const { return host_; }
  void setPort(int32_t port) { port_ = port; }
  int32_t port() const { return port_; }
  void setPath(const std::string& v) { path_ = v; }
  const std::string& path() const { return path_; }
  void setQuery(const std::string& v) { query_ = v; }
  const std::string& query() const { return query_; }
  void setFragment(const std::string& v) { fragment_ = v; }
  const std::string& fragment() const { return fragment_; }

  void setUserInfo(const std::string& text);
  std::string userInfo() const;
  void setAuthority(const std::string& text);
  std::string authority() const;

  bool hasQuery() const { return !query_.empty(); }
  bool hasFragment() const { return !fragment_.empty(); }
  bool isEmpty() const;
  bool isValid() const;
  void clear();

  bool operator==(const Url& o) const;
  bool operator!=(const Url& o) const { return !(*this == o); }

 private:
  std::string scheme_;
  std::string user_name_;
  std::string password_;
  std::string host_;
  std::string path_;
  int32_t port_ = -1;
  std::string query_;
  std::string fragment_;
};

}  // namespace NimbusCloud::YORB
