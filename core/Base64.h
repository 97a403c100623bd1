#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestova {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 (RFC 4648) with "=" padding.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
std::string base64Encode(std::string_view data);
inline std::string base64Encode(const Bytes& data) { return base64Encode(data.data(), data.size()); }

// Strict: the length is a multiple of 4, only alphabet characters, padding
// only at the end, and unused low bits of the last character are zero.
std::optional<Bytes> base64Decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without "=" padding.
std::string base64UrlEncode(const std::uint8_t* data, std::size_t size);
std::string base64UrlEncode(std::string_view data);
inline std::string base64UrlEncode(const Bytes& data) { return base64UrlEncode(data.data(), data.size()); }

// Maps "-" and "_" back, pads with "=" to a multiple of 4, then decodes
// strictly. Text that already holds "+", "/" or "=" is refused.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace kestova
