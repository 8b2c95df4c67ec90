/*
 * Reads and writes DNS messages in wire form. Names are held as DnsName strings: length-prefixed
 * labels ending in a zero byte, with no compression. Reader is a bounds-checked cursor that
 * follows compression pointers; read_question, read_record and read_rdata fill a DnsMessage from
 * it, and dns_parse checks the header counts first. Writer appends big-endian fields and
 * compresses names against suffixes already written; write_record back-patches each data length,
 * and dns_encode rejects packets over kDnsPacketMax. dns_rdata yields one record's data
 * uncompressed, with names lowercased.
 */
#include "discovery/dns_packet.h"

#include <algorithm>
#include <unordered_map>

namespace {

constexpr size_t kQuestionMinSize = 5;  // root name, type, class
constexpr size_t kRecordMinSize = 11;   // root name, type, class, TTL, data length
// A length byte with both top bits set starts a two-byte compression pointer.
constexpr uint16_t kPointerBits = 0xC000;
// The largest offset a 14-bit pointer can reach.
constexpr size_t kPointerOffsetMax = 0x3FFF;

// ASCII-only case folding with no locale; every byte outside A-Z is left as it is.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every read fails without moving the cursor when too few bytes remain.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> packet) : p_(packet) {}

  size_t pos() const { return pos_; }
  size_t left() const { return p_.size() - pos_; }

  bool u8(uint8_t *v) {
    if (left() < 1) return false;
    *v = p_[pos_++];
    return true;
  }
  bool u16(uint16_t *v) {
    if (left() < 2) return false;
    *v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t *v) {
    if (left() < 4) return false;
    *v = static_cast<uint32_t>(p_[pos_]) << 24 | static_cast<uint32_t>(p_[pos_ + 1]) << 16 |
         static_cast<uint32_t>(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(size_t n, const uint8_t **out) {
    if (left() < n) return false;
    *out = p_.data() + pos_;
    pos_ += n;
    return true;
  }

  // A possibly compressed name. Pointers must point strictly backwards from where
  // they stand, so every jump goes somewhere earlier and no loop is possible.
  bool name(DnsName *out) {
    // at walks the labels while pos_ moves past the first pointer or the closing zero only.
    // Example: at 40 sits "\x03foo" followed by a pointer to 12. The label is read, the pointer at
    // 44 sets pos_ to 46, and reading continues at 12.
    out->clear();
    size_t at = pos_;
    bool jumped = false;
    size_t jumps = 0;
    for (;;) {
      if (at >= p_.size()) return false;
      uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return false;
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | p_[at + 1];
        // A target at or after the pointer is refused, and the jump count adds a second bound.
        if (target >= at || ++jumps > kDnsPointerJumpsMax) return false;
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Rejects the two label kinds with only one top bit set.
      if (len & 0xC0) return false;  // the reserved label kinds
      if (len == 0) {
        out->push_back('\0');
        if (!jumped) pos_ = at + 1;
        return true;
      }
      if (at + 1 + len > p_.size()) return false;
      // Counts the length byte, the label and the closing zero still to come, so the whole name
      // stays within kDnsNameMax.
      if (out->size() + 1 + len + 1 > kDnsNameMax) return false;
      out->push_back(static_cast<char>(len));
      out->append(reinterpret_cast<const char *>(p_.data() + at + 1), len);
      at += 1 + len;
    }
  }

  void seek(size_t pos) { pos_ = pos; }

 private:
  std::span<const uint8_t> p_;
  size_t pos_ = 0;
};

// The top class bit of a question asks for a unicast response; the rest is the class.
bool read_question(Reader &r, DnsQuestion *q) {
  uint16_t type = 0, qclass = 0;
  if (!r.name(&q->name) || !r.u16(&type) || !r.u16(&qclass)) return false;
  q->type = static_cast<DnsType>(type);
  q->unicast_response = (qclass & kDnsClassTopBit) != 0;
  q->qclass = qclass & ~kDnsClassTopBit;
  return true;
}

// end is the data start plus the declared length, already checked to lie inside the packet. A
// needs exactly 4 bytes. Names may point outside the data, so only the reading position must stay
// within end.
bool read_rdata(Reader &r, size_t end, DnsRecord *rec) {
  switch (rec->type) {
    case DNS_TYPE_A: {
      const uint8_t *b = nullptr;
      if (end - r.pos() != 4 || !r.bytes(4, &b)) return false;
      std::copy(b, b + 4, rec->address.begin());
      return true;
    }
    case DNS_TYPE_PTR:
      // A name may end before end; read_record seeks to end afterwards.
      return r.name(&rec->target) && r.pos() <= end;
    case DNS_TYPE_SRV:
      return r.u16(&rec->priority) && r.u16(&rec->weight) && r.u16(&rec->port) &&
             r.name(&rec->target) && r.pos() <= end;
    case DNS_TYPE_TXT:
      while (r.pos() < end) {
        uint8_t len = 0;
        const uint8_t *b = nullptr;
        if (!r.u8(&len) || r.pos() + len > end || !r.bytes(len, &b)) return false;
        rec->texts.emplace_back(reinterpret_cast<const char *>(b), len);
      }
      return true;
    case DNS_TYPE_NSEC:
      if (!r.name(&rec->target) || r.pos() > end) return false;
      while (r.pos() < end) {
        uint8_t window = 0, len = 0;
        const uint8_t *b = nullptr;
        // Each bitmap block must hold 1 to 32 bytes inside the data. Only window 0 (types 0 to
        // 255) is kept; other windows are checked and skipped.
        if (!r.u8(&window) || !r.u8(&len) || len == 0 || len > 32 || r.pos() + len > end ||
            !r.bytes(len, &b))
          return false;
        if (window == 0) rec->bitmap.assign(b, b + len);
      }
      return true;
    default: {
      const uint8_t *b = nullptr;
      size_t n = end - r.pos();
      if (!r.bytes(n, &b)) return false;
      rec->raw.assign(b, b + n);
      return true;
    }
  }
}

bool read_record(Reader &r, DnsRecord *rec) {
  uint16_t type = 0, rclass = 0, length = 0;
  if (!r.name(&rec->name) || !r.u16(&type) || !r.u16(&rclass) || !r.u32(&rec->ttl) ||
      !r.u16(&length))
    return false;
  // Keeps end inside the packet, so no later read or seek can pass it.
  if (length > r.left()) return false;
  rec->type = static_cast<DnsType>(type);
  // On a record, the top class bit is the cache-flush flag.
  rec->cache_flush = (rclass & kDnsClassTopBit) != 0;
  rec->rclass = rclass & ~kDnsClassTopBit;
  size_t end = r.pos() + length;
  if (!read_rdata(r, end, rec)) return false;
  // The next record starts right after the declared data, however much of it the type's parser
  // consumed.
  r.seek(end);
  return true;
}

// Appends without limits; dns_encode enforces the packet size.
class Writer {
 public:
  std::vector<uint8_t> out;

  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  // Overwrites two earlier bytes, used for the data length placeholder.
  void put16(size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
  }

  // Writes the labels up to the longest suffix already in the packet, then a pointer
  // to it; remembers every new suffix that a pointer can still reach.
  void name(const DnsName &name) {
    size_t i = 0;
    while (i < name.size() && name[i] != '\0') {
      std::string key = name.substr(i);
      for (char &c : key) c = ascii_lower(c);
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        u16(static_cast<uint16_t>(kPointerBits | it->second));
        return;
      }
      // Suffixes at offsets a pointer cannot hold are not remembered.
      if (out.size() <= kPointerOffsetMax) suffixes_.emplace(std::move(key), out.size());
      size_t len = static_cast<uint8_t>(name[i]);
      out.insert(out.end(), name.begin() + i, name.begin() + i + 1 + len);
      i += 1 + len;
    }
    u8(0);
  }

 private:
  std::unordered_map<std::string, size_t> suffixes_;
};

// Writes a zero data length, encodes the data, then patches in the real length.
void write_record(Writer &w, const DnsRecord &rec) {
  w.name(rec.name);
  w.u16(rec.type);
  w.u16(static_cast<uint16_t>(rec.rclass | (rec.cache_flush ? kDnsClassTopBit : 0)));
  w.u32(rec.ttl);
  size_t length_at = w.out.size();
  w.u16(0);
  switch (rec.type) {
    case DNS_TYPE_A:
      w.out.insert(w.out.end(), rec.address.begin(), rec.address.end());
      break;
    case DNS_TYPE_PTR:
      w.name(rec.target);
      break;
    case DNS_TYPE_SRV:
      w.u16(rec.priority);
      w.u16(rec.weight);
      w.u16(rec.port);
      w.name(rec.target);
      break;
    case DNS_TYPE_TXT:
      // An empty list is written as one empty string.
      if (rec.texts.empty()) w.u8(0);  // a TXT record holds at least one string
      for (const std::string &t : rec.texts) {
        // Strings longer than kDnsTxtStringMax are cut short, not rejected.
        size_t len = std::min(t.size(), kDnsTxtStringMax);
        w.u8(static_cast<uint8_t>(len));
        w.out.insert(w.out.end(), t.begin(), t.begin() + len);
      }
      break;
    case DNS_TYPE_NSEC:
      w.name(rec.target);
      if (!rec.bitmap.empty()) {
        w.u8(0);
        // Writes window 0 only, with at most 32 bitmap bytes.
        w.u8(static_cast<uint8_t>(std::min<size_t>(rec.bitmap.size(), 32)));
        w.out.insert(w.out.end(), rec.bitmap.begin(),
                     rec.bitmap.begin() + std::min<size_t>(rec.bitmap.size(), 32));
      }
      break;
    default:
      w.out.insert(w.out.end(), rec.raw.begin(), rec.raw.end());
      break;
  }
  size_t length = w.out.size() - length_at - 2;
  // The length field is clamped to 16 bits; oversized packets are still caught by dns_encode.
  w.put16(length_at, static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF)));
}

}  // namespace

// Uses the same truncation rules as write_record, but never compresses and lowercases every byte
// of a name, so records that differ only in name case yield equal bytes.
std::vector<uint8_t> dns_rdata(const DnsRecord &record) {
  Writer w;
  auto lower_name = [&](const DnsName &name) {
    for (char c : name) w.u8(static_cast<uint8_t>(ascii_lower(c)));
  };
  switch (record.type) {
    case DNS_TYPE_A:
      w.out.assign(record.address.begin(), record.address.end());
      break;
    case DNS_TYPE_PTR:
      lower_name(record.target);
      break;
    case DNS_TYPE_SRV:
      w.u16(record.priority);
      w.u16(record.weight);
      w.u16(record.port);
      lower_name(record.target);
      break;
    case DNS_TYPE_TXT:
      if (record.texts.empty()) w.u8(0);
      for (const std::string &t : record.texts) {
        size_t len = std::min(t.size(), kDnsTxtStringMax);
        w.u8(static_cast<uint8_t>(len));
        w.out.insert(w.out.end(), t.begin(), t.begin() + static_cast<long>(len));
      }
      break;
    case DNS_TYPE_NSEC:
      lower_name(record.target);
      if (!record.bitmap.empty()) {
        size_t len = std::min<size_t>(record.bitmap.size(), 32);
        w.u8(0);
        w.u8(static_cast<uint8_t>(len));
        w.out.insert(w.out.end(), record.bitmap.begin(), record.bitmap.begin() + static_cast<long>(len));
      }
      break;
    default:
      w.out = record.raw;
      break;
  }
  return w.out;
}

// Empty labels are skipped, so an empty list, or only empty labels, gives the root name of a
// single zero byte. The size test includes that terminator.
std::optional<DnsName> dns_name_from_labels(const std::vector<std::string> &labels) {
  DnsName name;
  for (const std::string &label : labels) {
    if (label.empty()) continue;
    if (label.size() > kDnsLabelMax) return std::nullopt;
    name.push_back(static_cast<char>(label.size()));
    name += label;
  }
  name.push_back('\0');
  if (name.size() > kDnsNameMax) return std::nullopt;
  return name;
}

// Example: "foo.local." splits into "foo", "local" and "", and the empty last label is then
// dropped.
std::optional<DnsName> dns_name_from_dotted(std::string_view dotted) {
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = dotted.find('.', start);
    labels.emplace_back(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return dns_name_from_labels(labels);
}

// Label bytes are copied as they are, with no escaping of dots inside a label; the root name gives
// "".
std::string dns_name_to_dotted(const DnsName &name) {
  std::string out;
  size_t i = 0;
  while (i < name.size() && name[i] != '\0') {
    size_t len = static_cast<uint8_t>(name[i]);
    if (!out.empty()) out.push_back('.');
    out.append(name, i + 1, len);
    i += 1 + len;
  }
  return out;
}

// Compares whole wire-form names byte by byte with ASCII folding, length bytes included.
bool dns_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The header reads are unchecked; the size test above is what keeps them inside the packet. ar is
// read but the additional section is never parsed.
std::optional<DnsMessage> dns_parse(std::span<const uint8_t> packet) {
  if (packet.size() < kDnsHeaderSize) return std::nullopt;
  Reader r(packet);
  DnsMessage m;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  r.u16(&m.id);
  r.u16(&m.flags);
  r.u16(&qd);
  r.u16(&an);
  r.u16(&ns);
  r.u16(&ar);
  if (static_cast<size_t>(qd) + an > kDnsEntriesMax) return std::nullopt;
  // Rejects counts the remaining bytes could never hold before any allocation; for example, 100
  // questions need at least 500 bytes.
  if (static_cast<size_t>(qd) * kQuestionMinSize + static_cast<size_t>(an) * kRecordMinSize > r.left())
    return std::nullopt;
  m.questions.resize(qd);
  for (DnsQuestion &q : m.questions)
    if (!read_question(r, &q)) return std::nullopt;
  m.answers.resize(an);
  for (DnsRecord &rec : m.answers)
    if (!read_record(r, &rec)) return std::nullopt;
  // A probe's proposed records: read when they are whole, else left out (a responder
  // answers the questions whatever follows them).
  if (ns <= kDnsEntriesMax - qd - an) {
    std::vector<DnsRecord> authority(ns);
    bool whole = true;
    for (DnsRecord &rec : authority)
      if (!(whole = read_record(r, &rec))) break;
    if (whole) m.authority = std::move(authority);
  }
  return m;
}

// Header counts are 16-bit, so larger sections are refused. The size is checked after each record
// so an oversized message stops early; the last check covers a message of questions only.
std::optional<std::vector<uint8_t>> dns_encode(const DnsMessage &message) {
  size_t counts[4] = {message.questions.size(), message.answers.size(), message.authority.size(),
                      message.additional.size()};
  for (size_t c : counts)
    if (c > 0xFFFF) return std::nullopt;
  Writer w;
  w.out.reserve(512);
  w.u16(message.id);
  w.u16(message.flags);
  for (size_t c : counts) w.u16(static_cast<uint16_t>(c));
  for (const DnsQuestion &q : message.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<uint16_t>(q.qclass | (q.unicast_response ? kDnsClassTopBit : 0)));
  }
  for (const auto *section : {&message.answers, &message.authority, &message.additional})
    for (const DnsRecord &rec : *section) {
      write_record(w, rec);
      if (w.out.size() > kDnsPacketMax) return std::nullopt;
    }
  if (w.out.size() > kDnsPacketMax) return std::nullopt;
  return std::move(w.out);
}
