#include "ui/QuitShortcut.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>

namespace kestova {

QuitShortcut::QuitShortcut(std::function<void()> onQuit, QObject* parent)
    : QObject(parent), onQuit_(std::move(onQuit)) {
    QCoreApplication::instance()->installEventFilter(this);
}

QuitShortcut::~QuitShortcut() {
    if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
}

bool QuitShortcut::eventFilter(QObject* watched, QEvent* event) {
    // Keys reach windows and widgets only. Other objects' events pass
    // untouched: tasks posted to the main queue from other threads among
    // them, which only their receiver may read.
    if (!watched->isWidgetType() && !watched->isWindowType()) return false;
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->keyCombination() != QKeyCombination(Qt::ControlModifier, Qt::Key_Q)) return false;
    if (!key->isAutoRepeat() && onQuit_) onQuit_();
    return true;
}

}  // namespace kestova
