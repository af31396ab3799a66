// Cost of one "subtitleResult" message with three translations:
//   - JsoncppParse: the JSON library parsing the text, with a reader made
//     once.
//   - ReadAndPostMessage: what the subtitle manager does with it on its
//     thread: the project's reading of outside JSON, the message's rules,
//     and the three sentences posted to a running event dispatcher, whose
//     thread hands them to an observer.
//   - ReadJsonText, ReadMessage, PostSentences: its parts alone (the
//     project's reader, the reader with the message's rules, the post).
// The enforced figure: ReadAndPost within 3x of the parse alone, in paired
// rounds of the calling thread's CPU time (the dispatcher thread's work is
// not counted; it runs beside). The program fails when it is above.
#include <benchmark/benchmark.h>

#include <json/json.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/location.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/subtitles/subtitle_message.h"
#include "src/subtitles/subtitle_observer_channel.h"
#include "testing/common/bench_main.h"
#include "testing/common/paired_ratio.h"

namespace vela::rtc {
namespace {

// As the service sends it: compact, three sentences of a translation group.
const std::string& MessageText() {
  static const std::string text = [] {
    Json::Value result(Json::arrayValue);
    const char* texts[] = {"The quarterly figures are better than expected,",
                           "and the team will present the details next week",
                           "after the review with the regional offices."};
    for (int i = 0; i < 3; ++i) {
      Json::Value s(Json::objectValue);
      s["sentenceIndex"] = 40 + i;
      s["text"] = texts[i];
      s["beginTime"] = 120000 + 2500 * i;
      s["endTime"] = 122400 + 2500 * i;
      s["sentenceEnd"] = i != 2;
      result.append(std::move(s));
    }
    Json::Value root(Json::objectValue);
    root["event"] = "subtitleResult";
    root["header"]["sourceLang"] = "cn";
    root["header"]["targetLang"] = "en";
    root["header"]["sessionId"] = "RTCSubtitle";
    root["payload"]["translateResult"]["userId"] = "user-1029";
    root["payload"]["translateResult"]["result"] = std::move(result);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, root);
  }();
  return text;
}

struct Parse {
  bool operator()() {
    Json::Value root;
    std::string errors;
    const bool ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    benchmark::DoNotOptimize(root);
    return ok;
  }
  const std::string& text = MessageText();
  const std::unique_ptr<Json::CharReader> reader{Json::CharReaderBuilder().newCharReader()};
};

class CountingObserver : public RtcEngineSubtitleObserver {
 public:
  void OnSubtitleMessage(const SubtitleMessage* m) override { bytes += m->text ? 1 : 0; }
  std::atomic<long> bytes{0};
};

struct ReadAndPost {
  ReadAndPost() { channel.SetObserver(&observer); }
  ~ReadAndPost() {
    channel.Close();
    dispatcher->Stop();
  }
  bool operator()() {
    SubtitleParseResult out;
    const bool ok = ParseSubtitleMessage(text, "en", &out) && out.sentences.size() == 3;
    return channel.PostSentences(RTC_FROM_HERE, std::move(out.sentences)) && ok;
  }
  const std::string& text = MessageText();
  const std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>();
  CountingObserver observer;
  SubtitleObserverChannel channel{dispatcher};
};

void JsoncppParse(benchmark::State& state) {
  Parse parse;
  for (auto _ : state) benchmark::DoNotOptimize(parse());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(parse.text.size()));
}
BENCHMARK(JsoncppParse);

void ReadAndPostMessage(benchmark::State& state) {
  ReadAndPost read;
  for (auto _ : state) benchmark::DoNotOptimize(read());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(read.text.size()));
}
BENCHMARK(ReadAndPostMessage);

void ReadMessage(benchmark::State& state) {
  for (auto _ : state) {
    SubtitleParseResult out;
    benchmark::DoNotOptimize(ParseSubtitleMessage(MessageText(), "en", &out));
  }
}
BENCHMARK(ReadMessage);
void ReadJsonText(benchmark::State& state) {
  for (auto _ : state) {
    Json::Value root;
    benchmark::DoNotOptimize(vela::base::ReadJsonText(MessageText(), &root));
  }
}
BENCHMARK(ReadJsonText);
void PostSentences(benchmark::State& state) {
  ReadAndPost read;
  SubtitleParseResult out;
  ParseSubtitleMessage(MessageText(), "en", &out);
  for (auto _ : state) {
    auto copy = out.sentences;
    benchmark::DoNotOptimize(read.channel.PostSentences(RTC_FROM_HERE, std::move(copy)));
  }
}
BENCHMARK(PostSentences);

}  // namespace
}  // namespace vela::rtc

int main(int argc, char** argv) {
  if (!vela::testing::RunQuietBenchmarks(&argc, argv)) return 1;

  vela::rtc::Parse parse;
  vela::rtc::ReadAndPost read;
  bool ok = true;
  // One message takes some 10-25 us: a few ms a side a round. Measured at
  // about 2.0 on a quiet machine, 2.0 with two cores kept busy beside it,
  // up to 2.6 while other builds loaded the machine.
  const vela::testing::PairedRatio ratio = vela::testing::MeasurePairedRatio(
      101, 200, [&] { ok &= read(); }, [&] { ok &= parse(); });
  if (!ok) {
    std::printf("the message was not read, or not posted\n");
    return 1;
  }
  return vela::testing::CheckPairedRatio("read and post / jsoncpp parse, three translations", ratio, 3.0);
}
