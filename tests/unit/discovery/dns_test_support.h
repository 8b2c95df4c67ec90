// Building DNS packets byte by byte for the parser and responder tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "discovery/dns_packet.h"

// Appends DNS wire bytes one field at a time. Each call returns the builder so calls chain, and
// the bytes collect in b.
struct Bytes {
  std::vector<uint8_t> b;

  Bytes &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Big-endian, as DNS wants: the high byte goes first.
  Bytes &u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
  Bytes &u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  // Six 16-bit fields, 12 bytes. Authority and additional counts default to 0.
  Bytes &header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // Uncompressed labels of a dotted name, ending with the root label.
  Bytes &name(const std::string &dotted) {
    // The name must be valid: the optional is dereferenced unchecked.
    DnsName n = *dns_name_from_dotted(dotted);
    b.insert(b.end(), n.begin(), n.end());
    return *this;
  }
  // Writes a length byte and the text with no ending. The caller ends the name with u8(0) or a
  // pointer.
  Bytes &label(const std::string &text) {
    u8(static_cast<uint8_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return *this;
  }
  // The top two bits, 11, mark a compression pointer; the offset fills the low 14.
  Bytes &pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
  Bytes &raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  size_t size() const { return b.size(); }
};

// Wire form of a dotted name; the name must be valid.
inline DnsName wire(const std::string &dotted) { return *dns_name_from_dotted(dotted); }

// A question of class left as default, with the unicast-response bit only when asked for.
inline DnsQuestion question(const std::string &name, DnsType type, bool unicast = false) {
  DnsQuestion q;
  q.name = wire(name);
  q.type = type;
  q.unicast_response = unicast;
  return q;
}
