#pragma once

#include <QAbstractButton>
#include <QRectF>

namespace kestova {

// What every button of the panels shares for the keyboard: Tab and
// Shift+Tab reach it (a click does not take the focus, so the mouse leaves
// no ring behind), Space, Enter and Return press it. The panel draws the
// focus ring around focusRingRect(); a disabled button is skipped by Tab.
//
// Thread contract: main (GUI) thread only.
class PanelButton : public QAbstractButton {
public:
    explicit PanelButton(QWidget* parent = nullptr);

    // What the focus ring goes around, in this button's coordinates, and the
    // corner radius of that shape (half its side for a circle).
    virtual QRectF focusRingRect() const { return rect(); }
    virtual qreal focusRingRadius() const { return 4; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace kestova
