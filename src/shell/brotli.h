#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvale::shell {

// Returns the expanded bytes of a complete Brotli stream; throws Error "corrupt brotli data" when
// the stream is damaged or cut short; any thread.
std::string brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace corvale::shell
