#include "browser/join.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace {
constexpr const char *kLoopbackAddress = "127.0.0.1";
}

std::vector<std::string> join_addresses_scan(bool include_loopback) {
  std::vector<std::string> out;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) && !include_loopback) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> join_urls(const std::vector<std::string> &addresses, int port) {
  std::vector<std::string> out;
  for (const std::string &a : addresses) {
    if (a.empty()) continue;
    std::string url = "http://" + a + ":" + std::to_string(port) + "/";
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
  }
  if (out.empty()) out.push_back("http://" + std::string(kLoopbackAddress) + ":" + std::to_string(port) + "/");
  return out;
}
