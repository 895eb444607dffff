#pragma once

#include <cstdint>
#include <span>

namespace corvale::desktop {

// The page, Brotli-compressed at build time.
std::span<const std::uint8_t> index_html_brotli();
// The 32x32 window icon, a PNG file.
std::span<const std::uint8_t> window_icon_png();

}  // namespace corvale::desktop
