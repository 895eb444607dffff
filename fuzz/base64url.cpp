// base64url: strict padded decoding accepts exactly the texts the padded encoder writes, and both
// encoders write only the alphabet.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/check.h"
#include "net/base64url.h"

using corvale::fuzz::require;
namespace net = corvale::net;

// Three checks run on one input, treated first as encoded text and then as raw bytes to encode.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const std::optional<std::string> decoded = net::decode_base64url_padded(bytes)) {
        // Re-encoding catches a lenient decoder: if "QR==" were accepted as the byte "A", the
        // encoder would write "QQ==" and the texts would differ.
        require(net::encode_base64url(*decoded, true) == bytes,
                "an accepted text is what the encoder writes for its bytes");
    }
    const std::string padded = net::encode_base64url(bytes, true);
    require(padded.size() % 4 == 0, "padded text comes in groups of four");
    // A refused decode is an empty optional, which never equals the bytes, so refusal fails here
    // too.
    require(net::decode_base64url_padded(padded) == bytes, "padded text decodes back");
    const std::string unpadded = net::encode_base64url(bytes, false);
    require(unpadded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_") == std::string::npos,
            "unpadded text holds only the alphabet");
    require(padded.starts_with(unpadded), "padding only adds '='");
    return 0;
}
