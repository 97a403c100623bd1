#pragma once

#include <optional>
#include <string_view>

namespace kestova {

// The capture pipeline's own state. Never sent to the web application: the
// WebSocket session translates it into CompanionCaptureState messages.
enum class CompanionNativeCaptureState { starting, streaming, recovering, failed };

constexpr std::string_view rawValue(CompanionNativeCaptureState state) {
    switch (state) {
        case CompanionNativeCaptureState::starting: return "starting";
        case CompanionNativeCaptureState::streaming: return "streaming";
        case CompanionNativeCaptureState::recovering: return "recovering";
        case CompanionNativeCaptureState::failed: return "failed";
    }
    return "";
}

// Decodes only the four raw values above.
std::optional<CompanionNativeCaptureState> nativeCaptureStateFromRawValue(std::string_view raw);

}  // namespace kestova
