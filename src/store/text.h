// The one text cut of value/text.h under the name the link code still calls; new
// code calls text_cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "value/text.h"

inline std::string store_text_cut(std::string_view text, std::size_t max) { return text_cut(text, max); }
