// What the tray shows, as pure functions of the controller list: tooltips, the
// menu, balloon texts, and the escaping of names that come from phones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_state.h"
#include "discovery/net_interfaces.h"

inline constexpr size_t kTooltipCapacity = 63;        // characters of a tray tooltip
inline constexpr size_t kNameListCapacity = 259;      // bytes of the joined name list
inline constexpr size_t kBalloonTextCapacity = 255;   // characters of a balloon text
inline constexpr size_t kBalloonTitleCapacity = 63;
inline constexpr int kBalloonMilliseconds = 12000;
inline constexpr int kMaxControllerNumber = 31;

// Tray menu command ids; disconnect items are kMenuDisconnectBase + controller number.
enum MenuCommandId : int {
  MENU_ABOUT = 104,
  MENU_QUIT = 105,
  MENU_PREFERENCES = 115,
  MENU_ONLINE = 117,
  MENU_TUTORIAL = 118,
  MENU_LIVE_HELP = 120,
  MENU_DISCONNECT_BASE = 122,
  MENU_DISCONNECT_SEPARATOR = 1074,
  MENU_PHONES = 1075,  // "Phones…": the phones window
};

inline constexpr const char *kTrayTitle = "Corvane";
inline constexpr const char *kTooltipNotConnected = "Corvane: Not Connected";

// The longest prefix of text of at most max_bytes bytes that ends on a UTF-8
// character boundary.
std::string utf8_cut_bytes(std::string_view text, size_t max_bytes);
// The longest prefix of at most max_chars characters (code points).
std::string utf8_cut_chars(std::string_view text, size_t max_chars);
// Escapes &, <, >, " and ' for the rich text of a notification.
std::string markup_escape(std::string_view text);
// Doubles "&" so a menu shows it instead of taking it as a mnemonic.
std::string mnemonic_escape(std::string_view text);

// The controllers in controller-number order (numbers 1..31; others are left out).
std::vector<ControllerEntry> controllers_in_order(const std::vector<ControllerEntry> &list);

// Tooltip after a controller paired: "Corvane: NAME" alone, "Corvane: NAME (COUNT)"
// with others; at most kTooltipCapacity characters.
std::string tray_tooltip_connected(std::string_view name, size_t count);
// Tooltip for the controllers that remain: the not-connected text when none,
// else "Corvane: " and their names joined with ", " in controller-number order.
std::string tray_tooltip_remaining(const std::vector<ControllerEntry> &list);

struct MenuItem {
  int id = 0;         // 0 for a separator without id
  std::string text;   // "" for separators; already mnemonic-escaped for names
  bool separator = false;
  std::string name;   // a disconnect item's controller name, as it is
};
// The translation context of the menu's fixed texts.
inline constexpr const char *kMenuContext = "TrayMenu";
// The tray menu: "Phones…", the vendor's pages (only when vendor_pages), the
// dialogs, one "NAME - Disconnect" item per controller (controller-number order)
// and their separator in front of "Q&uit".
std::vector<MenuItem> tray_menu_items(const std::vector<ControllerEntry> &list,
                                      bool vendor_pages = true);
// The controller a disconnect item stands for, or nullptr when it is gone.
const ControllerEntry *tray_menu_controller(const std::vector<ControllerEntry> &list, int id);

// Join addresses the menu and the status window offer: a phone's browser can reach
// only a few of the machine's networks, and a long list of codes helps nobody.
inline constexpr size_t kJoinAddressesShown = 3;

struct JoinAddress {
  std::string url;        // "http://ADDRESS:PORT/"
  std::string interface;  // the interface it is on; "" for the loopback fallback
};
// True for interfaces no phone joins through: containers' and virtual machines'
// bridges and links (docker0, br-…, veth…, virbr0, vboxnet0, vmnet1, lxcbr0, …).
bool interface_virtual(std::string_view name);
// One address per interface that is up, not loopback and not virtual, in the
// system's order, at most kJoinAddressesShown; the loopback one, unlabelled, when
// there is none (a person on this computer can still open the page).
std::vector<JoinAddress> join_addresses_labelled(const std::vector<NetInterface> &interfaces, int port);
// The addresses discovery tracks (one list for every front end; it already leaves
// out loopback and virtual interfaces), at most kJoinAddressesShown, each labelled
// with the interface the list names for it; the loopback one when there is none.
std::vector<JoinAddress> join_addresses_tracked(const std::vector<std::string> &tracked,
                                                const std::vector<NetInterface> &interfaces, int port);
// Of those, the one on the network the phone at peer came from (its interface's
// subnet holds the phone's address); the first one when none does.
JoinAddress join_address_for_peer(const std::vector<JoinAddress> &joins, const std::vector<NetInterface> &interfaces,
                                 const std::string &peer);
// What a person reads: "http://ADDRESS:PORT/ (INTERFACE)", or the address alone.
std::string join_address_text(const JoinAddress &join);
