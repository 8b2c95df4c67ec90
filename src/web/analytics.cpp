// Analytics events and score saving: each one address, all data in its query, queued
// without a reply.
#include "web/analytics.h"

#include <cstdio>
#include <ctime>

#include "protocol/helpers.h"
#include "core/service.h"
#include "web/http.h"

namespace {

// Formats into the fixed 1024-byte room of the fixed-format events.
template <typename... Args>
std::string fixed_address(const char *format, Args... args) {
  // Output longer than kAnalyticsAddressMax characters is cut off there, and snprintf still ends
  // the buffer with a NUL, so the caller gets the truncated prefix rather than an error.
  char buffer[kAnalyticsAddressMax + 1];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

std::string esc(std::string_view text) { return url_escape(text); }

}  // namespace

// Refuses a report only when the same key comes again within kAnalyticsRepeatSeconds of the last
// allowed one; the very first call always passes because reported starts false. A refused call
// leaves time unchanged, so the window runs from the last allowed report. Example: key "a" allowed
// at t=0, "a" refused before the window ends, then "b" allowed and recorded, so a following "a" is
// allowed again.
bool analytics_repeat_allow(AnalyticsRepeatGuard *guard, std::string_view key, double now) {
  if (guard->reported && guard->last == key && now - guard->time < kAnalyticsRepeatSeconds)
    return false;
  guard->last.assign(key);
  guard->time = now;
  guard->reported = true;
  return true;
}

// Built afresh for each event, so every address reads the current settings and identity. The base
// always ends in "/a/", and the formats below append the query directly to it.
AnalyticsContext analytics_context(const Service *service) {
  AnalyticsContext c;
  c.base = "https://" + service->settings.analytics_host + "/a/";
  c.token = service->settings.analytics_token;
  c.deviceuid = service->desktop_id;
  c.product = service->product_name;
  c.platform = service->platform_name;
  return c;
}

// Each text part goes through url_escape. The base and token are inserted as they stand, and
// protocol is printed as a plain decimal.
std::string analytics_device_connect_url(const AnalyticsContext &c, std::string_view mobile,
                                         std::string_view appname, std::string_view software,
                                         int protocol) {
  return fixed_address(
      "%s?token=%s&event=DeviceConnect&deviceuid=%s&mobile=%s&appname=%s&product=%s&platform=%s"
      "&software=%s&protocol=%d",
      c.base.c_str(), c.token.c_str(), esc(c.deviceuid).c_str(), esc(mobile).c_str(),
      esc(appname).c_str(), esc(c.product).c_str(), esc(c.platform).c_str(), esc(software).c_str(),
      protocol);
}

std::string analytics_start_game_url(const AnalyticsContext &c, std::string_view mobile,
                                     std::string_view name, std::string_view guid,
                                     std::string_view url, std::string_view appname) {
  return fixed_address(
      "%s?token=%s&event=StartGame&deviceuid=%s&mobile=%s&name=%s&guid=%s&url=%s&appname=%s"
      "&product=%s&platform=%s",
      c.base.c_str(), c.token.c_str(), esc(c.deviceuid).c_str(), esc(mobile).c_str(),
      esc(name).c_str(), esc(guid).c_str(), esc(url).c_str(), esc(appname).c_str(),
      esc(c.product).c_str(), esc(c.platform).c_str());
}

std::string analytics_pad_count_url(const AnalyticsContext &c, std::string_view source,
                                    std::string_view type, std::string_view appname,
                                    std::string_view detail, int count, unsigned long interval) {
  return fixed_address(
      "%s?token=%s&event=PadCount&deviceuid=%s&product=%s&platform=%s&source=%s&type=%s"
      "&appname=%s&detail=%s&count=%d&interval=%lu",
      c.base.c_str(), c.token.c_str(), esc(c.deviceuid).c_str(), esc(c.product).c_str(),
      esc(c.platform).c_str(), esc(source).c_str(), esc(type).c_str(), esc(appname).c_str(),
      esc(detail).c_str(), count, interval);
}

// An empty identifier or url is replaced by a fixed placeholder text before escaping, so the
// parameter is never blank.
std::string analytics_consumer_connect_url(const AnalyticsContext &c, std::string_view identifier,
                                           std::string_view url) {
  return fixed_address(
      "%s?token=%s&event=ConsumerConnect&deviceuid=%s&product=%s&platform=%s&identifier=%s&url=%s",
      c.base.c_str(), c.token.c_str(), esc(c.deviceuid).c_str(), esc(c.product).c_str(),
      esc(c.platform).c_str(), esc(identifier.empty() ? "NO IDENTIFIER" : identifier).c_str(),
      esc(url.empty() ? "NO URL" : url).c_str());
}

std::string analytics_consumer_pad_url(const AnalyticsContext &c, std::string_view identifier,
                                       std::string_view url, std::string_view pad) {
  return fixed_address(
      "%s?token=%s&event=ConsumerSPD&deviceuid=%s&product=%s&platform=%s&identifier=%s&url=%s"
      "&pad=%s",
      c.base.c_str(), c.token.c_str(), esc(c.deviceuid).c_str(), esc(c.product).c_str(),
      esc(c.platform).c_str(), esc(identifier.empty() ? "NO IDENTIFIER" : identifier).c_str(),
      esc(url.empty() ? "NO URL" : url).c_str(), esc(pad).c_str());
}

// Grows its text instead of using the fixed room, so a long device or game list is never
// truncated. The device uid is sent twice, as deviceuid and as uid.
std::string analytics_directory_url(const AnalyticsContext &c, const std::vector<std::string> &devices,
                                    const std::optional<std::vector<std::string>> &installed) {
  GrowableText text;
  text_appendf(&text, "%s?token=%s&event=Directory&deviceuid=%s&product=%s&platform=%s&uid=%s",
               c.base.c_str(), c.token.c_str(), esc(c.deviceuid).c_str(), esc(c.product).c_str(),
               esc(c.platform).c_str(), esc(c.deviceuid).c_str());
  text_appendf(&text, "&devices=");
  // An empty device list is sent as "EMPTY". Otherwise the entries are comma-joined unescaped,
  // e.g. {"x","y"} gives "&devices=x,y".
  if (devices.empty()) text_appendf(&text, "EMPTY");
  for (size_t i = 0; i < devices.size(); ++i)
    text_appendf(&text, "%s%s", i ? "," : "", devices[i].c_str());
  // Three cases: no list at all gives name=EMPTY, an empty list gives name=NONE, and otherwise the
  // entries are comma-joined.
  if (!installed) {
    text_appendf(&text, "&name=EMPTY");
  } else {
    text_appendf(&text, "&name=");
    if (installed->empty()) text_appendf(&text, "NONE");
    for (size_t i = 0; i < installed->size(); ++i)
      text_appendf(&text, "%s%s", i ? "," : "", (*installed)[i].c_str());
  }
  return std::string(text.view());
}

// The score is printed with %f, so six decimals always follow: 12.5 becomes "12.500000". The save
// address uses plain http on the device's server host, not the analytics base.
std::string score_save_url(const SaveFields &f, double value) {
  return fixed_address(
      "http://%s/live/save?type=score&client=%s&device=%s&game=%s&value=%f&url=%s&appname=%s"
      "&product=%s&platform=%s&id=%s",
      f.server_host.c_str(), esc(f.client).c_str(), esc(f.device).c_str(), esc(f.game).c_str(), value,
      esc(f.url).c_str(), esc(f.appname).c_str(), esc(f.product).c_str(), esc(f.platform).c_str(),
      esc(f.id).c_str());
}

std::string achievement_save_url(const SaveFields &f, std::string_view value) {
  return fixed_address(
      "http://%s/live/save?type=achievement&client=%s&device=%s&game=%s&value=%s&url=%s&appname=%s"
      "&product=%s&platform=%s&id=%s",
      f.server_host.c_str(), esc(f.client).c_str(), esc(f.device).c_str(), esc(f.game).c_str(),
      esc(value).c_str(), esc(f.url).c_str(), esc(f.appname).c_str(), esc(f.product).c_str(),
      esc(f.platform).c_str(), esc(f.id).c_str());
}

// The difference is reduced modulo 2^32 before widening. now=1000 and pad_options_time=940 give
// 60, while a clock that reads earlier than the stored time, a difference of -1, gives 4294967295.
unsigned long analytics_interval(long long pad_options_time, long long now) {
  return static_cast<unsigned long>(static_cast<uint32_t>(now - pad_options_time));
}

std::string analytics_game_digest(std::string_view deviceuid, std::string_view id) {
  // digest_hex hashes the text and then the key: deviceuid first, the id after it.
  return digest_hex(id, deviceuid);
}

// ---------------------------------------------------------------------------
// The events, built on the network thread from its own data.

void report_device_connect(Service *service, const ReportDevice &device) {
  // Without a service, each event is dropped silently and nothing is queued.
  if (!service) return;
  http_get(service, analytics_device_connect_url(analytics_context(service), device.device_id,
                                                 device.app_name, device.software_version,
                                                 device.protocol));
}

void report_start_game(Service *service, const ReportDevice &device, std::string_view name,
                       std::string_view guid, std::string_view url) {
  if (!service) return;
  http_get(service, analytics_start_game_url(analytics_context(service), device.device_id, name, guid,
                                             url, device.app_name));
}

void report_pad_count(Service *service, const ReportDevice &device, const ReportPad &pad,
                      std::string_view detail) {
  if (!service) return;
  // Seconds from the pad's options time to the current wall clock.
  unsigned long interval =
      analytics_interval(pad.pad_options_time, static_cast<long long>(std::time(nullptr)));
  // The pad's game tag fills the source parameter and its name fills the type parameter.
  http_get(service, analytics_pad_count_url(analytics_context(service), pad.game_tag, pad.pad_name,
                                            device.app_name, detail, pad.input_count, interval));
}

void report_consumer_connect(Service *service, const ReportGame &game) {
  if (!service) return;
  http_get(service, analytics_consumer_connect_url(analytics_context(service), game.identifier, game.url));
}

void report_consumer_pad(Service *service, const ReportGame &game, std::string_view pad) {
  if (!service) return;
  http_get(service, analytics_consumer_pad_url(analytics_context(service), game.identifier, game.url, pad));
}

void report_directory(Service *service, const std::vector<std::string> &devices,
                      const std::optional<std::vector<std::string>> &installed) {
  if (!service) return;
  // One context serves both the digests and the address, so both use the same device uid.
  AnalyticsContext context = analytics_context(service);
  // Remains disengaged when installed is absent, which keeps the EMPTY and NONE cases in
  // analytics_directory_url distinct.
  std::optional<std::vector<std::string>> digests;
  if (installed) {
    digests.emplace();
    // Each installed id is replaced by its digest keyed with the device uid, so the report carries
    // digests instead of raw ids, in the same order.
    for (const std::string &id : *installed) digests->push_back(analytics_game_digest(context.deviceuid, id));
  }
  http_get(service, analytics_directory_url(context, devices, digests));
}

namespace {

// Copies the borrowed views into owned strings, so the SaveFields stays valid after the device and
// game records change. The client is the service's desktop id.
SaveFields save_fields(Service *service, const ReportDevice &device, const ReportGame &game) {
  SaveFields f;
  f.server_host = std::string(device.server_host);
  f.client = service->desktop_id;
  f.device = std::string(device.device_id);
  f.game = std::string(game.game);
  f.url = std::string(game.url);
  f.appname = std::string(device.app_name);
  f.product = service->product_name;
  f.platform = service->platform_name;
  f.id = std::string(game.identifier);
  return f;
}

}  // namespace

void save_score(Service *service, const ReportDevice &device, const ReportGame &game, double value) {
  if (!service) return;
  // Queued with HttpRequestKind::save, unlike the analytics events, which use http_get's default
  // kind.
  http_get(service, score_save_url(save_fields(service, device, game), value), HttpRequestKind::save);
}

void save_achievement(Service *service, const ReportDevice &device, const ReportGame &game,
                      std::string_view value) {
  if (!service) return;
  // Unlike score_save_url, the achievement value is text, so it is escaped rather than
  // number-formatted.
  http_get(service, achievement_save_url(save_fields(service, device, game), value), HttpRequestKind::save);
}
