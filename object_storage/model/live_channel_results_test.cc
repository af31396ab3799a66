// Live channels: what the nine requests send, how they validate, and how the
// results read their answers.
#include <gtest/gtest.h>

#include <sstream>

#include "object_storage/model/live_channel_requests.h"
#include "object_storage/model/live_channel_results.h"
#include "object_storage/model/select_test_streams.h"

namespace NimbusCloud::YORB {
namespace {

using test_streams::Read;
using test_streams::Stream;

TEST(LiveChannelRequestTest, QueryKeysAndKeys) {
  struct Case {
    const char* name;
    std::shared_ptr<YorbRequest> request;
    ParameterCollection parameters;
    std::string key;
  };
  const Case cases[] = {
      {"put", std::make_shared<PutLiveChannelRequest>("bucket", "ch"), {{"live", ""}}, "ch"},
      {"status", std::make_shared<PutLiveChannelStatusRequest>("bucket", "ch", LiveChannelStatus::Disabled),
       {{"live", ""}, {"status", "disabled"}}, "ch"},
      {"info", std::make_shared<GetLiveChannelInfoRequest>("bucket", "ch"), {{"live", ""}}, "ch"},
      {"stat", std::make_shared<GetLiveChannelStatRequest>("bucket", "ch"), {{"live", ""}, {"comp", "stat"}}, "ch"},
      {"history", std::make_shared<GetLiveChannelHistoryRequest>("bucket", "ch"),
       {{"live", ""}, {"comp", "history"}}, "ch"},
      {"delete", std::make_shared<DeleteLiveChannelRequest>("bucket", "ch"), {{"live", ""}}, "ch"},
      {"post vod", std::make_shared<PostVodPlaylistRequest>("bucket", "ch", "list.m3u8", 100, 200),
       {{"endTime", "200"}, {"startTime", "100"}, {"vod", ""}}, "ch/list.m3u8"},
      {"get vod", std::make_shared<GetVodPlaylistRequest>("bucket", "ch", 100, 86500),
       {{"endTime", "86500"}, {"startTime", "100"}, {"vod", ""}}, "ch"},
      {"list", std::make_shared<ListLiveChannelRequest>("bucket"), {{"live", ""}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.request->Parameters(), c.parameters) << c.name;
    EXPECT_EQ(c.request->key(), c.key) << c.name;
    EXPECT_EQ(c.request->Validate(), 0) << c.name;
    EXPECT_EQ(c.request->Headers(), (HeaderCollection{{"Content-Type", "application/xml"}})) << c.name;
  }

  ListLiveChannelRequest list("bucket");
  list.setPrefix("");
  list.setMarker("m a");
  list.setMaxKeys(1000);
  EXPECT_EQ(list.Parameters(),
            (ParameterCollection{{"live", ""}, {"marker", "m a"}, {"max-keys", "1000"}, {"prefix", ""}}));
  EXPECT_EQ(list.Validate(), 0);

  PostVodPlaylistRequest post("bucket", "ch", "a.m3u8", 1, 2);
  post.setPlayList("b.m3u8");
  EXPECT_EQ(post.key(), "ch/b.m3u8");
  post.setChannelName("other");
  EXPECT_EQ(post.key(), "other/b.m3u8");
  EXPECT_EQ(post.ChannelName(), "other");
}

TEST(LiveChannelRequestTest, ValidationTable) {
  auto put = [](auto change) {
    PutLiveChannelRequest r("bucket", "ch");
    change(r);
    return r.Validate();
  };
  struct Case {
    const char* name;
    int32_t got;
    int32_t code;
  };
  const Case cases[] = {
      {"bad bucket", PutLiveChannelRequest("B", "ch").Validate(), 101001},
      {"slash in channel", PutLiveChannelRequest("bucket", "a/b").Validate(), 101047},
      {"empty channel", GetLiveChannelStatRequest("bucket", "").Validate(), 101047},
      {"channel of 1022", GetLiveChannelInfoRequest("bucket", std::string(1022, 'c')).Validate(), 0},
      {"channel of 1023", GetLiveChannelInfoRequest("bucket", std::string(1023, 'c')).Validate(), 101047},
      {"idle status", put([](auto& r) { r.setStatus(LiveChannelStatus::Idle); }), 101046},
      {"disabled status", put([](auto& r) { r.setStatus(LiveChannelStatus::Disabled); }), 0},
      {"description 128", put([](auto& r) { r.setDescription(std::string(128, 'd')); }), 0},
      {"description 129", put([](auto& r) { r.setDescription(std::string(129, 'd')); }), 101049},
      {"type", put([](auto& r) { r.setChannelType("DASH"); }), 101050},
      {"frag duration 0", put([](auto& r) { r.setFragDuration(0); }), 101051},
      {"frag duration 101", put([](auto& r) { r.setFragDuration(101); }), 101051},
      {"frag count 100", put([](auto& r) { r.setFragCount(100); }), 0},
      {"frag count 0", put([](auto& r) { r.setFragCount(0); }), 101052},
      {"playlist suffix", put([](auto& r) { r.setPlayListName("list.m3u"); }), 101053},
      {"playlist short", put([](auto& r) { r.setPlayListName(".m3u8"); }), 101053},
      {"snapshot bucket", put([](auto& r) { r.setDestBucket("X"); }), 101048},
      {"snapshot no role",
       put([](auto& r) {
         r.setDestBucket("snaps");
         r.setNotifyTopic("t");
         r.setInterval(5);
       }),
       101054},
      {"snapshot interval",
       put([](auto& r) {
         r.setDestBucket("snaps");
         r.setRoleName("r");
         r.setNotifyTopic("t");
         r.setInterval(101);
       }),
       101054},
      {"status live", PutLiveChannelStatusRequest("bucket", "ch", LiveChannelStatus::Live).Validate(), 101046},
      {"vod equal times", GetVodPlaylistRequest("bucket", "ch", 5, 5).Validate(), 101055},
      {"vod a day", GetVodPlaylistRequest("bucket", "ch", 0, 86400).Validate(), 0},
      {"vod over a day", GetVodPlaylistRequest("bucket", "ch", 0, 86401).Validate(), 101055},
      {"vod backwards", PostVodPlaylistRequest("bucket", "ch", "a.m3u8", 9, 3).Validate(), 101055},
      {"vod playlist", PostVodPlaylistRequest("bucket", "ch", "a.mp4", 1, 2).Validate(), 101053},
      {"list max keys 0",
       [] {
         ListLiveChannelRequest r("bucket");
         r.setMaxKeys(0);
         return r.Validate();
       }(),
       101056},
      {"list max keys 1001",
       [] {
         ListLiveChannelRequest r("bucket");
         r.setMaxKeys(1001);
         return r.Validate();
       }(),
       101056},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.code) << c.name;
}

TEST(LiveChannelRequestTest, ConfigurationBodyByteExact) {
  PutLiveChannelRequest plain("bucket", "ch");
  EXPECT_EQ(Read(plain.Body()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LiveChannelConfiguration>\n<Description></Description>\n"
            "<Status>enabled</Status>\n<Target>\n<Type>HLS</Type>\n<FragDuration>5</FragDuration>\n"
            "<FragCount>3</FragCount>\n<PlaylistName>playlist.m3u8</PlaylistName>\n</Target>\n"
            "</LiveChannelConfiguration>\n");

  PutLiveChannelRequest full("bucket", "ch");
  full.setDescription("a<b & \"c\"");
  full.setStatus(LiveChannelStatus::Disabled);
  full.setFragDuration(10);
  full.setFragCount(7);
  full.setPlayListName("x&y.m3u8");
  full.setRoleName("role<1>");
  full.setDestBucket("snaps");
  full.setNotifyTopic("topic");
  full.setInterval(60);
  EXPECT_EQ(full.Validate(), 0);
  EXPECT_EQ(Read(full.Body()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LiveChannelConfiguration>\n"
            "<Description>a&lt;b &amp; &quot;c&quot;</Description>\n<Status>disabled</Status>\n<Target>\n"
            "<Type>HLS</Type>\n<FragDuration>10</FragDuration>\n<FragCount>7</FragCount>\n"
            "<PlaylistName>x&amp;y.m3u8</PlaylistName>\n</Target>\n<Snapshot>\n<RoleName>role&lt;1&gt;</RoleName>\n"
            "<DestBucket>snaps</DestBucket>\n<NotifyTopic>topic</NotifyTopic>\n<Interval>60</Interval>\n"
            "</Snapshot>\n</LiveChannelConfiguration>\n");
}

TEST(LiveChannelResultTest, CreationUrls) {
  struct Case {
    const char* body;
    bool parsed;
    const char* publish;
    const char* play;
  };
  const Case cases[] = {
      {"<CreateLiveChannelResult><PublishUrls><Url>rtmp://a</Url><Url>rtmp://b</Url></PublishUrls>"
       "<PlayUrls><Url>http://p</Url></PlayUrls></CreateLiveChannelResult>",
       true, "rtmp://a", "http://p"},
      {"<CreateLiveChannelResultX><PublishUrls><Url>u</Url></PublishUrls></CreateLiveChannelResultX>", true, "u",
       ""},
      {"<CreateLiveChannelResult><PublishUrls><Url/></PublishUrls></CreateLiveChannelResult>", true, "", ""},
      {"<Error><PublishUrls><Url>u</Url></PublishUrls></Error>", true, "", ""},  // well-formed counts as read
      {"<CreateLiveChannelResult>", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    const PutLiveChannelResult r(Stream(c.body));
    EXPECT_EQ(r.ParseDone(), c.parsed) << c.body;
    EXPECT_EQ(r.PublishUrl(), c.publish) << c.body;
    EXPECT_EQ(r.PlayUrl(), c.play) << c.body;
  }
  PutLiveChannelResult reread(std::string("<CreateLiveChannelResult><PlayUrls><Url>p</Url></PlayUrls>"
                                          "<PublishUrls><Url>u</Url></PublishUrls></CreateLiveChannelResult>"));
  reread = std::string("<CreateLiveChannelResult><PlayUrls><Url>q</Url></PlayUrls></CreateLiveChannelResult>");
  EXPECT_EQ(reread.PublishUrl(), "u");  // assignment overwrites only what it finds
  EXPECT_EQ(reread.PlayUrl(), "q");
}

TEST(LiveChannelResultTest, InfoStatAndHistoryReaders) {
  const GetLiveChannelInfoResult unset_info;
  EXPECT_EQ(unset_info.Status(), LiveChannelStatus::Unknown);
  EXPECT_EQ(unset_info.FragDuration(), 0u);
  EXPECT_FALSE(unset_info.ParseDone());
  const GetLiveChannelStatResult unset_stat;
  EXPECT_EQ(unset_stat.Status(), LiveChannelStatus::Unknown);
  EXPECT_EQ(unset_stat.Width(), 0u);

  struct StatusCase {
    const char* text;
    LiveChannelStatus status;
  };
  const StatusCase statuses[] = {{"Live", LiveChannelStatus::Live},     {"idle", LiveChannelStatus::Idle},
                                 {"ENABLED", LiveChannelStatus::Enabled}, {"disabled", LiveChannelStatus::Disabled},
                                 {"paused", LiveChannelStatus::Unknown},  {"", LiveChannelStatus::Unknown}};
  for (const StatusCase& c : statuses) {
    const std::string status = std::string("<Status>") + c.text + "</Status>";
    EXPECT_EQ(GetLiveChannelInfoResult("<LiveChannelConfiguration>" + status + "</LiveChannelConfiguration>").Status(),
              c.status)
        << c.text;
    EXPECT_EQ(GetLiveChannelStatResult("<LiveChannelStat>" + status + "</LiveChannelStat>").Status(), c.status)
        << c.text;
  }

  const GetLiveChannelInfoResult info(Stream(
      "<LiveChannelConfiguration><Description>d &amp; e</Description><Status>enabled</Status><Target>"
      "<Type>HLS</Type><FragDuration>5s</FragDuration><FragCount>-1</FragCount>"
      "<PlaylistName>p.m3u8</PlaylistName></Target></LiveChannelConfiguration>"));
  EXPECT_TRUE(info.ParseDone());
  EXPECT_EQ(info.Description(), "d & e");
  EXPECT_EQ(info.Status(), LiveChannelStatus::Enabled);
  EXPECT_EQ(info.ChannelType(), "HLS");
  EXPECT_EQ(info.FragDuration(), 5u);
  EXPECT_EQ(info.FragCount(), UINT64_MAX);  // "-1" negated in unsigned arithmetic
  EXPECT_EQ(info.PlaylistName(), "p.m3u8");
  const GetLiveChannelInfoResult no_target(std::string("<LiveChannelConfiguration><Type>HLS</Type>"
                                                       "</LiveChannelConfiguration>"));
  EXPECT_TRUE(no_target.ParseDone());
  EXPECT_EQ(no_target.ChannelType(), "");
  EXPECT_EQ(no_target.FragCount(), 0u);
  EXPECT_FALSE(GetLiveChannelInfoResult(std::string("<LiveChannelConfig/>")).ParseDone());

  const GetLiveChannelStatResult stat(Stream(
      "<LiveChannelStat><Status>Live</Status><ConnectedTime>2026-01-01T00:00:00.000Z</ConnectedTime>"
      "<RemoteAddr>10.0.0.1:5000</RemoteAddr><Video><Width>1280</Width><Height>4294967297</Height>"
      "<FrameRate>30</FrameRate><Bandwidth>0</Bandwidth><Codec>H264</Codec></Video>"
      "<Audio><Bandwidth>12abc</Bandwidth><SampleRate>44100</SampleRate><Codec>AAC</Codec></Audio>"
      "</LiveChannelStat>"));
  EXPECT_TRUE(stat.ParseDone());
  EXPECT_EQ(stat.Status(), LiveChannelStatus::Live);
  EXPECT_EQ(stat.ConnectedTime(), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(stat.RemoteAddr(), "10.0.0.1:5000");
  EXPECT_EQ(stat.Width(), 1280u);
  EXPECT_EQ(stat.Height(), 1u);  // low 32 bits
  EXPECT_EQ(stat.FrameRate(), 30u);
  EXPECT_EQ(stat.VideoBandwidth(), 0u);
  EXPECT_EQ(stat.VideoCodec(), "H264");
  EXPECT_EQ(stat.AudioBandwidth(), 12u);
  EXPECT_EQ(stat.SampleRate(), 44100u);
  EXPECT_EQ(stat.AudioCodec(), "AAC");
  const GetLiveChannelStatResult idle(std::string("<LiveChannelStat><Status>Idle</Status><Codec>x</Codec>"
                                                  "<Width>3</Width></LiveChannelStat>"));
  EXPECT_EQ(idle.VideoCodec(), "");
  EXPECT_EQ(idle.Width(), 0u);

  const GetLiveChannelHistoryResult history(Stream(
      "<LiveChannelHistory><LiveRecord><StartTime>s1</StartTime><EndTime>e1</EndTime><RemoteAddr>a1</RemoteAddr>"
      "</LiveRecord><Other/><LiveRecord><StartTime>s2</StartTime></LiveRecord><LiveRecord/></LiveChannelHistory>"));
  ASSERT_TRUE(history.ParseDone());
  ASSERT_EQ(history.LiveRecordList().size(), 3u);
  EXPECT_EQ(history.LiveRecordList()[0].RemoteAddr(), "a1");
  EXPECT_EQ(history.LiveRecordList()[1].StartTime(), "s2");
  EXPECT_EQ(history.LiveRecordList()[1].RemoteAddr(), "");
  EXPECT_EQ(history.LiveRecordList()[2].EndTime(), "");
  EXPECT_TRUE(GetLiveChannelHistoryResult(std::string("<LiveChannelHistory/>")).ParseDone());
  EXPECT_FALSE(GetLiveChannelHistoryResult(std::string("<LiveChannel/>")).ParseDone());
}

TEST(LiveChannelResultTest, ListingAndPlaylist) {
  const ListLiveChannelResult unset;
  EXPECT_FALSE(unset.IsTruncated());
  EXPECT_EQ(unset.MaxKeys(), 0u);
  EXPECT_FALSE(unset.ParseDone());

  const ListLiveChannelResult page(Stream(
      "<ListLiveChannelResult><Prefix>p</Prefix><Marker>m</Marker><MaxKeys>-1</MaxKeys>"
      "<IsTruncated>1</IsTruncated><NextMarker>n%2F x</NextMarker>"
      "<LiveChannel><Name>c1</Name><Description/><Status>enabled</Status><LastModified>t</LastModified>"
      "<PublishUrls><Url>rtmp://1</Url><Url>rtmp://2</Url></PublishUrls><PlayUrls><Url>http://1</Url></PlayUrls>"
      "</LiveChannel><Marker>skipped</Marker><LiveChannel><Name>c2</Name></LiveChannel></ListLiveChannelResult>"));
  ASSERT_TRUE(page.ParseDone());
  EXPECT_EQ(page.Prefix(), "p");
  EXPECT_EQ(page.Marker(), "m");
  EXPECT_EQ(page.NextMarker(), "n%2F x");  // never decoded
  EXPECT_EQ(page.MaxKeys(), 4294967295u);
  EXPECT_TRUE(page.IsTruncated());
  ASSERT_EQ(page.LiveChannelList().size(), 2u);
  const LiveChannelSummary& c1 = page.LiveChannelList()[0];
  EXPECT_EQ(c1.Name(), "c1");
  EXPECT_EQ(c1.Description(), "");
  EXPECT_EQ(c1.Status(), "enabled");
  EXPECT_EQ(c1.LastModified(), "t");
  EXPECT_EQ(c1.PublishUrl(), "rtmp://1");
  EXPECT_EQ(c1.PlayUrl(), "http://1");
  EXPECT_EQ(page.LiveChannelList()[1].PublishUrl(), "");

  const struct {
    const char* text;
    bool truncated;
  } flags[] = {{"1", true}, {"0", false}, {"true", true}, {"True", false}, {"TRUE", false},
               {"trueish", false}, {"false", false}, {"12abc", true}, {" ", false}};
  for (const auto& f : flags) {
    const std::string body =
        std::string("<ListLiveChannelResult><IsTruncated>") + f.text + "</IsTruncated></ListLiveChannelResult>";
    EXPECT_EQ(ListLiveChannelResult(body).IsTruncated(), f.truncated) << f.text;
  }
  EXPECT_EQ(ListLiveChannelResult(std::string("<ListLiveChannelResult><MaxKeys>12abc</MaxKeys>"
                                              "</ListLiveChannelResult>")).MaxKeys(), 12u);
  EXPECT_FALSE(ListLiveChannelResult(std::string("<ListLiveChannel/>")).ParseDone());

  const GetVodPlaylistResult empty(Stream(""));
  EXPECT_TRUE(empty.ParseDone());
  EXPECT_EQ(empty.Playlist(), "");
  const std::string m3u8 = "#EXTM3U\n#EXT-X-VERSION:3\n<not xml>\n";
  EXPECT_EQ(GetVodPlaylistResult(Stream(m3u8)).Playlist(), m3u8);
  EXPECT_FALSE(GetVodPlaylistResult().ParseDone());
}

}  // namespace
}  // namespace NimbusCloud::YORB
