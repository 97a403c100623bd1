#pragma once

namespace kestova {

// Tells Qt's accessibility (AT-SPI on Linux) what the panels' own widgets
// are: a KestovaPanel is a dialog named by its window title, an ImageView an
// image, a SeparatorLine a separator. Without it they would all be anonymous
// fillers. Idempotent; main thread only, with a QGuiApplication.
void installPanelAccessibility();

}  // namespace kestova
