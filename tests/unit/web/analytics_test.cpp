// Analytics and score addresses, byte for byte, and the events a service queues.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "web/analytics.h"
#include "web_test_support.h"

namespace {

// The same identifier serves as deviceuid in analytics events, as uid in directory events and as
// client in save addresses.
const char *kUid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Every analytics event address begins with the base followed by the token parameter.
const std::string kPrefix =
    "https://stats.example.invalid/a/?token=0123456789abcdef0123456789abcdef";

AnalyticsContext context() {
  AnalyticsContext c;
  c.base = "https://stats.example.invalid/a/";
  c.token = "0123456789abcdef0123456789abcdef";
  c.deviceuid = kUid;
  c.product = "Corvane Desktop";
  c.platform = "windows";
  return c;
}

struct UrlCase {
  std::string built;
  std::string expected;
};

// Escaping shown: space to %20, ':' to %3a, '?' to %3f, '=' to %3d and each byte of a multibyte
// character as lowercase hex, while '/', '-' and '.' stay as they are; empty consumer identifiers
// and addresses become NO IDENTIFIER and NO URL.
TEST(AnalyticsUrl, FixedFormatEventsByteForByte) {
  AnalyticsContext c = context();
  const std::string uid = std::string("&deviceuid=") + kUid;
  const UrlCase cases[] = {
      {analytics_device_connect_url(c, "a b/c?d=\xc3\xa9", "corvane", "1.0", 6),
       kPrefix + "&event=DeviceConnect" + uid +
           "&mobile=a%20b/c%3fd%3d%c3%a9&appname=corvane&product=Corvane%20Desktop"
           "&platform=windows&software=1.0&protocol=6"},
      {analytics_start_game_url(c, "m1", "Space Race", "g-1", "http://games.example.invalid/space?x=1",
                                "corvane"),
       kPrefix + "&event=StartGame" + uid +
           "&mobile=m1&name=Space%20Race&guid=g-1&url=http%3a//games.example.invalid/space%3fx%3d1"
           "&appname=corvane&product=Corvane%20Desktop&platform=windows"},
      {analytics_pad_count_url(c, "config:g-1", "dpad", "corvane", "paddismiss", 17, 90),
       kPrefix + "&event=PadCount" + uid +
           "&product=Corvane%20Desktop&platform=windows&source=config%3ag-1&type=dpad"
           "&appname=corvane&detail=paddismiss&count=17&interval=90"},
      {analytics_consumer_connect_url(c, "", ""),
       kPrefix + "&event=ConsumerConnect" + uid +
           "&product=Corvane%20Desktop&platform=windows&identifier=NO%20IDENTIFIER&url=NO%20URL"},
      {analytics_consumer_connect_url(c, "racer", "http://x.invalid/r"),
       kPrefix + "&event=ConsumerConnect" + uid +
           "&product=Corvane%20Desktop&platform=windows&identifier=racer&url=http%3a//x.invalid/r"},
      {analytics_consumer_pad_url(c, "racer", "", "joystick"),
       kPrefix + "&event=ConsumerSPD" + uid +
           "&product=Corvane%20Desktop&platform=windows&identifier=racer&url=NO%20URL&pad=joystick"},
  };
  for (const UrlCase &u : cases) EXPECT_EQ(u.built, u.expected);
}

// Device identifiers are joined with commas unescaped, an empty list giving EMPTY; for names,
// nullopt gives EMPTY, an empty vector gives NONE, and otherwise the digests are joined with
// commas.
TEST(AnalyticsUrl, DirectoryEventParts) {
  AnalyticsContext c = context();
  const std::string head = kPrefix + "&event=Directory&deviceuid=" + kUid +
                           "&product=Corvane%20Desktop&platform=windows&uid=" + kUid;
  const std::string h1(40, 'a'), h2(40, 'b');
  const UrlCase cases[] = {
      // Device identifiers are joined as they are, not escaped.
      {analytics_directory_url(c, {"d 1", "d2"}, std::nullopt), head + "&devices=d 1,d2&name=EMPTY"},
      {analytics_directory_url(c, {}, std::vector<std::string>{}), head + "&devices=EMPTY&name=NONE"},
      {analytics_directory_url(c, {"d1"}, std::vector<std::string>{h1, h2}),
       head + "&devices=d1&name=" + h1 + "," + h2},
  };
  for (const UrlCase &u : cases) EXPECT_EQ(u.built, u.expected);
}

// Forty 40-character digests make 1639 characters of names alone; the address exceeds 1700 and its
// last 41 characters are a comma and the final digest, so nothing was cut.
TEST(AnalyticsUrl, DirectoryEventHasNoLengthLimitOfItsOwn) {
  std::vector<std::string> digests(40, std::string(40, 'c'));
  std::string url = analytics_directory_url(context(), {"d1"}, digests);
  EXPECT_GT(url.size(), 1700u);
  EXPECT_EQ(url.substr(url.size() - 41), "," + std::string(40, 'c'));
}

// Save addresses use plain http to the device address with /live/save, not the analytics base;
// scores print with six decimals (12.5 as 12.500000, -3 as -3.000000), and the achievement text is
// escaped.
TEST(AnalyticsUrl, ScoreAndAchievement) {
  SaveFields f{"127.0.0.1:8080", kUid, "m1", "Space Race", "http://g.invalid/", "corvane",
               "Corvane Desktop", "windows", "space"};
  const std::string tail = "&url=http%3a//g.invalid/&appname=corvane&product=Corvane%20Desktop"
                           "&platform=windows&id=space";
  const UrlCase cases[] = {
      {score_save_url(f, 12.5), std::string("http://127.0.0.1:8080/live/save?type=score&client=") +
                                    kUid + "&device=m1&game=Space%20Race&value=12.500000" + tail},
      {score_save_url(f, -3), std::string("http://127.0.0.1:8080/live/save?type=score&client=") + kUid +
                                  "&device=m1&game=Space%20Race&value=-3.000000" + tail},
      {achievement_save_url(f, "Gold Medal"),
       std::string("http://127.0.0.1:8080/live/save?type=achievement&client=") + kUid +
           "&device=m1&game=Space%20Race&value=Gold%20Medal" + tail},
  };
  for (const UrlCase &u : cases) EXPECT_EQ(u.built, u.expected);
}

// A 2000-character mobile field pushes the address past the limit; the result is exactly
// kAnalyticsAddressMax long and ends inside that field, so the cut is plain truncation.
TEST(AnalyticsUrl, FixedFormatAddressesAreCutAt1023) {
  std::string url = analytics_device_connect_url(context(), std::string(2000, 'm'), "corvane", "1.0", 6);
  EXPECT_EQ(url.size(), kAnalyticsAddressMax);
  EXPECT_EQ(url.back(), 'm');
}

// The interval is end minus start: 1000 to 1090 gives 90, and 100 to 99 gives 4294967295, which is
// 2^32 - 1.
TEST(AnalyticsUrl, IntervalAndDigest) {
  EXPECT_EQ(analytics_interval(1000, 1090), 90ul);
  EXPECT_EQ(analytics_interval(0, 0), 0ul);
  // Written from the low 32 bits, unsigned: a clock that went back wraps.
  EXPECT_EQ(analytics_interval(100, 99), 4294967295ul);
  // SHA-1 over the desktop identifier immediately followed by the game id.
  EXPECT_EQ(analytics_game_digest(kUid, "game-one"), "3b05f1431aff05551b949cff39e88a93f61ea551");
}

// Each test gets a fresh service whose analytics host and token produce the kPrefix base;
// desktop_id is set after creation because the reports read it from the service.
class AnalyticsEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings;
    settings.analytics_host = "stats.example.invalid";
    settings.analytics_token = "0123456789abcdef0123456789abcdef";
    service_ = web_test::make_service(dir_, settings);
    ASSERT_TRUE(service_);
    service_->desktop_id = kUid;
  }
  void TearDown() override { service_.reset(); }
  // Expects exactly one queued request that wants no reply and returns its address, or an empty
  // string after the failure is recorded.
  std::string only_queued() {
    std::vector<HttpRequest> q = web_test::queued(service_.get());
    EXPECT_EQ(q.size(), 1u);
    if (q.empty()) return "";
    EXPECT_FALSE(q[0].want_reply);
    return q[0].url;
  }
  // dir_ is declared before service_, so it outlives the service; TearDown also resets the service
  // first.
  web_test::ScratchDir dir_;
  std::unique_ptr<Service> service_;
  // The device fields appear in the addresses below as mobile, appname, software, save address and
  // protocol.
  const ReportDevice device_{"phone-1", "corvane", "2.0", "127.0.0.1:9000", 5};
};

TEST_F(AnalyticsEvents, DeviceConnectUsesTheServiceSettings) {
  report_device_connect(service_.get(), device_);
  EXPECT_EQ(only_queued(), kPrefix + "&event=DeviceConnect&deviceuid=" + kUid +
                               "&mobile=phone-1&appname=corvane&product=Corvane%20Desktop"
                               "&platform=windows&software=2.0&protocol=5");
}

TEST_F(AnalyticsEvents, PadCountCarriesSecondsSincePadWasSet) {
  // The pad is marked as set 90 seconds ago; if a second boundary passes before the report, the
  // interval reads 91, so the pattern accepts 90 or 91.
  ReportPad pad{"config:g-1", "dpad", 4, static_cast<int64_t>(std::time(nullptr)) - 90};
  report_pad_count(service_.get(), device_, pad, "background");
  std::string url = only_queued();
  EXPECT_TRUE(std::regex_search(url, std::regex("&source=config%3ag-1&type=dpad&appname=corvane"
                                                "&detail=background&count=4&interval=9[01]$")))
      << url;
}

TEST_F(AnalyticsEvents, StartGame) {
  report_start_game(service_.get(), device_, "Space Race", "g-1", "http://g.invalid/");
  EXPECT_EQ(only_queued(), kPrefix + "&event=StartGame&deviceuid=" + kUid +
                               "&mobile=phone-1&name=Space%20Race&guid=g-1&url=http%3a//g.invalid/"
                               "&appname=corvane&product=Corvane%20Desktop&platform=windows");
}

// The four reports queue in call order; the saves go to the device's own address, with the game's
// name as game and its identifier as id, and none waits for a reply.
TEST_F(AnalyticsEvents, ConsumerEventsAndSaving) {
  ReportGame game{"racer", "http://127.0.0.1/racer.html", "Racer"};
  report_consumer_connect(service_.get(), game);
  report_consumer_pad(service_.get(), game, "joystick");
  save_score(service_.get(), device_, game, 12.5);
  save_achievement(service_.get(), device_, game, "first lap");
  std::vector<HttpRequest> q = web_test::queued(service_.get());
  ASSERT_EQ(q.size(), 4u);
  const std::string common = std::string("&deviceuid=") + kUid +
                             "&product=Corvane%20Desktop&platform=windows&identifier=racer"
                             "&url=http%3a//127.0.0.1/racer.html";
  EXPECT_EQ(q[0].url, kPrefix + "&event=ConsumerConnect" + common);
  EXPECT_EQ(q[1].url, kPrefix + "&event=ConsumerSPD" + common + "&pad=joystick");
  const std::string save_tail = "&url=http%3a//127.0.0.1/racer.html&appname=corvane"
                                "&product=Corvane%20Desktop&platform=windows&id=racer";
  EXPECT_EQ(q[2].url, std::string("http://127.0.0.1:9000/live/save?type=score&client=") + kUid +
                          "&device=phone-1&game=Racer&value=12.500000" + save_tail);
  EXPECT_EQ(q[3].url, std::string("http://127.0.0.1:9000/live/save?type=achievement&client=") + kUid +
                          "&device=phone-1&game=Racer&value=first%20lap" + save_tail);
  for (const HttpRequest &r : q) EXPECT_FALSE(r.want_reply);
}

}  // namespace
