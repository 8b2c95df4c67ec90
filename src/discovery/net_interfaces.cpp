/*
 * Lists the machine's IPv4 addresses with getifaddrs and sorts each one into joinable or not by
 * its up, loopback and virtual flags. From those entries it builds the comma-separated address
 * list and tests whether a peer address lies on one of the local subnets.
 */
#include "discovery/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <array>
#include <string_view>

namespace {

// Bridges that container and virtual-machine managers make; their addresses face
// guests on this machine only.
constexpr std::array<std::string_view, 5> kVirtualPrefixes = {"docker", "virbr", "lxcbr", "vboxnet", "vmnet"};

// Point-to-point links and the listed name prefixes count as virtual. Otherwise a Linux sysfs
// bridge directory marks a bridge. Names containing '/' are never stat'ed, so the path stays
// inside /sys/class/net.
bool virtual_interface(const std::string &name, unsigned flags) {
  if (flags & IFF_POINTOPOINT) return true;
  for (std::string_view prefix : kVirtualPrefixes)
    if (name.rfind(prefix, 0) == 0) return true;
  struct stat st {};
  return !name.empty() && name.find('/') == std::string::npos &&
         stat(("/sys/class/net/" + name + "/bridge").c_str(), &st) == 0;
}

}  // namespace

std::optional<std::vector<NetInterface>> net_interfaces() {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  // Each IPv4 address gives its own entry, so an interface with two addresses appears twice. A
  // missing netmask stays zero, and a failed if_nametoindex leaves index 0.
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    NetInterface n;
    n.name = i->ifa_name ? i->ifa_name : "";
    n.index = if_nametoindex(n.name.c_str());
    n.address = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
    if (i->ifa_netmask) n.netmask = reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr;
    // An unplugged cable leaves the address in place but takes the carrier away.
    n.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    n.loopback = i->ifa_flags & IFF_LOOPBACK;
    n.multicast = i->ifa_flags & IFF_MULTICAST;
    n.virtual_device = virtual_interface(n.name, i->ifa_flags);
    out.push_back(std::move(n));
  }
  freeifaddrs(list);
  return out;
}

std::string address_text(in_addr address) {
  char text[INET_ADDRSTRLEN] = "";
  // If conversion fails, the buffer stays empty and an empty string comes back.
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string address_list_build(const std::vector<NetInterface> &interfaces) {
  std::string list;
  for (const NetInterface &n : interfaces) {
    if (!interface_joinable(n)) continue;
    std::string text = address_text(n.address);
    size_t size = list.size() + (list.empty() ? 0 : 1) + text.size();
    if (size > kAddressListMax) break;
    if (!list.empty()) list += ",";
    list += text;
  }
  return list;
}

bool interface_joinable(const NetInterface &n) { return n.up && !n.loopback && !n.virtual_device; }

bool address_on_subnet(const std::vector<NetInterface> &interfaces, in_addr address) {
  for (const NetInterface &n : interfaces) {
    // Loopback and virtual interfaces count when up. An entry with a zero netmask matches every
    // address.
    if (!n.up) continue;
    if ((n.address.s_addr & n.netmask.s_addr) == (address.s_addr & n.netmask.s_addr)) return true;
  }
  return false;
}
