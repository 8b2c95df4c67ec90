// What the desktop learns about the machine at start-up: the browsers it can open
// web games in, the operating system's name for the User-Agent, and the vendor's
// pages the tray opens.
#pragma once

#include <string>
#include <string_view>

#include "corvane_version.h"

struct Service;

// The About box and the User-Agent show the project's one version.
inline constexpr const char *kProductVersion = kCorvaneVersion;
inline constexpr size_t kUserAgentCapacity = 319;  // a 320-byte text in the original
inline constexpr size_t kOsNameCapacity = 255;

// The operating system's name from the text of an os-release file and the kernel's
// uname fields: "PRETTY_NAME (build RELEASE)", then ", 64-bit" or ", 32-bit" for the
// PC processor families. "" when the os-release text names nothing.
std::string os_name_format(std::string_view os_release, std::string_view kernel_release,
                           std::string_view machine);
// The same from /etc/os-release (or /usr/lib/os-release) and uname(); "" when unknown.
std::string os_name_build();

// "Corvane Desktop/Windows " + kProductVersion, or with "; " and the operating system's name
// when one is known; at most kUserAgentCapacity bytes. The "Windows" word stays:
// the vendor's services read this text.
std::string user_agent_build(std::string_view os_name);

enum class VendorPage { Home, LiveHelpMenu, LiveHelpBalloon };
// "http://" + web host + the page's path and query.
std::string vendor_page_url(std::string_view web_host, VendorPage page);
// False for a host no page can be opened on: empty, or a name under ".invalid"
// (the compiled default until the vendor's hosts are configured). Takes
// "host", "host:port" or "[v6]:port", any case, with or without the root's dot.
bool vendor_host_real(std::string_view web_host);
// Tray actions: open the page through the desktop's opener; nothing while the
// host is not real.
void open_home_page(Service *service);
void open_live_help(Service *service, bool from_menu);
