// The address list the directory gets, and the subnets a LAN request may come from.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "discovery/net_interfaces.h"

namespace {

// Tests the interface helpers behind discovery. address_list_build joins the addresses of joinable
// interfaces (up, not loopback, not virtual) with commas in input order, keeping only whole
// addresses within kAddressListMax. address_on_subnet accepts a source matching the masked network
// of any up interface, loopback included. iface builds one interface with index 1 and multicast
// set from dotted address and mask strings.
NetInterface iface(const char *name, const char *address, const char *mask, bool up = true, bool loopback = false) {
  NetInterface n;
  n.name = name;
  n.index = 1;
  inet_pton(AF_INET, address, &n.address);
  inet_pton(AF_INET, mask, &n.netmask);
  n.up = up;
  n.loopback = loopback;
  n.multicast = true;
  return n;
}

in_addr ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

// Loopback lo and the down eth1 are skipped; eth0 and wlan0 keep their input order.
TEST(AddressList, UpNonLoopbackAddressesInOrder) {
  std::vector<NetInterface> list = {iface("lo", "127.0.0.1", "255.0.0.0", true, true),
                                    iface("eth0", "192.168.1.10", "255.255.255.0"),
                                    iface("eth1", "172.16.0.9", "255.255.0.0", false),
                                    iface("wlan0", "10.0.0.3", "255.0.0.0")};
  EXPECT_EQ(address_list_build(list), "192.168.1.10,10.0.0.3");
  EXPECT_EQ(address_list_build({list[0], list[2]}), "");
  EXPECT_EQ(address_list_build({}), "");
}

TEST(AddressList, OnlyWholeAddressesFitTheLimit) {
  std::vector<NetInterface> list;
  for (int i = 0; i < 30; ++i) {
    std::string a = "192.168.100." + std::to_string(100 + i);  // 15 characters
    list.push_back(iface("eth", a.c_str(), "255.255.255.0"));
  }
  std::string text = address_list_build(list);
  // 16 addresses and 15 commas make 255; the 17th does not fit whole.
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text.substr(text.size() - 15), "192.168.100.115");
  list.insert(list.begin(), iface("eth", "10.0.0.1", "255.0.0.0"));
  text = address_list_build(list);
  EXPECT_LE(text.size(), kAddressListMax);
  EXPECT_EQ(text.back(), '4');  // ends with 192.168.100.114, not a cut address
  EXPECT_EQ(text.substr(text.size() - 15), "192.168.100.114");
}

TEST(AddressList, SubnetsOfInterfacesThatAreUp) {
  std::vector<NetInterface> list = {iface("lo", "127.0.0.1", "255.0.0.0", true, true),
                                    iface("eth0", "192.168.1.10", "255.255.255.0"),
                                    iface("eth1", "172.16.0.9", "255.255.0.0", false)};
  EXPECT_TRUE(address_on_subnet(list, ip("192.168.1.200")));
  EXPECT_TRUE(address_on_subnet(list, ip("127.0.0.1")));
  EXPECT_FALSE(address_on_subnet(list, ip("192.168.2.1")));
  EXPECT_FALSE(address_on_subnet(list, ip("172.16.5.5")));  // that interface is down
  EXPECT_FALSE(address_on_subnet(list, ip("8.8.8.8")));
}

// A virtual device is not joinable even when up, and its address stays out of the list.
TEST(AddressList, VirtualBridgesAndTunnelsAreNotJoinable) {
  NetInterface bridge = iface("docker0", "172.17.0.1", "255.255.0.0");
  bridge.virtual_device = true;
  NetInterface wired = iface("eth0", "192.168.1.10", "255.255.255.0");
  struct Case {
    NetInterface n;
    bool joinable;
  } cases[] = {
      {wired, true},
      {bridge, false},
      {iface("lo", "127.0.0.1", "255.0.0.0", true, true), false},
      {iface("eth1", "172.16.0.9", "255.255.0.0", false), false},
  };
  for (const Case &c : cases) EXPECT_EQ(interface_joinable(c.n), c.joinable) << c.n.name;
  EXPECT_EQ(address_list_build({bridge, wired}), "192.168.1.10");
}

// Uses the machine's real interfaces, so it needs net_interfaces to succeed there.
TEST(AddressList, TheMachinesOwnLoopbackIsNeverJoinable) {
  std::optional<std::vector<NetInterface>> list = net_interfaces();
  ASSERT_TRUE(list);
  for (const NetInterface &n : *list)
    if (n.loopback) {
      EXPECT_FALSE(interface_joinable(n)) << n.name;
    }
}

}  // namespace
