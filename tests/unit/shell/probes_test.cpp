// Start-up probes: the operating system's name, the User-Agent and the vendor pages.
#include <gtest/gtest.h>

#include "shell/probes.h"

namespace {

// Each case feeds os-release text plus the uname release and machine strings. PRETTY_NAME is
// preferred, with NAME plus VERSION as the fallback, and double or single quotes are removed with
// backslash escapes undone. The "(build …)" part appears only with a non-empty release, and the
// bitness only for machines the formatter recognises, so armv7l gets none. Text with neither name
// field gives an empty string.
TEST(OsName, FromOsReleaseAndUname) {
  struct Case {
    const char *os_release, *release, *machine, *expected;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "6.1.0-18-amd64", "x86_64", "Debian GNU/Linux 12 (bookworm) (build 6.1.0-18-amd64), 64-bit"},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "6.6.7", "i686", "Alpine Linux v3.19 (build 6.6.7), 32-bit"},
      {"PRETTY_NAME=Plain\n", "5.10", "armv7l", "Plain (build 5.10)"},
      // Without PRETTY_NAME: NAME and VERSION.
      {"NAME=Fedora\nVERSION=\"39 (Workstation)\"\n", "6.5", "aarch64", "Fedora 39 (Workstation) (build 6.5), 64-bit"},
      {"PRETTY_NAME=\"Quote \\\"d\\\" name\"\n", "", "", "Quote \"d\" name"},
      {"", "6.1", "x86_64", ""},
      {"ID=debian\n", "6.1", "x86_64", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(os_name_format(c.os_release, c.release, c.machine), c.expected) << c.os_release;
  std::string long_name = "PRETTY_NAME=" + std::string(400, 'x') + "\n";
  // A 400-character name is cut to exactly kOsNameCapacity rather than rejected.
  EXPECT_EQ(os_name_format(long_name, "1", "x86_64").size(), kOsNameCapacity);
}

TEST(UserAgent, ProductTextWithTheSystemName) {
  // The product token carries the project's own version, the one --version prints.
  const std::string product = std::string("Corvane Desktop/Windows ") + kCorvaneVersion;
  // An empty system name gives the bare product token, with no "; " separator.
  EXPECT_EQ(user_agent_build(""), product);
  EXPECT_EQ(user_agent_build("Debian GNU/Linux 12 (bookworm) (build 6.1.0), 64-bit"),
            product + "; Debian GNU/Linux 12 (bookworm) (build 6.1.0), 64-bit");
  // Overlong input is cut to exactly kUserAgentCapacity.
  EXPECT_EQ(user_agent_build(std::string(400, 'y')).size(), kUserAgentCapacity);
  // The machine's own name, whatever it is, goes in the same form.
  std::string built = user_agent_build(os_name_build());
  // rfind from position 0 matches only at the start, so this checks that the real machine's string
  // begins with the product token.
  EXPECT_EQ(built.rfind(product, 0), 0u);
}

// Home uses the root path and both live-help pages use faq.html, differing only in menu=true or
// menu=false; a port in the host is kept.
TEST(VendorPages, Addresses) {
  EXPECT_EQ(vendor_page_url("www.example.invalid", VendorPage::Home),
            "http://www.example.invalid/?desktop=true&platform=windows");
  EXPECT_EQ(vendor_page_url("www.example.invalid:8080", VendorPage::LiveHelpMenu),
            "http://www.example.invalid:8080/faq.html?livehelp=true&desktop=true&platform=windows&menu=true");
  EXPECT_EQ(vendor_page_url("w.invalid", VendorPage::LiveHelpBalloon),
            "http://w.invalid/faq.html?livehelp=true&desktop=true&platform=windows&menu=false");
}

// The cases show matching ignores case, a trailing dot and a port, and that only a whole final
// "invalid" label counts. Empty and port-only hosts are not real, while IPv6 literals and hosts
// with paths are.
TEST(VendorHost, ReservedNamesAreNotReal) {
  struct Case {
    const char *host;
    bool real;
  };
  const Case cases[] = {
      {"www.corvane.invalid", false}, {"WWW.Corvane.INVALID", false}, {"corvane.invalid.", false},
      {"corvane.invalid:8080", false}, {"invalid", false},             {"", false},
      {":80", false},                  {"www.corvane.example", true},  {"127.0.0.1:8080", true},
      {"invalid.example.com", true},   {"notinvalid", true},           {"[::1]:8080", true},
      {"host.example/path", true},
  };
  for (const Case &c : cases) EXPECT_EQ(vendor_host_real(c.host), c.real) << c.host;
}

}  // namespace
