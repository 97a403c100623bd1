/*
 * Picks the application identifier from the bundle's Info.json and falls back to the built-in
 * default when the value is missing, not a string or not a valid dotted name.
 */
#include "app/ApplicationIdentity.h"

#include <cctype>

namespace kestova {

bool isValidApplicationIdentifier(const std::string& identifier) {
    // The session bus limits names to 255 bytes.
    if (identifier.empty() || identifier.size() > 255) return false;
    int elements = 0;
    std::size_t start = 0;
    // The "<=" catches a trailing dot: for "a." start becomes 2, the size, end becomes 2 as well,
    // and the empty element is refused.
    while (start <= identifier.size()) {
        auto end = identifier.find('.', start);
        if (end == std::string::npos) end = identifier.size();
        if (end == start || std::isdigit(static_cast<unsigned char>(identifier[start]))) return false;
        for (std::size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(identifier[i]);
            if (!std::isalnum(c) && c != '_' && c != '-') return false;
        }
        ++elements;
        start = end + 1;
    }
    return elements >= 2;
}

std::string applicationIdentifier(const Bundle& bundle) {
    auto value = bundle.infoValue("CFBundleIdentifier");
    if (value && value->is_string() && isValidApplicationIdentifier(value->get<std::string>())) {
        return value->get<std::string>();
    }
    return kDefaultApplicationId;
}

}  // namespace kestova
