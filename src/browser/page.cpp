/*
 * Drops any query, maps "/" to the index page and scans the embedded assets for an exact path.
 */
#include "browser/page.h"

#include <cstring>

const PageAsset *page_find(std::string_view path) {
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path == "/") path = "/index.html";
  for (size_t i = 0; i < kPageAssetCount; ++i)
    if (path == kPageAssets[i].path) return &kPageAssets[i];
  return nullptr;
}
