// Which HTTP connections the web server keeps before they become WebSockets. Anyone
// on the network can open connections and never finish a request; each one costs a
// descriptor and a slot in the server's tables. The table bounds them per source
// address and in all; a newcomer past a bound takes the place of the connection idle
// the longest (a reply being written is never cut), and is refused when none is idle.
// Pure bookkeeping over opaque handles: no sockets.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Connections from one address before the upgrade: a browser loads the page over a
// few at once (six at most in the common browsers) and then opens its socket.
inline constexpr size_t kBrowserHttpPerSource = 16;
// Connections before the upgrade from everyone together.
inline constexpr size_t kBrowserHttpLimit = 128;

struct HttpAdmission {
  bool admit = false;
  const void *evict = nullptr;  // to be closed so the newcomer fits; none when null
};

class HttpConnectionTable {
 public:
  HttpConnectionTable(size_t per_source = kBrowserHttpPerSource, size_t limit = kBrowserHttpLimit)
      : per_source_(per_source), limit_(limit) {}

  // Whether a new connection from source (network order) may come in, and which
  // connection goes to make room. The one named in evict is out of the table already.
  HttpAdmission admit(in_addr_t source);
  // A connection that came in.
  void add(const void *handle, in_addr_t source);
  // A reply began (busy) or was written out; either counts as activity.
  void set_busy(const void *handle, bool busy);
  // Upgraded or closed: no longer counted.
  void remove(const void *handle);

  size_t size() const { return entries_.size(); }
  size_t from(in_addr_t source) const;

 private:
  struct Entry {
    const void *handle;
    in_addr_t source;
    uint64_t last_active;  // ordinal of the last activity; smaller is older
    bool busy;
  };
  // The oldest idle entry, of one source or of all; end() when none is idle.
  std::vector<Entry>::iterator oldest_idle(bool of_source, in_addr_t source);

  size_t per_source_;
  size_t limit_;
  uint64_t clock_ = 0;
  std::vector<Entry> entries_;
};
