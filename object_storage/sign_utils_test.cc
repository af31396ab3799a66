/*
 * Checks the canonical text of a request, its signature, and the credentials read from the
 * environment. The first cases compare literal inputs with literal texts; a JSON file then
 * supplies further vectors, whose canonical texts are built and signed in sequence, so that both
 * steps are checked together. The credentials case changes the environment of the whole process
 * and clears its variables again at its end.
 */
#include "object_storage/sign_utils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <fstream>

#include "object_storage/auth/credentials.h"

namespace NimbusCloud::YORB {
namespace {

TEST(SignUtilsTest, CanonicalStringEdgeCases) {
  struct Case {
    const char* name;
    std::string method, resource;
    HeaderCollection headers;
    ParameterCollection parameters;
    std::string expected;
  };
  // The date fills the fourth line of the text, after method, MD5 and content type. A missing MD5
  // or type still leaves its empty line, hence the three newlines after GET in the bare case.
  const std::string d = "Tue, 05 Mar 2024 14:07:09 GMT";
  const Case cases[] = {
      {"bare get", "GET", "/b/k", {}, {}, "GET\n\n\n" + d + "\n/b/k"},
      {"content headers in any case",
       "PUT",
       "/b/k",
       {{"content-md5", "m"}, {"CONTENT-TYPE", "t"}, {"Content-Length", "3"}},
       {},
       "PUT\nm\nt\n" + d + "\n/b/k"},
      {"trimmed meta", "PUT", "/b/k", {{" X-Yorb-Meta-A ", " v "}}, {}, "PUT\n\n\n" + d + "\nx-yorb-meta-a:v\n/b/k"},
      {"no dash, not signed", "GET", "/b/k", {{"x-yorbmeta", "v"}}, {}, "GET\n\n\n" + d + "\n/b/k"},
      {"yorb headers ordered",
       "GET",
       "/b/k",
       {{"x-yorb-b", "2"}, {"X-Yorb-A", "1"}},
       {},
       "GET\n\n\n" + d + "\nx-yorb-a:1\nx-yorb-b:2\n/b/k"},
      {"bare signed name", "GET", "/b/", {}, {{"acl", ""}, {"max-keys", "100"}}, "GET\n\n\n" + d + "\n/b/?acl"},
      {"byte order",
       "PUT",
       "/b/k",
       {},
       {{"uploadId", "7"}, {"partNumber", "1"}, {"foo", "3"}},
       "PUT\n\n\n" + d + "\n/b/k?partNumber=1&uploadId=7"},
      {"case-sensitive names", "GET", "/b/", {}, {{"ACL", ""}}, "GET\n\n\n" + d + "\n/b/"},
      {"values unencoded",
       "GET",
       "/b/a b/\xC3\xA9",
       {},
       {{"response-content-disposition", "attachment; filename=a b"}},
       "GET\n\n\n" + d + "\n/b/a b/\xC3\xA9?response-content-disposition=attachment; filename=a b"},
  };
  for (const Case& c : cases) {
    SignUtils sign("1.0");
    sign.BuildCanonicalString(c.method, c.resource, d, c.headers, c.parameters);
    EXPECT_EQ(sign.CanonicalString(), c.expected) << c.name;
  }
  // The RTMP text has neither method nor date: the expiry, one name:value line per parameter, then
  // the resource. The parameters are handed over in reverse here and must come out in byte order.
  SignUtils rtmp("1.0");
  rtmp.BuildRtmpCanonicalString("1700000000", "/b/c", {{"security-token", "t"}, {"playlistName", "p.m3u8"}});
  EXPECT_EQ(rtmp.CanonicalString(), "1700000000\nplaylistName:p.m3u8\nsecurity-token:t\n/b/c");
  // Pins the size of the key set, so that a key added or dropped unawares fails here.
  EXPECT_EQ(SignedSubResources().size(), 53u);
}

TEST(SignerTest, HmacSha1) {
  HmacSha1Signer signer;
  EXPECT_EQ(signer.generate("", "secret"), "");
  const std::string sig = signer.generate("GET\n\n\nd\n/", "secret");
  // SHA-1 yields 20 bytes, six groups of three and two left over, so Base64 gives 7 * 4 = 28
  // characters, the last a single '='.
  EXPECT_EQ(sig.size(), 28u);
  EXPECT_EQ(sig.back(), '=');
  EXPECT_NE(signer.generate("GET\n\n\nd\n/", "other"), sig);
  EXPECT_EQ(signer.name(), "HMAC-SHA1");
  EXPECT_EQ(signer.version(), "1.0");
}

// Hand-worked texts and signatures that the test store checks as well: two
// independent readings of the scheme meet here.
TEST(SignUtilsTest, HandWorkedVectors) {
  std::ifstream in(VELA_OBJECT_STORE_VECTORS);
  ASSERT_TRUE(in.good()) << VELA_OBJECT_STORE_VECTORS;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
  HmacSha1Signer signer;
  int checked = 0;
  for (const Json::Value& v : root["vectors"]) {
    const std::string kind = v["kind"].asString();
    const std::string name = v["name"].asString();
    if (kind == "hmac") {
      EXPECT_EQ(signer.generate(v["text"].asString(), v["secret"].asString()), v["signature"].asString()) << name;
      ++checked;
      continue;
    }
    ParameterCollection parameters;
    // Each parameter is a [name, value] array; a name given twice keeps its last value.
    for (const Json::Value& p : v["parameters"]) parameters[p[0].asString()] = p[1].asString();
    SignUtils sign("1.0");
    if (kind == "rtmp") {
      sign.BuildRtmpCanonicalString(v["expires"].asString(), v["resource"].asString(), parameters);
    } else {
      HeaderCollection headers;
      for (const Json::Value& h : v["headers"]) headers[h[0].asString()] = h[1].asString();
      sign.BuildCanonicalString(v["method"].asString(), v["resource"].asString(), v["date"].asString(), headers,
                                parameters);
    }
    EXPECT_EQ(sign.CanonicalString(), v["canonical"].asString()) << name;
    // Signs the text just built rather than the one in the file, which ties the two steps
    // together.
    EXPECT_EQ(signer.generate(sign.CanonicalString(), v["secret"].asString()), v["signature"].asString()) << name;
    ++checked;
  }
  // A missing or empty "vectors" array would run the loop zero times and pass; the lower bound
  // rules that out.
  EXPECT_GE(checked, 20);
}

TEST(CredentialsTest, EnvironmentProviderNeedsTheKeyId) {
  // The key id may be inherited from the calling shell, so it goes first; the other two are set to
  // show that they do not suffice alone.
  unsetenv("YORB_ACCESS_KEY_ID");
  setenv("YORB_ACCESS_KEY_SECRET", "s", 1);
  setenv("YORB_SESSION_TOKEN", "t", 1);
  EnvironmentVariableCredentialsProvider provider;
  Credentials c = provider.getCredentials();
  // The joined text is empty only when all three parts are.
  EXPECT_EQ(c.AccessKeyId() + c.AccessKeySecret() + c.SecurityToken(), "");
  setenv("YORB_ACCESS_KEY_ID", "id", 1);
  // The same provider must see the new variable, so the environment has to be read at the call,
  // not once at construction.
  c = provider.getCredentials();
  EXPECT_EQ(c.AccessKeyId(), "id");
  EXPECT_EQ(c.AccessKeySecret(), "s");
  EXPECT_EQ(c.SecurityToken(), "t");
  unsetenv("YORB_ACCESS_KEY_ID");
  unsetenv("YORB_ACCESS_KEY_SECRET");
  unsetenv("YORB_SESSION_TOKEN");
}

}  // namespace
}  // namespace NimbusCloud::YORB
