#pragma once

#include "ui/PanelButton.h"

namespace kestova {

// The windows' close button: 28 x 28, unbordered, showing the drawn cross;
// named "Close" for assistive technology. Its focus ring is a circle.
//
// Thread contract: main (GUI) thread only.
class CloseCrossButton : public PanelButton {
public:
    explicit CloseCrossButton(QWidget* parent = nullptr);

    qreal focusRingRadius() const override { return width() / 2.0; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestova
