#include "ui/KestovaPanel.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include "ui/Palette.h"

namespace kestova {

KestovaPanel::KestovaPanel(QSize contentSize, const QString& title) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFixedSize(contentSize);
    setWindowTitle(title);
}

void KestovaPanel::present() {
    moveToScreenCenter();
    show();
    raise();
    activateWindow();
    if (layout()) layout()->activate();
    repaint();
}

void KestovaPanel::moveToScreenCenter() {
    // A Wayland compositor places new windows itself (and centres them on
    // the usual desktops); a client cannot position its windows there.
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) return;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    move(screen->availableGeometry().center() - rect().center());
}

void KestovaPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qColor(PaletteColor::navy));
    painter.drawRoundedRect(QRectF(rect()), 4, 4);
}

void KestovaPanel::closeEvent(QCloseEvent* event) {
    // Only the window system's close (the user asking) is put to the owner.
    // Closes from inside the application are never refused: quitting and the
    // session's end close every visible window first, and one refusal would
    // cancel them.
    if (event->spontaneous() && onCloseRequest && !onCloseRequest()) {
        event->ignore();
        return;
    }
    event->accept();
}

void KestovaPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // The window system moves the window where it can (Wayland requires it);
    // elsewhere follow the mouse ourselves.
    if (windowHandle() && windowHandle()->startSystemMove()) {
        dragOffset_.reset();
    } else {
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    event->accept();
}

void KestovaPanel::mouseMoveEvent(QMouseEvent* event) {
    if (!dragOffset_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    move(event->globalPosition().toPoint() - *dragOffset_);
    event->accept();
}

void KestovaPanel::mouseReleaseEvent(QMouseEvent* event) {
    dragOffset_.reset();
    QWidget::mouseReleaseEvent(event);
}

}  // namespace kestova
