// The LAN broadcast answer: a phone's "DISCOVER" line and the desktop's "CLIENT"
// reply, and the checks between them. Texts in, texts out; no sockets.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

inline constexpr size_t kDiscoverDatagramMax = 1022;  // a 1023-byte read may have been cut
inline constexpr size_t kDiscoverReadSize = 1023;
inline constexpr uint16_t kDiscoverLowestSourcePort = 1024;
inline constexpr int kDiscoverRepliesPerSecond = 3;  // per source address
inline constexpr size_t kDiscoverSourcesMax = 256;   // sources the rate limit remembers

struct DiscoverRequest {
  std::string word;       // w0, "DISCOVER" when it is one
  std::string device_id;  // w1
  std::vector<std::string> excluded;  // w2 split at "|"
};

// The words of one datagram; nothing for an empty one or one of more than
// kDiscoverDatagramMax bytes.
std::optional<DiscoverRequest> discover_parse(std::string_view datagram);

enum DiscoverVerdict {
  DISCOVER_ANSWER,
  DISCOVER_NOT_A_REQUEST,  // not "DISCOVER", or no device identifier
  DISCOVER_EXCLUDED,       // this desktop is on the request's exclusion list
  DISCOVER_IN_USE,         // controllers are connected and the asker is not one of them
};

// Whether to answer: connections is the number of connected controllers and
// asker_connected whether one of them has the asker's device identifier.
DiscoverVerdict discover_decide(const DiscoverRequest &request, std::string_view desktop_id,
                                size_t connections, bool asker_connected);

// "CLIENT <id> <encoded name> T|F\n".
std::string discover_reply(std::string_view desktop_id, std::string_view encoded_name, bool paired);

// At most kDiscoverRepliesPerSecond replies per source address in any one-second
// window, remembering at most kDiscoverSourcesMax sources: when more ask at once, the
// source heard from longest ago is forgotten, so a new phone is always answered.
class DiscoverLimiter {
 public:
  // True when a reply to source may go out at time now (seconds); counts it.
  bool allow(in_addr source, double now);
  size_t remembered() const { return windows_.size(); }

 private:
  struct Window {
    double start = 0;
    int count = 0;
    double last = 0;  // when this source last asked
  };
  std::unordered_map<uint32_t, Window> windows_;
};
