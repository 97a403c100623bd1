/*
 * Gives the permission enums their names, turns a row into one line of text and answers questions
 * about a snapshot's rows. The two snapshot methods scan the rows on each call and cache nothing,
 * so they follow any change made to the vector.
 */
#include "permissions/PermissionModel.h"

#include <algorithm>

namespace kestova {

std::string_view toString(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "microphone";
        case PermissionKind::systemAudio: return "systemAudio";
        case PermissionKind::secureConnection: return "secureConnection";
    }
    return "unknown";
}

std::string_view toString(SystemAudioAuthorizationState state) {
    switch (state) {
        case SystemAudioAuthorizationState::granted: return "granted";
        case SystemAudioAuthorizationState::denied: return "denied";
        case SystemAudioAuthorizationState::unknown: return "unknown";
    }
    // The same text as the unknown enumerator, so the name alone does not reveal an out-of-range
    // value.
    return "unknown";
}

std::string_view toString(PermissionActionKind action) {
    switch (action) {
        case PermissionActionKind::request: return "request";
        case PermissionActionKind::openSettings: return "openSettings";
        case PermissionActionKind::securePrompt: return "securePrompt";
        case PermissionActionKind::disabled: return "disabled";
        case PermissionActionKind::none: return "none";
    }
    return "unknown";
}

std::string describeForLog(const PermissionRowState& row) {
    std::string line(toString(row.kind));
    if (row.isGranted) return line + ": granted";
    // A row that is not granted and has no title reads, for example, "microphone: not granted".
    return line + ": " + row.buttonTitle.value_or("not granted");
}

std::optional<PermissionRowState> PermissionSnapshot::row(PermissionKind kind) const {
    auto found = std::find_if(rows.begin(), rows.end(), [kind](const PermissionRowState& row) { return row.kind == kind; });
    if (found == rows.end()) return std::nullopt;
    // Returns a copy, so changing it leaves the snapshot as it was.
    return *found;
}

bool PermissionSnapshot::allGranted() const {
    // Looks only at rows that are present: a snapshot holding a single granted microphone row
    // gives true.
    return std::all_of(rows.begin(), rows.end(), [](const PermissionRowState& row) { return row.isGranted; });
}

}  // namespace kestova
