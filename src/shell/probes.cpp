// Start-up probes: browsers on the search path, the operating system's name and the
// User-Agent built from it; the vendor's pages.
#include "shell/probes.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "core/service.h"
#include "platform/launcher.h"

namespace {

// The value of KEY=value in os-release text, quotes and escapes removed.
std::string os_release_value(std::string_view text, std::string_view key) {
  // Scans every line and overwrites found on each match, so the last assignment of KEY in the text
  // wins.
  std::istringstream lines{std::string(text)};
  std::string line;
  std::string found;
  while (std::getline(lines, line)) {
    // The '=' must follow KEY directly, so "NAME" does not match "PRETTY_NAME=..." and "NAMES=..."
    // is skipped; "NAME=" matches with an empty value.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
      continue;
    std::string value = line.substr(key.size() + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // Unquotes only when both ends hold the same quote character; "'x\"" stays as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      std::string inner;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash keeps the next character literally, e.g. "a\"b" in quotes gives a"b; a
        // backslash just before the closing quote is kept itself.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        inner += value[i];
      }
      value = inner;
    }
    found = value;
  }
  return found;
}

std::string read_file(const char *path) {
  std::ifstream in(path);
  // A missing or unreadable file gives "", which os_name_format treats as naming nothing.
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace


std::string os_name_format(std::string_view os_release, std::string_view kernel_release,
                           std::string_view machine) {
  // NAME and VERSION are used only when PRETTY_NAME is empty or absent; NAME without VERSION is
  // used alone.
  std::string name = os_release_value(os_release, "PRETTY_NAME");
  if (name.empty()) {
    name = os_release_value(os_release, "NAME");
    std::string version = os_release_value(os_release, "VERSION");
    if (!name.empty() && !version.empty()) name += " " + version;
  }
  if (name.empty()) return "";
  // Example: PRETTY_NAME="Example OS", release "6.1", machine "x86_64" gives "Example OS (build
  // 6.1), 64-bit"; any other machine string adds no width.
  if (!kernel_release.empty()) name += " (build " + std::string(kernel_release) + ")";
  if (machine == "x86_64" || machine == "aarch64") {
    name += ", 64-bit";
  } else if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    name += ", 32-bit";
  }
  // The cut counts bytes, not characters.
  if (name.size() > kOsNameCapacity) name.resize(kOsNameCapacity);
  return name;
}

std::string os_name_build() {
  std::string text = read_file("/etc/os-release");
  if (text.empty()) text = read_file("/usr/lib/os-release");
  struct utsname uts {};
  // If uname fails, the os-release name is still returned, without build or width.
  if (uname(&uts) != 0) return os_name_format(text, "", "");
  return os_name_format(text, uts.release, uts.machine);
}

std::string user_agent_build(std::string_view os_name) {
  std::string agent = std::string("Corvane Desktop/Windows ") + kProductVersion;
  if (!os_name.empty()) {
    agent += "; ";
    agent += os_name;
  }
  if (agent.size() > kUserAgentCapacity) agent.resize(kUserAgentCapacity);
  return agent;
}

std::string vendor_page_url(std::string_view web_host, VendorPage page) {
  std::string url = "http://" + std::string(web_host);
  switch (page) {
    case VendorPage::Home: return url + "/?desktop=true&platform=windows";
    case VendorPage::LiveHelpMenu:
      return url + "/faq.html?livehelp=true&desktop=true&platform=windows&menu=true";
    case VendorPage::LiveHelpBalloon:
      return url + "/faq.html?livehelp=true&desktop=true&platform=windows&menu=false";
  }
  // Reached only for a value outside the listed pages; it returns the bare host.
  return url;
}

bool vendor_host_real(std::string_view web_host) {
  // Drops any path after the first '/'; a bracketed IPv6 host counts as real whenever its ']' is
  // present.
  std::string_view host = web_host.substr(0, web_host.find('/'));
  if (!host.empty() && host.front() == '[') return host.find(']') != std::string_view::npos;
  // rfind drops a trailing ":port".
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string lower;
  // Lowercases ASCII letters only, so "Games.INVALID." becomes "games.invalid" after the dot loop.
  for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  constexpr std::string_view kReserved = "invalid";
  if (lower == kReserved) return false;
  // Requires the dot, so "myinvalid" stays real while "x.invalid" does not.
  return !(lower.size() > kReserved.size() && lower.ends_with(".invalid"));
}

void open_home_page(Service *service) {
  // A null service or launcher, or a host that is not real, makes this do nothing.
  if (!service || !service->launcher || !vendor_host_real(service->settings.web_host)) return;
  service->launcher->open_address(vendor_page_url(service->settings.web_host, VendorPage::Home));
}

void open_live_help(Service *service, bool from_menu) {
  if (!service || !service->launcher || !vendor_host_real(service->settings.web_host)) return;
  service->launcher->open_address(vendor_page_url(
      service->settings.web_host, from_menu ? VendorPage::LiveHelpMenu : VendorPage::LiveHelpBalloon));
}
