// ASCII case folding, as str.lower() does it for ASCII text (the only text the native paths take).
#pragma once

namespace cratewatch {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace cratewatch
