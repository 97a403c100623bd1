#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestova {

// A 128-bit UUID. random() makes a version 4 UUID from the system's secure
// random source; the text forms are the canonical 8-4-4-4-12 hex groups.
class Uuid {
public:
    static Uuid random();
    // Accepts the canonical form in any letter case; nothing else.
    static std::optional<Uuid> parse(std::string_view text);

    std::string uppercaseString() const;
    std::string lowercaseString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kestova
