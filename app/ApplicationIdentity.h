#pragma once

#include <string>

#include "platform/Bundle.h"

namespace kestova {

// The application's identifier: Info.json "CFBundleIdentifier" when it is a
// valid reverse-DNS name usable as a session bus name and a desktop file
// name (two or more dot-separated elements of letters, digits, "_" and "-",
// none starting with a digit), else kDefaultApplicationId.
inline constexpr const char* kDefaultApplicationId = "app.kestova.Companion";

std::string applicationIdentifier(const Bundle& bundle);
bool isValidApplicationIdentifier(const std::string& identifier);

}  // namespace kestova
