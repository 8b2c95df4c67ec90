// The browser controller's page (HTML, CSS and script of our own), compiled in.
#pragma once

#include <cstddef>
#include <string_view>

struct PageAsset {
  const char *path;          // "/index.html", "/app.js", ...
  const char *content_type;  // with its charset where it has one
  std::string_view body;
};

// The embedded files, generated from src/browser/page (the page, its manifest,
// icons and favicon) and the application's own icon, served as /icon.svg.
extern const PageAsset kPageAssets[];
extern const size_t kPageAssetCount;

// The asset served at a request path: "/" is the page itself. A query string is
// ignored. Nothing for any other path.
const PageAsset *page_find(std::string_view path);

// Headers sent with every response: a strict Content-Security-Policy (our own
// script, style and sockets only), no sniffing, no framing, no referrer, no caching.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
