#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestova {

// The desktop's activation token (XDG_ACTIVATION_TOKEN, or an
// "activation-token" in org.freedesktop.Application's platform data) that
// lets a window come to the front on Wayland. Any process of the session may
// send one, so only a short printable token is taken; it travels with the
// one request it came with and is never stored.
inline constexpr std::size_t kActivationTokenMaximumBytes = 4096;

// The token when it is 1 to 4096 bytes of printable ASCII without spaces;
// absent otherwise.
std::optional<std::string> checkedActivationToken(std::string_view candidate);

}  // namespace kestova
