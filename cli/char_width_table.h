// Terminal column width of one Unicode character.
#pragma once

#include <stdint.h>

namespace quavel_cli {

// 0 (combining and format characters), 2 (East Asian wide and full-width, most emoji) or 1.
int char_columns(uint32_t cp);

} // namespace quavel_cli
