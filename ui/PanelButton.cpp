#include "ui/PanelButton.h"

#include <QKeyEvent>

namespace kestova {

PanelButton::PanelButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

void PanelButton::keyPressEvent(QKeyEvent* event) {
    // QAbstractButton presses on Space; Enter and Return press as a dialog's
    // buttons do. Held keys press once.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (!event->isAutoRepeat()) click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace kestova
