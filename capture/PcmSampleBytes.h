#pragma once

#include <cstdint>

namespace kestova {

// One 16-bit sample as it lies in a PcmChunk: little-endian, two bytes.
// Written out byte by byte so the chunk's layout never depends on the host's.
//
// Thread contract: pure functions; callable anywhere.
inline std::int16_t loadPcmSample(const std::uint8_t* bytes) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
}

inline void storePcmSample(std::uint8_t* bytes, std::int16_t sample) {
    const auto bits = static_cast<std::uint16_t>(sample);
    bytes[0] = static_cast<std::uint8_t>(bits & 0xff);
    bytes[1] = static_cast<std::uint8_t>(bits >> 8);
}

}  // namespace kestova
