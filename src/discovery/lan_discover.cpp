/*
 * Splits a phone's discovery datagram into at most three words, judges the resulting
 * DiscoverRequest against this desktop's state, builds the reply line, and caps replies per source
 * address. The limiter keeps one one-second window per IPv4 source in a map and evicts entries so
 * the map never grows past kDiscoverSourcesMax.
 */
#include "discovery/lan_discover.h"

#include <algorithm>

namespace {

// The same six characters C isspace accepts in the default locale, with no locale lookup.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<DiscoverRequest> discover_parse(std::string_view datagram) {
  if (datagram.empty() || datagram.size() > kDiscoverDatagramMax) return std::nullopt;
  // The text ends at a NUL, as the line is read as a C string.
  if (size_t nul = datagram.find('\0'); nul != std::string_view::npos) datagram = datagram.substr(0, nul);
  std::vector<std::string> words;
  size_t i = 0;
  // Only three words are read. "DISCOVER abc x|y extra" gives DISCOVER, abc and x|y, and "extra"
  // is ignored.
  while (i < datagram.size() && words.size() < 3) {
    while (i < datagram.size() && is_space(datagram[i])) ++i;
    size_t start = i;
    while (i < datagram.size() && !is_space(datagram[i])) ++i;
    if (i > start) words.emplace_back(datagram.substr(start, i - start));
  }
  DiscoverRequest r;
  if (words.size() > 0) r.word = words[0];
  if (words.size() > 1) r.device_id = words[1];
  if (words.size() > 2) {
    std::string_view list = words[2];
    size_t start = 0;
    for (;;) {
      size_t bar = list.find('|', start);
      // An empty item is skipped, so "a||b|" excludes only a and b.
      std::string_view item = list.substr(start, bar == std::string_view::npos ? bar : bar - start);
      if (!item.empty()) r.excluded.emplace_back(item);
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
  }
  return r;
}

DiscoverVerdict discover_decide(const DiscoverRequest &request, std::string_view desktop_id,
                                size_t connections, bool asker_connected) {
  // A datagram of only whitespace parses to an empty word and ends here. Exclusion is checked
  // before the in-use rule.
  if (request.word != "DISCOVER" || request.device_id.empty()) return DISCOVER_NOT_A_REQUEST;
  for (const std::string &id : request.excluded)
    if (id == desktop_id) return DISCOVER_EXCLUDED;
  // With no controllers connected, every asker gets an answer.
  if (connections > 0 && !asker_connected) return DISCOVER_IN_USE;
  return DISCOVER_ANSWER;
}

std::string discover_reply(std::string_view desktop_id, std::string_view encoded_name, bool paired) {
  std::string out = "CLIENT ";
  out += desktop_id;
  out += ' ';
  out += encoded_name;
  out += paired ? " T\n" : " F\n";
  return out;
}

bool DiscoverLimiter::allow(in_addr source, double now) {
  auto it = windows_.find(source.s_addr);
  if (it == windows_.end()) {
    if (windows_.size() >= kDiscoverSourcesMax) {
      // Windows whose second has run out hold no count worth keeping, so they are dropped first.
      std::erase_if(windows_, [now](const auto &e) { return now - e.second.start >= 1.0; });
      // Still full: the source heard from longest ago makes room. A flood of sources
      // then costs each of them its own budget, never a new phone its answer.
      if (windows_.size() >= kDiscoverSourcesMax) {
        auto quietest = std::min_element(windows_.begin(), windows_.end(), [](const auto &x, const auto &y) {
          return x.second.last < y.second.last;
        });
        windows_.erase(quietest);
      }
    }
    it = windows_.emplace(source.s_addr, Window{now, 0, now}).first;
  }
  Window &w = it->second;
  w.last = now;
  // With 3 replies allowed, asks at 0, 0.2 and 0.4 pass, one at 0.9 is refused, and one at 1.0
  // opens a new window. A refused ask still updates last.
  if (now - w.start >= 1.0) w = Window{now, 0, now};
  if (w.count >= kDiscoverRepliesPerSecond) return false;
  ++w.count;
  return true;
}
