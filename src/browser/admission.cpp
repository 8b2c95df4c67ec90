/*
 * Entries stay in arrival order and every decision is a linear scan. admit only decides: after a
 * true admit the caller must still call add, or the newcomer is never counted. add and set_busy
 * stamp an entry with the next clock_ value, so a smaller last_active means idle longer.
 */
#include "browser/admission.h"

#include <algorithm>

std::vector<HttpConnectionTable::Entry>::iterator HttpConnectionTable::oldest_idle(bool of_source,
                                                                                    in_addr_t source) {
  auto best = entries_.end();
  for (auto i = entries_.begin(); i != entries_.end(); ++i) {
    if (i->busy || (of_source && i->source != source)) continue;
    if (best == entries_.end() || i->last_active < best->last_active) best = i;
  }
  return best;
}

HttpAdmission HttpConnectionTable::admit(in_addr_t source) {
  HttpAdmission out;
  // Example: with the defaults, a 17th connection from one source evicts that source's oldest idle
  // entry even when the table holds far fewer than 128.
  bool source_full = from(source) >= per_source_;
  if (!source_full && entries_.size() < limit_) {
    out.admit = true;
    return out;
  }
  // A source at its bound makes room among its own; only the overall bound reaches
  // into other sources' connections.
  auto victim = oldest_idle(source_full, source);
  // Every candidate is busy: the newcomer is refused and nothing is evicted.
  if (victim == entries_.end()) return out;
  out.admit = true;
  out.evict = victim->handle;
  entries_.erase(victim);
  return out;
}

void HttpConnectionTable::add(const void *handle, in_addr_t source) {
  entries_.push_back({handle, source, ++clock_, false});
}

void HttpConnectionTable::set_busy(const void *handle, bool busy) {
  for (Entry &e : entries_) {
    if (e.handle != handle) continue;
    e.busy = busy;
    // Finishing a reply also restamps the entry, so a connection that just went idle is the last
    // one evicted.
    e.last_active = ++clock_;
    return;
  }
}

void HttpConnectionTable::remove(const void *handle) {
  std::erase_if(entries_, [handle](const Entry &e) { return e.handle == handle; });
}

size_t HttpConnectionTable::from(in_addr_t source) const {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [source](const Entry &e) { return e.source == source; }));
}
