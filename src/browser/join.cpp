/*
 * Splits the comma-separated address list from discovery into entries, then builds one http URL
 * per distinct address on the given port. When no address is left, the loopback URL is used
 * instead, so the URL list is never empty.
 */
#include "browser/join.h"

#include <algorithm>

namespace {
constexpr const char *kLoopbackAddress = "127.0.0.1";
}

std::vector<std::string> join_addresses_parse(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    // With no comma, find gives npos and substr takes the rest, so "a,,b," yields just a and b.
    std::string_view one = list.substr(0, comma);
    if (!one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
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
