/*
 * Pure functions that turn the controller list and the machine's interfaces into what the tray
 * shows: UTF-8-safe cuts, escapes, tooltips, menu items and join addresses. The tooltip and menu
 * builders both go through controllers_in_order, so they show the same controllers in the same
 * order. The join-address builders produce the list that join_address_for_peer chooses from by
 * subnet, and join_address_text formats each entry for display.
 */
#include "shell/tray_model.h"

#include <arpa/inet.h>

#include <algorithm>

// Marks texts for the translation catalogue; the Qt front end translates them.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

namespace {

// A continuation byte has the bit pattern 10xxxxxx; ASCII and lead bytes never do.
bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string utf8_cut_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[max_bytes] is the first byte dropped; if it is a continuation byte, its character began
  // earlier, so the cut moves back to that lead byte. Example: "aé" (61 C3 A9) with max 2 sees A9,
  // backs up to 1, and returns "a".
  size_t end = max_bytes;
  // Step back over continuation bytes so the cut never splits a character.
  while (end > 0 && utf8_continuation(static_cast<unsigned char>(text[end]))) --end;
  return std::string(text.substr(0, end));
}

// Counts lead bytes only. The cut happens just before the lead byte of character max_chars+1, so
// the continuation bytes of the last kept character stay. With max_chars 0, any non-empty text
// whose first byte is a lead byte gives "".
std::string utf8_cut_chars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (chars == max_chars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

// Works byte by byte; multibyte UTF-8 bytes are all 0x80 or above and pass through unchanged.
std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Example: "Tom & Jo" becomes "Tom && Jo".
std::string mnemonic_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

// Numbers outside 1..31 are dropped. stable_sort keeps the list's order among entries that share a
// number.
std::vector<ControllerEntry> controllers_in_order(const std::vector<ControllerEntry> &list) {
  std::vector<ControllerEntry> out;
  for (const ControllerEntry &e : list)
    if (e.number >= 1 && e.number <= kMaxControllerNumber) out.push_back(e);
  std::stable_sort(out.begin(), out.end(),
                   [](const ControllerEntry &a, const ControllerEntry &b) { return a.number < b.number; });
  return out;
}

std::string tray_tooltip_connected(std::string_view name, size_t count) {
  std::string text = std::string("Corvane: ") + std::string(name);
  if (count > 1) text += " (" + std::to_string(count) + ")";
  // The cut being shorter means the full text is over capacity. Example: a long name with count 3
  // gives tail " (3)" (4 ASCII chars), so the head is cut to 59 characters and the count survives.
  if (count > 1 && utf8_cut_chars(text, kTooltipCapacity).size() < text.size()) {
    // Keep the count readable: shorten the name rather than the number.
    std::string tail = " (" + std::to_string(count) + ")";
    std::string head = utf8_cut_chars(std::string("Corvane: ") + std::string(name),
                                      kTooltipCapacity - tail.size());
    return head + tail;
  }
  return utf8_cut_chars(text, kTooltipCapacity);
}

std::string tray_tooltip_remaining(const std::vector<ControllerEntry> &list) {
  std::vector<ControllerEntry> ordered = controllers_in_order(list);
  if (ordered.empty()) return kTooltipNotConnected;
  std::string names;
  for (const ControllerEntry &e : ordered) {
    if (!names.empty()) names += ", ";
    names += e.name;
  }
  // The byte cap on the joined names applies before the character cap on the whole tooltip, so
  // both limits hold.
  names = utf8_cut_bytes(names, kNameListCapacity);
  return utf8_cut_chars("Corvane: " + names, kTooltipCapacity);
}

std::vector<MenuItem> tray_menu_items(const std::vector<ControllerEntry> &list,
                                      bool vendor_pages) {
  // Id 0 marks a plain separator.
  std::vector<MenuItem> items = {{MENU_PHONES, QT_TRANSLATE_NOOP("TrayMenu", "P&hones…"), false, {}},
                                 {0, "", true, {}}};
  // Pages on the vendor's site only when its host is a real one.
  if (vendor_pages) {
    items.push_back({MENU_ONLINE, QT_TRANSLATE_NOOP("TrayMenu", "Corvane Online"), false, {}});
    items.push_back({MENU_LIVE_HELP, QT_TRANSLATE_NOOP("TrayMenu", "Live Help!"), false, {}});
    items.push_back({0, "", true, {}});
  }
  items.push_back({MENU_TUTORIAL, QT_TRANSLATE_NOOP("TrayMenu", "&Tutorial"), false, {}});
  items.push_back({MENU_ABOUT, QT_TRANSLATE_NOOP("TrayMenu", "&About"), false, {}});
  items.push_back({0, "", true, {}});
  items.push_back({MENU_PREFERENCES, QT_TRANSLATE_NOOP("TrayMenu", "&Preferences"), false, {}});
  items.push_back({0, "", true, {}});
  std::vector<ControllerEntry> ordered = controllers_in_order(list);
  for (const ControllerEntry &e : ordered)
    items.push_back({MENU_DISCONNECT_BASE + e.number, mnemonic_escape(e.name) + " - Disconnect", false,
                     e.name});
  if (!ordered.empty()) items.push_back({MENU_DISCONNECT_SEPARATOR, "", true, {}});
  items.push_back({MENU_QUIT, QT_TRANSLATE_NOOP("TrayMenu", "Q&uit"), false, {}});
  return items;
}

// Searches the list as given, so the pointer is valid only while that list is unchanged. Fixed ids
// map outside 1..31: 105 gives -17, which returns nullptr.
const ControllerEntry *tray_menu_controller(const std::vector<ControllerEntry> &list, int id) {
  int number = id - MENU_DISCONNECT_BASE;
  if (number < 1 || number > kMaxControllerNumber) return nullptr;
  for (const ControllerEntry &e : list)
    if (e.number == number) return &e;
  return nullptr;
}

// This is a prefix match, so any name beginning with one of these strings counts, e.g. "br-" or
// "cni".
bool interface_virtual(std::string_view name) {
  static constexpr std::string_view kVirtualPrefixes[] = {
      "docker", "br-", "veth", "virbr", "vboxnet", "vmnet", "lxcbr", "lxdbr", "podman", "cni"};
  for (std::string_view prefix : kVirtualPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

std::vector<JoinAddress> join_addresses_labelled(const std::vector<NetInterface> &interfaces, int port) {
  std::vector<JoinAddress> out;
  std::string suffix = ":" + std::to_string(port) + "/";
  for (const NetInterface &n : interfaces) {
    if (out.size() >= kJoinAddressesShown) break;
    if (!n.up || n.loopback || interface_virtual(n.name)) continue;
    std::string url = "http://" + address_text(n.address) + suffix;
    // One address on two interfaces yields one entry, labelled with the first interface.
    if (std::any_of(out.begin(), out.end(), [&](const JoinAddress &j) { return j.url == url; })) continue;
    out.push_back({std::move(url), n.name});
  }
  if (out.empty()) out.push_back({"http://127.0.0.1" + suffix, ""});
  return out;
}

std::vector<JoinAddress> join_addresses_tracked(const std::vector<std::string> &tracked,
                                                const std::vector<NetInterface> &interfaces, int port) {
  std::vector<JoinAddress> out;
  std::string suffix = ":" + std::to_string(port) + "/";
  for (const std::string &address : tracked) {
    if (out.size() >= kJoinAddressesShown) break;
    std::string name;
    for (const NetInterface &n : interfaces)
      if (address_text(n.address) == address) name = n.name;
    out.push_back({"http://" + address + suffix, name});
  }
  if (out.empty()) out.push_back({"http://127.0.0.1" + suffix, ""});
  return out;
}

JoinAddress join_address_for_peer(const std::vector<JoinAddress> &joins, const std::vector<NetInterface> &interfaces,
                                 const std::string &peer) {
  if (joins.empty()) return {};
  in_addr p{};
  if (inet_pton(AF_INET, peer.c_str(), &p) == 1) {
    for (const NetInterface &n : interfaces) {
      if ((n.address.s_addr & n.netmask.s_addr) != (p.s_addr & n.netmask.s_addr)) continue;
      std::string prefix = "http://" + address_text(n.address) + ":";
      for (const JoinAddress &j : joins)
        if (j.url.rfind(prefix, 0) == 0) return j;
    }
  }
  // Also reached when peer is not IPv4 text.
  return joins.front();
}

std::string join_address_text(const JoinAddress &join) {
  return join.interface.empty() ? join.url : join.url + " (" + join.interface + ")";
}
