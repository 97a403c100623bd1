/*
 * Accepts a token whole or not at all: one unsuitable byte rejects it, and nothing is trimmed.
 */
#include "platform/ActivationToken.h"

#include <algorithm>

namespace kestova {

std::optional<std::string> checkedActivationToken(std::string_view candidate) {
    if (candidate.empty() || candidate.size() > kActivationTokenMaximumBytes) return std::nullopt;
    const bool printable = std::all_of(candidate.begin(), candidate.end(), [](char c) {
        // Made unsigned so that bytes from 0x80 up compare as 128 to 255.
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F;
    });
    if (!printable) return std::nullopt;
    return std::string(candidate);
}

}  // namespace kestova
