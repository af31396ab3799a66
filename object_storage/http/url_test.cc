#include "object_storage/http/url.h"

#include <gtest/gtest.h>

#include "object_storage/http/http_message.h"

namespace NimbusCloud::YORB {
namespace {

TEST(UrlTest, SplitsEveryPartInOrder) {
  Url url("HTTPS://user:pw@Store.Vela.Test:8443/a/b?x=1/2&y#frag?z");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.userName(), "user");
  EXPECT_EQ(url.password(), "pw");
  EXPECT_EQ(url.host(), "store.vela.test");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.path(), "/a/b");
  EXPECT_EQ(url.query(), "x=1/2&y");
  EXPECT_EQ(url.fragment(), "frag?z");
  EXPECT_EQ(url.authority(), "user:pw@store.vela.test:8443");
  EXPECT_EQ(url.toString(), "https://user:pw@store.vela.test:8443/a/b?x=1/2&y#frag?z");
  EXPECT_TRUE(url.isValid());
  EXPECT_EQ(Url(url.toString()), url);
}

TEST(UrlTest, EdgeCases) {
  struct Case {
    std::string text;
    std::string scheme, host, path;
    int32_t port;
    bool valid;
    std::string printed;
  };
  const Case cases[] = {
      {"store.vela.test", "", "store.vela.test", "/", -1, true, "store.vela.test/"},
      {"h:abc", "", "h", "/", 0, true, "h:0/"},
      {"h:", "", "h", "/", -1, true, "h/"},
      {":pw@h", "", "h", "/", -1, false, ""},
      {"", "", "", "", -1, false, ""},
      {"http://h/p?q", "http", "h", "/p", -1, true, "http://h/p?q"},
      {"http://[::1]:80/", "http", "[", "/", 0, true, "http://[:0/"},
  };
  for (const Case& c : cases) {
    Url url(c.text);
    EXPECT_EQ(url.scheme(), c.scheme) << c.text;
    EXPECT_EQ(url.host(), c.host) << c.text;
    EXPECT_EQ(url.path(), c.path) << c.text;
    EXPECT_EQ(url.port(), c.port) << c.text;
    EXPECT_EQ(url.isValid(), c.valid) << c.text;
    EXPECT_EQ(url.toString(), c.printed) << c.text;
  }
  Url password_only(":pw@h");
  EXPECT_EQ(password_only.userName(), "");
  EXPECT_EQ(password_only.password(), "pw");
  EXPECT_EQ(password_only.authority(), "");
  EXPECT_EQ(password_only.userInfo(), "");
  EXPECT_TRUE(Url().isEmpty());
  EXPECT_EQ(Url().port(), -1);
}

TEST(UrlTest, SettersKeepWhatTheyDoNotName) {
  Url url("http://u:p@h/");
  url.setUserInfo("v");
  EXPECT_EQ(url.userName(), "v");
  EXPECT_EQ(url.password(), "p");
  url.setUserInfo("");
  EXPECT_EQ(url.userName(), "");
  EXPECT_EQ(url.password(), "");
  url.setHost("MiXeD");
  EXPECT_EQ(url.host(), "mixed");
  url.setAuthority("");
  EXPECT_EQ(url.host(), "");
  EXPECT_EQ(url.port(), -1);
  Url other("http://h/");
  EXPECT_NE(Url("http://h:1/"), other);
  other.clear();
  EXPECT_TRUE(other.isEmpty());
}

TEST(HeaderCollectionTest, CaseInsensitiveKeysAndOrder) {
  HttpMessage m;
  m.addHeader("Content-Length", "1");
  m.addHeader("content-length", "2");
  ASSERT_EQ(m.Headers().size(), 1u);
  EXPECT_EQ(m.Headers().begin()->first, "Content-Length");
  EXPECT_EQ(m.Header("CONTENT-LENGTH"), "2");
  EXPECT_EQ(m.Header("Absent"), "");
  m.removeHeader("CONTENT-length");
  EXPECT_FALSE(m.hasHeader("Content-Length"));
  m.removeHeader("Absent");

  HeaderCollection h{{"Expect", ""}, {"ETag", ""}, {"Date", ""}, {"ab", ""}, {"a", ""}};
  std::vector<std::string> order;
  for (const auto& [k, v] : h) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "Date", "ETag", "Expect"}));
  ParameterCollection p{{"a", ""}, {"Z", ""}};
  EXPECT_EQ(p.begin()->first, "Z");
  EXPECT_EQ(HttpResponse(std::make_shared<HttpRequest>()).statusCode(), -1);
  EXPECT_STREQ(HttpMethodToString(HttpMethod::Trace), "TRACE");
  EXPECT_STREQ(HttpMethodToString(HttpMethod::Options), "OPTIONS");
  EXPECT_STREQ(HttpSchemeToString(HttpScheme::HTTPS), "https");
}

}  // namespace
}  // namespace NimbusCloud::YORB
