/*
 * Decodes a raw string by comparing it with rawValue() of each enumerator, so both directions
 * share one set of spellings; unmatched text gives nullopt.
 */
#include "capture/CompanionNativeCaptureState.h"

namespace kestova {

std::optional<CompanionNativeCaptureState> nativeCaptureStateFromRawValue(std::string_view raw) {
    for (auto state : {CompanionNativeCaptureState::starting, CompanionNativeCaptureState::streaming,
                       CompanionNativeCaptureState::recovering, CompanionNativeCaptureState::failed}) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

}  // namespace kestova
