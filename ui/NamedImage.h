#pragma once

#include <optional>
#include <string>

#include <QIcon>

namespace kestova {

class Bundle;

// The bundle's image resource <name>.svg (a valid SVG), else <name>.png,
// else absent. Main thread only.
std::optional<QIcon> namedImage(const Bundle& bundle, const std::string& name);

// The windows' logo: "KestovaLogo", else "StatusBarIcon", else the
// application's icon.
QIcon logoImage(const Bundle& bundle);

}  // namespace kestova
