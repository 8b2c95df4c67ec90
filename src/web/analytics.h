// Usage events reported to the vendor's analytics service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Service;

// Identical events from one source are reported at most once in this many seconds.
inline constexpr double kAnalyticsRepeatSeconds = 1.0;

// The last event one source reported, so that identical ones can be held back.
struct AnalyticsRepeatGuard {
  std::string last;      // what identifies the event (the values its address is made of)
  double time = 0;       // when it was reported
  bool reported = false;
};

// True when the event identified by key may be reported at now (and remembers it);
// false when the same key was reported less than kAnalyticsRepeatSeconds before.
bool analytics_repeat_allow(AnalyticsRepeatGuard *guard, std::string_view key, double now);

// The controller an event is about, as its phone named itself.
struct ReportDevice {
  std::string_view device_id;
  std::string_view app_name;
  std::string_view software_version;
  std::string_view server_host;  // where its scores are saved
  int32_t protocol = 0;
};

// A controller's binding activity, for the pad count.
struct ReportPad {
  std::string_view game_tag;
  std::string_view pad_name;
  int32_t input_count = 0;
  int64_t pad_options_time = 0;
};

// A game on the game API.
struct ReportGame {
  std::string_view identifier;
  std::string_view url;
  std::string_view game;
};

void report_device_connect(Service *service, const ReportDevice &device);
void report_pad_count(Service *service, const ReportDevice &device, const ReportPad &pad,
                      std::string_view detail);
void report_consumer_connect(Service *service, const ReportGame &game);
void report_consumer_pad(Service *service, const ReportGame &game, std::string_view pad);

// A binding profile with "name", "guid" and "url" was applied for this controller.
void report_start_game(Service *service, const ReportDevice &device, std::string_view name,
                       std::string_view guid, std::string_view url);
// The game directory was loaded while it was empty: the controllers' identifiers, and
// the identifiers of its games that are installed (none: the directory is empty).
void report_directory(Service *service, const std::vector<std::string> &devices,
                      const std::optional<std::vector<std::string>> &installed);
// Score and achievement saving for a game on the game API, sent to the controller's
// server host.
void save_score(Service *service, const ReportDevice &device, const ReportGame &game, double value);
void save_achievement(Service *service, const ReportDevice &device, const ReportGame &game,
                      std::string_view value);

// What every event carries, taken from the service when the event is built.
struct AnalyticsContext {
  std::string base;       // "https://" + analytics host + "/a/"
  std::string token;
  std::string deviceuid;  // the desktop identifier
  std::string product;    // "Corvane Desktop"
  std::string platform;   // "windows"
};

// Fixed-format addresses are cut to this many characters.
inline constexpr size_t kAnalyticsAddressMax = 1023;

AnalyticsContext analytics_context(const Service *service);

// The addresses, byte for byte; every text value is escaped here.
std::string analytics_device_connect_url(const AnalyticsContext &c, std::string_view mobile,
                                         std::string_view appname, std::string_view software,
                                         int protocol);
std::string analytics_start_game_url(const AnalyticsContext &c, std::string_view mobile,
                                     std::string_view name, std::string_view guid,
                                     std::string_view url, std::string_view appname);
std::string analytics_pad_count_url(const AnalyticsContext &c, std::string_view source,
                                    std::string_view type, std::string_view appname,
                                    std::string_view detail, int count, unsigned long interval);
// identifier and url stand as "NO IDENTIFIER" and "NO URL" when empty.
std::string analytics_consumer_connect_url(const AnalyticsContext &c, std::string_view identifier,
                                           std::string_view url);
std::string analytics_consumer_pad_url(const AnalyticsContext &c, std::string_view identifier,
                                       std::string_view url, std::string_view pad);
// devices: the identifiers in table order. installed: nothing when the directory is
// empty, else the 40-digit digests of the installed games in directory order.
std::string analytics_directory_url(const AnalyticsContext &c, const std::vector<std::string> &devices,
                                    const std::optional<std::vector<std::string>> &installed);

// Score and achievement addresses: host raw, the value as "%f" or escaped text.
struct SaveFields {
  std::string server_host;
  std::string client;  // the desktop identifier
  std::string device;  // the controller's device identifier
  std::string game;    // the game's name
  std::string url;     // the game's url
  std::string appname;
  std::string product;
  std::string platform;
  std::string id;      // the game's identifier
};
std::string score_save_url(const SaveFields &f, double value);
std::string achievement_save_url(const SaveFields &f, std::string_view value);

// Seconds since the pad layout was set, as the PadCount event writes them: the low
// 32 bits of the difference, unsigned.
unsigned long analytics_interval(long long pad_options_time, long long now);

// The digest of one installed directory game: SHA-1 of deviceuid then id.
std::string analytics_game_digest(std::string_view deviceuid, std::string_view id);
