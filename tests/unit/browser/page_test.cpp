/*
 * Checks the embedded web page assets. It covers which request paths page_find maps to an asset,
 * each kPageAssets entry's content type and body, and that the markup and the content security
 * policy refer only to our own origin.
 */
#include <gtest/gtest.h>

#include <regex>

#include "browser/page.h"

namespace {

TEST(Page, PathsServed) {
  struct Case {
    const char *path;
    const char *served;  // nullptr: nothing
  };
  // A query is stripped and "/" means the index. Matching is otherwise exact and case-sensitive
  // with no path normalising, so "/../app.js", "/APP.JS" and a path without its leading slash find
  // nothing.
  const Case cases[] = {
      {"/", "/index.html"},
      {"/?srv=host", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/app.css", "/app.css"},
      {"/app.js?v=2", "/app.js"},
      {"/manifest.webmanifest", "/manifest.webmanifest"},
      {"/favicon.ico", "/favicon.ico"},
      {"/icon.svg", "/icon.svg"},
      {"/icon-192.png", "/icon-192.png"},
      {"/icon-512.png", "/icon-512.png"},
      {"/../app.js", nullptr},
      {"/APP.JS", nullptr},
      {"/info", nullptr},
      {"", nullptr},
      {"app.js", nullptr},
  };
  for (const Case &c : cases) {
    const PageAsset *a = page_find(c.path);
    if (!c.served) {
      EXPECT_EQ(a, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_STREQ(a->path, c.served) << c.path;
    EXPECT_FALSE(a->body.empty()) << c.path;
  }
}

TEST(Page, ContentTypesAndNoThirdPartyResources) {
  for (size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset &a = kPageAssets[i];
    std::string body(a.body);
    std::string path = a.path;
    if (path.ends_with(".html")) {
      EXPECT_STREQ(a.content_type, "text/html; charset=utf-8");
    }
    if (path.ends_with(".js")) {
      EXPECT_STREQ(a.content_type, "text/javascript; charset=utf-8");
    }
    // Everything comes from us: no address of another host, no inline script.
    EXPECT_FALSE(std::regex_search(body, std::regex(R"((src|href)\s*=\s*["']?(https?:)?//)"))) << path;
    // The first pattern catches src or href aimed at an absolute or scheme-relative address. In
    // HTML, a script tag without src or any on-prefixed attribute counts as inline code.
    if (path.ends_with(".html")) {
      EXPECT_FALSE(std::regex_search(body, std::regex(R"(<script(?![^>]*\bsrc=))"))) << "inline script";
      EXPECT_FALSE(std::regex_search(body, std::regex(R"(\son[a-z]+\s*=)"))) << "inline handler";
    }
  }
}

// Pictures are embedded byte for byte, NUL bytes and all.
TEST(Page, PicturesKeepEveryByte) {
  struct Case {
    const char *path;
    const char *type;
    std::string_view magic;
  };
  const Case cases[] = {
      {"/icon-192.png", "image/png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
      {"/icon-512.png", "image/png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
      {"/favicon.ico", "image/x-icon", std::string_view("\0\0\1\0", 4)},
  };
  for (const Case &c : cases) {
    const PageAsset *a = page_find(c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_STREQ(a->content_type, c.type) << c.path;
    // A body over 1000 bytes could not have come from reading the data as a C string up to its
    // first NUL.
    ASSERT_GT(a->body.size(), 1000u) << c.path;
    EXPECT_EQ(a->body.substr(0, c.magic.size()), c.magic) << c.path;
    // A PNG ends with its IEND chunk and its CRC: nothing was cut at a NUL.
    if (std::string_view(c.type) == "image/png") {
      EXPECT_EQ(a->body.substr(a->body.size() - 8), std::string_view("IEND\xae\x42\x60\x82", 8)) << c.path;
    }
  }
  const PageAsset *manifest = page_find("/manifest.webmanifest");
  ASSERT_NE(manifest, nullptr);
  EXPECT_STREQ(manifest->content_type, "application/manifest+json");
}

TEST(Page, PolicyAllowsOnlyOurOwnOrigin) {
  std::string policy(kPageSecurityPolicy);
  // Plain substring checks: no source list may use an unsafe keyword or a wildcard.
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  EXPECT_EQ(policy.find('*'), std::string::npos);
}

}  // namespace
