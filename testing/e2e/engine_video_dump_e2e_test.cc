// The video dump on a real call of the default-path stage (engines in peer
// processes, the loopback media server): "enable_video_dump" on at
// creation, the dump switched on and off through the public API
// (SetParameters' "video_dump_config"), files in file mode. The remote
// streams' selection, which the public API never narrows, is given to the
// peer's dumper directly, with the ids and SSRCs the conference statistics
// registered for the streams the engine receives.
// The media headers first: their unqualified rtc:: names would otherwise
// find vela::rtc.
#include "api/video/i420_buffer.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/video_dump/video_dump_test_util.h"
#include "sdk/base/video_dump/video_dumper.h"
#include "testing/codecs/av_decoder.h"
#include "testing/e2e/engine_onepc_stage.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <regex>

namespace vela::onepc_e2e {
namespace {

using vela::media::VideoDumper;
using vela::media::dump_test::AccessUnits;
using vela::media::dump_test::Files;
using vela::media::dump_test::PatternPsnrs;
using vela::media::dump_test::Read;

constexpr char kDumpExtras[] = R"({"switches":{"enable_video_dump":true},"arcrtcConfig":{"netDetEnable":false}})";
constexpr char kDumpOn[] = R"(params {"video_dump_config":{"enable":true}})";
constexpr char kDumpOff[] = R"(params {"video_dump_config":{"enable":false}})";
// The sizes the engine's own start gives (the configuration's defaults).
constexpr uint64_t kRawBudget = 52428800;
constexpr uint64_t kEncodedLimit = 20971520;

// The folder the engine dumps into: "<log dir>/velartc/debug".
std::string DebugFolder(const std::string& work_dir, const std::string& user) {
  return work_dir + "/" + user + "-logs/velartc/debug";
}

// A peer with the dumper's commands:
//   "dump-streams" -> "<id>=<ssrc> ..." of the dumper's stream registry;
//   "dump-select [<id>...]" -> the result of a file-mode start into the
//     engine's debug folder selecting those stream ids (none: every stream);
//   "dump-open" -> "<files the dumper holds open> <descriptors of this
//     process on files under the debug folder>".
class DumpPeer : public Peer {
 public:
  std::string Handle(std::istringstream& in, const std::string& command) {
    VideoDumper* dumper = VideoDumper::GetInstance();
    if (command == "dump-streams") {
      std::string out;
      for (const auto& [id, ssrc] : dumper->stream_registry()) out += id + "=" + std::to_string(ssrc) + " ";
      return out.empty() ? "none" : out;
    }
    if (command == "dump-select") {
      std::vector<std::string> ids;
      for (std::string id; in >> id;) ids.push_back(id);
      const std::string folder = dumper->dump_directory();
      if (folder.empty()) return "no-folder";
      return std::to_string(dumper->StartVideoDump(folder, kRawBudget, kEncodedLimit, ids));
    }
    if (command == "dump-open") {
      return std::to_string(dumper->open_file_count()) + " " + std::to_string(DescriptorsUnder(dumper->dump_directory()));
    }
    return Peer::Handle(in, command);
  }

 private:
  // Open descriptors of this process whose file lies under `folder`.
  static int DescriptorsUnder(const std::string& folder) {
    char real[PATH_MAX];
    const std::string prefix = realpath(folder.c_str(), real) ? std::string(real) + "/" : folder;
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[PATH_MAX];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
      if (len <= 0) continue;
      target[len] = '\0';
      if (std::string(target).rfind(prefix, 0) == 0) ++n;
    }
    closedir(d);
    return n;
  }
};

// The name of a file the dumper makes.
bool IsDumpName(const std::string& name) {
  for (const char* prefix : {"camera_capture_", "screen_capture_", "enc_", "remote_", "debug_video.dump"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// The size in a raw file's name ("..._<w>x<h>_<index>.yuv"); false when the
// name carries none.
bool RawSize(const std::string& name, int* w, int* h) {
  static const std::regex size(R"(_(\d+)x(\d+)_\d+\.yuv$)");
  std::smatch m;
  if (!std::regex_search(name, m, size)) return false;
  *w = std::stoi(m[1]);
  *h = std::stoi(m[2]);
  return true;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// What a dumped H.264 stream holds: its access units decoded one by one.
struct StreamCheck {
  size_t units = 0;
  size_t pictures = 0;
  bool starts_with_idr = false;   // the first unit: parameter sets, then an IDR slice
  int first_undecodable = -1;     // the first unit the decoder refused
  std::set<int> widths;           // of the decoded pictures
};
StreamCheck CheckH264(const std::string& stream) {
  StreamCheck c;
  std::vector<std::vector<int>> types;
  const std::vector<std::string> units = AccessUnits(stream, &types);
  c.units = units.size();
  c.starts_with_idr = !types.empty() && !types[0].empty() && types[0].front() == 7 &&
                      std::find(types[0].begin(), types[0].end(), 5) != types[0].end();
  vela::testing::AvDecoder decoder(vela::testing::AvDecoder::Codec::kH264);
  if (!decoder.ok()) return c;
  for (size_t i = 0; i < units.size(); ++i) {
    auto decoded = decoder.Decode(reinterpret_cast<const uint8_t*>(units[i].data()), units[i].size());
    if (!decoded) {
      if (c.first_undecodable < 0) c.first_undecodable = static_cast<int>(i);
      continue;
    }
    for (const auto& picture : *decoded) {
      c.widths.insert(picture.width);
      ++c.pictures;
    }
  }
  return c;
}

// Every file under `dir` (recursively) whose name is a dump's.
void FindDumpFiles(const std::string& dir, std::vector<std::string>* out) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && IsDumpName(it->path().filename().string())) out->push_back(it->path().string());
  }
}

// The lines of the engine's own log files under `dir` ("webrtc_NN" of each
// log session) that hold `text`.
std::vector<std::string> EngineLogLines(const std::string& dir, const std::string& text) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().filename().string().rfind("webrtc_", 0) != 0) continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The dump's stream registry of a "dump-streams" answer.
std::map<std::string, uint32_t> ParseStreams(const std::string& text) {
  std::map<std::string, uint32_t> streams;
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    const size_t eq = item.rfind('=');
    if (eq == std::string::npos || eq == 0) continue;
    streams[item.substr(0, eq)] = static_cast<uint32_t>(std::stoul(item.substr(eq + 1)));
  }
  return streams;
}

const bool kDumpPeerKind = vela::e2e::AddPeerKind("dump", [] { return ServePeer<DumpPeer>(); });

class VideoDumpCallTest : public OnePcCallTest {
 protected:
  const char* PeerKind() const override { return "dump"; }
  std::string Debug(const Engine& e) const { return DebugFolder(work_dir_, e.user.name); }
  // The dump files in `e`'s debug folder.
  std::vector<std::string> DumpFiles(const Engine& e) const {
    std::vector<std::string> names;
    for (const std::string& f : Files(Debug(e)))
      if (IsDumpName(f)) names.push_back(f);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::map<std::string, uintmax_t> Sizes(const Engine& e) const {
    std::map<std::string, uintmax_t> sizes;
    for (const std::string& f : DumpFiles(e)) sizes[f] = std::filesystem::file_size(Debug(e) + "/" + f);
    return sizes;
  }
  void ClearDumps(const Engine& e) const {
    for (const std::string& f : DumpFiles(e)) std::filesystem::remove(Debug(e) + "/" + f);
  }
  // The files of remote SSRC `ssrc` in `e`'s debug folder.
  std::vector<std::string> RemoteFiles(const Engine& e, uint32_t ssrc) const {
    std::vector<std::string> found;
    const std::string stream = "remote_" + std::to_string(ssrc);
    for (const std::string& f : DumpFiles(e))
      if (f == stream + ".h264" || f == stream + ".ivf" || f.rfind(stream + "_", 0) == 0) found.push_back(f);
    return found;
  }
  // True once `e`'s dumper's registry holds `n` streams with distinct SSRCs.
  bool RegistryHolds(Engine& e, size_t n, std::map<std::string, uint32_t>* streams) {
    return Eventually(
        [&] {
          *streams = ParseStreams(e.process->Call("dump-streams", 5000));
          std::set<uint32_t> ssrcs;
          for (const auto& [id, ssrc] : *streams) ssrcs.insert(ssrc);
          return ssrcs.size() >= n;
        },
        20000, 200);
  }
  // The SSRC of the one remote stream file in `e`'s folder; 0 when there is
  // not exactly one.
  uint32_t TheRemoteStream(const Engine& e) const {
    static const std::regex stream(R"(^remote_(\d+)\.h264$)");
    uint32_t found = 0;
    int n = 0;
    for (const std::string& f : DumpFiles(e)) {
      std::smatch m;
      if (std::regex_match(f, m, stream)) {
        found = static_cast<uint32_t>(std::stoul(m[1]));
        ++n;
      }
    }
    return n == 1 ? found : 0;
  }
};

// Switched on through SetParameters before the call, off after 60 frames:
// every file lies in the engine's debug folder under its log directory
// (none elsewhere in the test's folders, none at the root); the raw files
// hold whole frames, the pushed camera's one file the pushed pattern (each
// frame at least 40 dB); the
// local and the remote H.264 files begin with parameter sets and an IDR and
// decode completely; the remote raw files hold whole frames of bob's
// counters. The stop leaves no file open and nothing written afterwards, and
// keeps the registry, whose SSRC is the remote file's.
TEST_F(VideoDumpCallTest, TheDumpSwitchedOnThroughTheApiRecordsTheCallInTheLogDirectory) {
  ASSERT_TRUE(StartPeer(alice_, kDumpExtras));
  ASSERT_TRUE(StartPeer(bob_, kDumpExtras));
  ASSERT_EQ(alice_.process->Call(kDumpOn, 5000), "0");
  ASSERT_TRUE(Join(bob_) && Join(alice_));
  ASSERT_TRUE(SubscribesWithSink(alice_, bob_));
  SinkFigures f;
  ASSERT_TRUE(SinkRises(alice_, 60, &f)) << Text(f);
  ASSERT_EQ(alice_.process->Call(kDumpOff, 5000), "0");
  EXPECT_EQ(alice_.process->Call("dump-open", 5000), "0 0");
  const std::map<std::string, uintmax_t> stopped = Sizes(alice_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(Sizes(alice_), stopped) << "written after the stop";

  // Where the files are: alice's debug folder only (bob dumped nothing).
  std::vector<std::string> everywhere;
  FindDumpFiles(work_dir_, &everywhere);
  for (const std::string& path : everywhere) EXPECT_EQ(path.rfind(Debug(alice_) + "/", 0), 0u) << path;
  for (const std::string& f : Files("/")) EXPECT_FALSE(IsDumpName(f)) << "/" << f;
  EXPECT_TRUE(DumpFiles(bob_).empty());

  const std::vector<std::string> files = DumpFiles(alice_);
  std::string listing;
  for (const std::string& name : files) listing += name + " ";
  // A send stream the engine remakes mid-call (its configuration changed)
  // is a new encoder, with files of its own: the frames are counted over
  // the files of each kind.
  size_t camera_frames = 0, remote_raw = 0, remote_units = 0;
  std::map<int, size_t> layer_units;  // local stream files' access units by picture width
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string bytes = Read(Debug(alice_) + "/" + name);
    if (EndsWith(name, ".yuv")) {
      int w = 0, h = 0;
      ASSERT_TRUE(RawSize(name, &w, &h));
      const size_t frame = static_cast<size_t>(w) * h + 2u * ((w + 1) / 2) * ((h + 1) / 2);
      EXPECT_EQ(bytes.size() % frame, 0u) << bytes.size() << " bytes of " << w << "x" << h << " frames";
      const std::vector<double> psnrs = PatternPsnrs(bytes, w, h);
      const bool local = name.rfind("camera_capture_", 0) == 0;
      // Only the camera's frames reach an encoder: the uplink's placeholder
      // track delivers none.
      if (local) {
        EXPECT_EQ(w, kWidth);
        EXPECT_EQ(h, kHeight);
        camera_frames += psnrs.size();
        for (size_t i = 0; i < psnrs.size(); ++i) EXPECT_GE(psnrs[i], 40) << "frame " << i;
        if (!psnrs.empty())
          printf("local raw %s: %zu frames, lowest PSNR %.1f dB\n", name.c_str(), psnrs.size(),
                 *std::min_element(psnrs.begin(), psnrs.end()));
      } else if (!local) {
        ASSERT_EQ(name.rfind("remote_", 0), 0u);
        ++remote_raw;
        // Decoded frames of bob's pattern: each carries one of his counters.
        rtc::scoped_refptr<webrtc::I420Buffer> copy;
        for (size_t at = 0, i = 0; at + frame <= bytes.size(); at += frame, ++i) {
          const uint8_t* y = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
          const uint8_t* u = y + static_cast<size_t>(w) * h;
          const int cw = (w + 1) / 2, ch = (h + 1) / 2;
          copy = webrtc::I420Buffer::Copy(w, h, y, w, u, cw, u + static_cast<size_t>(cw) * ch, cw);
          const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(*copy);
          ASSERT_TRUE(counter.has_value()) << "frame " << i;
          EXPECT_GE(*counter, kBob.counter_base) << "frame " << i;
          EXPECT_LT(*counter, kBob.counter_base + kCounterHalf) << "frame " << i;
        }
        EXPECT_GT(bytes.size(), 0u);
      }
      continue;
    }
    if (!EndsWith(name, ".h264")) continue;
    const StreamCheck c = CheckH264(bytes);
    EXPECT_TRUE(c.starts_with_idr);
    EXPECT_EQ(c.first_undecodable, -1) << "of " << c.units << " access units";
    EXPECT_GE(c.pictures + 2, c.units);
    std::string widths;
    for (int w : c.widths) widths += std::to_string(w) + " ";
    printf("%s: %zu access units, %zu pictures, widths %s\n", name.c_str(), c.units, c.pictures, widths.c_str());
    if (name.rfind("enc_", 0) == 0) {
      // One file a simulcast layer: one size in each.
      EXPECT_EQ(c.widths.size(), 1u) << widths;
      if (c.widths.size() == 1) {
        EXPECT_EQ(kLayerWidths.count(*c.widths.begin()), 1u) << widths;
        layer_units[*c.widths.begin()] += c.units;
      }
    } else {
      remote_units += c.units;
    }
  }
  EXPECT_GE(camera_frames, 30u) << listing;
  EXPECT_GE(remote_raw, 1u) << listing;
  EXPECT_GE(remote_units, 30u) << listing;
  EXPECT_EQ(layer_units.size(), kLayerWidths.size()) << listing;
  for (const auto& [width, units] : layer_units) EXPECT_GE(units, 30u) << "layer " << width;
  // No encoder of the call failed to start, so the engine never fell back to
  // another codec and rebuilt the connection's send streams mid-call.
  for (const char* text : {"Failed to initialize the encoder", "Failed to switch encoder", "Encoder failed"}) {
    const std::vector<std::string> lines = EngineLogLines(work_dir_ + "/" + alice_.user.name + "-logs", text);
    EXPECT_TRUE(lines.empty()) << lines.size() << " lines such as " << lines.front();
  }

  // The registry outlived the stop, naming the stream alice received.
  const uint32_t remote = TheRemoteStream(alice_);
  EXPECT_NE(remote, 0u) << listing;
  std::map<std::string, uint32_t> streams;
  ASSERT_TRUE(RegistryHolds(alice_, 1, &streams));
  bool named = false;
  for (const auto& [id, ssrc] : streams) named = named || ssrc == remote;
  EXPECT_TRUE(named) << alice_.process->Call("dump-streams", 5000) << " against remote_" << remote;
}

// Which remote streams a dump records, alice receiving bob's and carol's
// cameras: the ids and SSRCs are those the conference statistics registered
// (the first id standing for a stream registered with one SSRC, the other
// stream's SSRC for one no selected id names). A selection of one id dumps
// that stream's SSRC only; no selection dumps both; an id never registered
// dumps neither. Each round starts and stops a dump, and the stops keep the
// registry for the next.
TEST_F(VideoDumpCallTest, OnlyTheSelectedStreamsOfTheCallAreDumped) {
  for (Engine* e : {&alice_, &bob_, &carol_}) ASSERT_TRUE(StartPeer(*e, kDumpExtras));
  for (Engine* e : {&bob_, &carol_, &alice_}) ASSERT_TRUE(Join(*e));
  ASSERT_TRUE(SubscribesWithSink(alice_, bob_));
  ASSERT_TRUE(SubscribesWithSink(alice_, carol_));
  std::map<std::string, uint32_t> streams;
  ASSERT_TRUE(RegistryHolds(alice_, 2, &streams)) << alice_.process->Call("dump-streams", 5000);
  const std::string selected_id = streams.begin()->first;
  const uint32_t selected = streams.begin()->second;
  uint32_t other = 0;
  for (const auto& [id, ssrc] : streams)
    if (ssrc != selected) other = ssrc;

  struct Round {
    const char* name;
    std::string selection;
    bool selected_dumped;
    bool other_dumped;
  } rounds[] = {
      {"one registered id", selected_id, true, false},
      {"no selection", "", true, true},
      {"an id never registered", "nobody-registered-this", false, false},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    ClearDumps(alice_);
    ASSERT_EQ(alice_.process->Call("dump-select " + r.selection, 5000), "0");
    SinkFigures f;
    EXPECT_TRUE(ReadsCountersOf(alice_, kBob, 20, &f)) << Text(f);
    EXPECT_TRUE(ReadsCountersOf(alice_, kCarol, 20, &f)) << Text(f);
    ASSERT_EQ(alice_.process->Call(kDumpOff, 5000), "0");
    EXPECT_EQ(alice_.process->Call("dump-open", 5000), "0 0");
    std::string listing;
    for (const std::string& name : DumpFiles(alice_)) listing += name + " ";
    for (const auto& [ssrc, dumped] : {std::pair{selected, r.selected_dumped}, std::pair{other, r.other_dumped}}) {
      const std::vector<std::string> files = RemoteFiles(alice_, ssrc);
      bool stream = false, raw = false;
      for (const std::string& name : files) {
        stream = stream || EndsWith(name, ".h264");
        raw = raw || (EndsWith(name, ".yuv") && std::filesystem::file_size(Debug(alice_) + "/" + name) > 0);
      }
      EXPECT_EQ(stream, dumped) << "ssrc " << ssrc << ": " << listing;
      EXPECT_EQ(raw, dumped) << "ssrc " << ssrc << ": " << listing;
    }
    // The local points do not depend on the selection.
    EXPECT_NE(listing.find("camera_capture_"), std::string::npos) << listing;
  }
  // The registry is as the rounds found it.
  EXPECT_EQ(ParseStreams(alice_.process->Call("dump-streams", 5000)), streams);
}

}  // namespace
}  // namespace vela::onepc_e2e
