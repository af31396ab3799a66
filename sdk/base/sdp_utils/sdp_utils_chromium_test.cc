// Rewritten offers of this engine against headless Chromium (in a network
// namespace of its own): Chromium takes each as a remote offer and answers
// with the first preferred codec of every section, and the engine, given the
// answer, sends with that codec.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <gtest/gtest.h>

#include "sdk/base/sdp_utils/sdp_utils_test_util.h"

namespace zuv::base {
namespace {

// A file that cannot be opened gives an empty string, so a runner that wrote no answers shows up
// later as a JSON parse failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Passes over entries that IsMediaCodecName does not accept and returns the first one left, in
// upper case to compare with first_codecs. The cast to unsigned char is needed because toupper is
// undefined for negative values.
std::string FirstSentCodec(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender) {
  for (const webrtc::RtpCodecParameters& codec : sender->GetParameters().codecs) {
    if (sdp_test::IsMediaCodecName(codec.name)) {
      std::string upper = codec.name;
      for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      return upper;
    }
  }
  return "<none>";
}

TEST(SdpUtilsChromiumTest, RewrittenOffersNegotiateTheFirstPreferredCodec) {
  auto offers = sdp_test::EngineOffers::Create();
  ASSERT_TRUE(offers);
  const std::vector<sdp_test::EngineOfferCase> cases = sdp_test::EngineOfferCases();
  std::vector<sdp_test::PreparedOffer> prepared;
  Json::Value list(Json::arrayValue);
  // The loop fills prepared and list in the order of cases, and the answers are matched by that
  // index later. The connections stay alive in prepared, because each must still hold its local
  // offer when its answer arrives.
  for (const sdp_test::EngineOfferCase& c : cases) {
    std::string error;
    prepared.push_back(sdp_test::PrepareOffer(*offers, c, &error));
    ASSERT_TRUE(prepared.back().pc) << c.name << ": " << error;
    webrtc::RTCError set =
        offers->SetLocalDescription(prepared.back().pc.get(), webrtc::SdpType::kOffer, prepared.back().rewritten);
    ASSERT_TRUE(set.ok()) << c.name << ": " << set.message();
    Json::Value entry;
    entry["name"] = c.name;
    entry["sdp"] = prepared.back().rewritten;
    list.append(entry);
  }

  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array and not a string literal.
  char dir_template[] = "/tmp/vela-sdp-chromium-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string offers_path = dir + "/offers.json";
  const std::string answers_path = dir + "/answers.json";
  const std::string output_path = dir + "/output.txt";
  std::ofstream(offers_path) << Json::FastWriter().write(list);
  const std::string command = std::string(VELA_SDP_CHROMIUM_RUNNER) + " " + offers_path + " " + answers_path + " >" +
                              output_path + " 2>&1";
  const int status = std::system(command.c_str());
  // Both files are read before the directory is removed, and the directory is removed before the
  // first assertion on the result. A failing assertion returns at once and would otherwise leave
  // the directory behind.
  const std::string output = ReadFile(output_path);
  const std::string answers_text = ReadFile(answers_path);
  std::filesystem::remove_all(dir);
  // The exit status has a meaning only after a normal exit, so this check comes before WEXITSTATUS
  // is used.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  // Status 77 is the runner's way to ask for a skip, and its output becomes the reason shown. Any
  // other status except 0 is a failure.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
  ASSERT_EQ(WEXITSTATUS(status), 0) << output;

  Json::Value answers;
  ASSERT_TRUE(Json::Reader().parse(answers_text, answers)) << answers_text;
  ASSERT_TRUE(answers.isArray());
  // The loop below uses one index for answers, cases and prepared, so the sizes must agree first.
  ASSERT_EQ(answers.size(), cases.size());
  for (Json::ArrayIndex i = 0; i < answers.size(); ++i) {
    const sdp_test::EngineOfferCase& c = cases[i];
    const sdp_test::PreparedOffer& p = prepared[i];
    SCOPED_TRACE(c.name);
    const Json::Value& entry = answers[i];
    ASSERT_TRUE(entry["answer"].isString()) << entry["error"].asString() << "\n" << p.rewritten;
    const std::string answer = entry["answer"].asString();
    ASSERT_EQ(sdp_test::MediaLines(answer).size(), c.sections.size()) << answer;
    for (size_t s = 0; s < c.sections.size(); ++s) {
      EXPECT_EQ(sdp_test::FirstCodecOfSection(answer, s), p.first_codecs[s]) << "section " << s << "\n" << answer;
    }
    // The answer completes the negotiation begun with the local offer above. The senders are read
    // only after this, so that their codec lists reflect what was agreed and not what was merely
    // offered.
    webrtc::RTCError set = offers->SetRemoteDescription(p.pc.get(), webrtc::SdpType::kAnswer, answer);
    ASSERT_TRUE(set.ok()) << set.message() << "\n" << answer;
    const auto transceivers = p.pc->GetTransceivers();
    // Section s of the case is compared with transceiver s, so both lists must have the same
    // length before first_codecs is indexed.
    ASSERT_EQ(transceivers.size(), c.sections.size());
    for (size_t s = 0; s < transceivers.size(); ++s) {
      EXPECT_EQ(FirstSentCodec(transceivers[s]->sender()), p.first_codecs[s]) << "section " << s;
    }
  }
}

}  // namespace
}  // namespace zuv::base
