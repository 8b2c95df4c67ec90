// The machine's IPv4 interfaces as discovery needs them, and what is made of them:
// the address list sent to the directory, and the subnets a LAN request may come from.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

inline constexpr size_t kAddressListMax = 255;  // characters of the address list

struct NetInterface {
  std::string name;
  unsigned index = 0;
  in_addr address{};
  in_addr netmask{};
  bool up = false;         // administratively up and with a carrier
  bool loopback = false;
  bool multicast = false;
  // A bridge for containers or virtual machines, or a point-to-point tunnel: its
  // address is no way for a phone on the LAN to reach this machine.
  bool virtual_device = false;
};

// Every IPv4 address of the machine; nothing when the system cannot be asked.
std::optional<std::vector<NetInterface>> net_interfaces();
// The addresses of the joinable interfaces (interface_joinable), dotted, joined by ","
// in the system's order. Only whole addresses: the one that would pass
// kAddressListMax characters, and every one after it, is left out.
std::string address_list_build(const std::vector<NetInterface> &interfaces);
// True for interfaces a phone on the LAN may reach the desktop through: up with a
// carrier, not loopback, not a virtual bridge or tunnel.
bool interface_joinable(const NetInterface &n);
// True when address lies on the subnet of one of the interfaces that are up.
bool address_on_subnet(const std::vector<NetInterface> &interfaces, in_addr address);
std::string address_text(in_addr address);
