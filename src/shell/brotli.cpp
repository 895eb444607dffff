/*
 * Expands a whole Brotli stream in memory, handing the decoder all input at once and collecting
 * its output in rounds of up to 16 KiB.
 */
#include "shell/brotli.h"

#include <memory>

#include <brotli/decode.h>

#include "base/error.h"

namespace corvale::shell {

std::string brotli_decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        throw Error("corrupt brotli data");
    }
    std::string out;
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        std::uint8_t buffer[16384];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is checked, since the successful last round can carry output
        // too.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) {
            return out;
        }
        // No further input exists, so a request for more means a cut-off or empty stream; success
        // with bytes left over also ends here.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            throw Error("corrupt brotli data");
        }
    }
}

}  // namespace corvale::shell
