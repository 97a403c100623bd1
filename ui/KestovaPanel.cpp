#include "ui/KestovaPanel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWindow>

#include "ui/Palette.h"
#include "ui/PanelAccessibility.h"
#include "ui/PanelButton.h"

namespace kestova {

namespace {

constexpr int scrollBarExtent = 10;
// The ring: 2 px wide, 2 px away from what it surrounds.
constexpr qreal ringWidth = 2;
constexpr qreal ringGap = 2;
// Room kept around a widget the content scrolls to, so its ring shows.
constexpr int scrollMargin = 16;

// The content: transparent over the panel's navy, drawing the focus ring
// under its children (the ring lies outside the focused button).
class PanelContent : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        auto* button = dynamic_cast<PanelButton*>(QApplication::focusWidget());
        if (!button || !isAncestorOf(button) || !button->isVisible()) return;
        const QRectF around = button->focusRingRect().translated(QPointF(button->mapTo(this, QPoint(0, 0))));
        const qreal outset = ringGap + ringWidth / 2;
        const qreal radius = button->focusRingRadius() + outset;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(qColor(PaletteColor::lavender), ringWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(around.adjusted(-outset, -outset, outset, outset), radius, radius);
    }
};

QString scrollBarStyle() {
    const QColor handle = qColor(PaletteColor::lavender062);
    return QStringLiteral(
               "QScrollBar { background: transparent; border: none; margin: 4px 2px; }"
               "QScrollBar:vertical { width: %1px; } QScrollBar:horizontal { height: %1px; }"
               "QScrollBar::handle { background: rgba(%2, %3, %4, %5); border-radius: 3px; }"
               "QScrollBar::handle:vertical { min-height: 32px; } QScrollBar::handle:horizontal { min-width: 32px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
        .arg(scrollBarExtent)
        .arg(handle.red())
        .arg(handle.green())
        .arg(handle.blue())
        .arg(handle.alpha());
}

}  // namespace

KestovaPanel::KestovaPanel(QSize contentSize, const QString& title)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), contentSize_(contentSize) {
    installPanelAccessibility();
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFixedSize(contentSize);
    setWindowTitle(title);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scrollArea_ = new QScrollArea;
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->setFocusPolicy(Qt::NoFocus);
    scrollArea_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scrollArea_->viewport()->setAutoFillBackground(false);
    for (QScrollBar* bar : {scrollArea_->verticalScrollBar(), scrollArea_->horizontalScrollBar()}) {
        bar->setFocusPolicy(Qt::NoFocus);
        bar->setStyleSheet(scrollBarStyle());
    }
    content_ = new PanelContent;
    content_->setFixedSize(contentSize);
    scrollArea_->setWidget(content_);
    // setWidget() gives the content an opaque background; the navy is ours.
    content_->setAutoFillBackground(false);
    layout->addWidget(scrollArea_);

    focusConnection_ =
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusMoved(now); });
}

KestovaPanel::~KestovaPanel() {
    // The widgets' own destruction moves the focus; by then this part of the
    // panel is gone.
    disconnect(focusConnection_);
}

void KestovaPanel::present() {
    QScreen* screen = targetScreen();
    fitToScreen(screen);
    moveToScreenCenter(screen);
    // Nothing is focused before the first Tab (see the header).
    if (!focusWidget()) setFocus(Qt::OtherFocusReason);
    show();
    raise();
    activateWindow();
    restoreActivationAfterQuickReshow();
    if (layout()) layout()->activate();
    if (content_->layout()) content_->layout()->activate();
    repaint();
}

void KestovaPanel::presentInBackground() {
    if (isVisible()) return;
    QScreen* screen = targetScreen();
    fitToScreen(screen);
    moveToScreenCenter(screen);
    if (!focusWidget()) setFocus(Qt::OtherFocusReason);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    show();
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    // What the user is answering stays on top.
    for (QWidget* other : QApplication::topLevelWidgets()) {
        if (other != this && other->isVisible() && qobject_cast<KestovaPanel*>(other)) other->raise();
    }
    if (layout()) layout()->activate();
    if (content_->layout()) content_->layout()->activate();
    repaint();
}

void KestovaPanel::restoreActivationAfterQuickReshow() {
    // Hiding takes the widget's activation at once, but on X11 the window
    // stays the application's focus window for a while (Qt waits 400 ms for
    // a FocusIn before a FocusOut deactivates it). Shown again within that
    // time, the window manager's FocusIn then changes nothing and key events
    // reach no widget. Until the window system says otherwise, the window
    // that holds the focus is the active one.
    if (QGuiApplication::focusWindow() != windowHandle() || QApplication::activeWindow() == this) return;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QApplication::setActiveWindow(this);
    QT_WARNING_POP
}

void KestovaPanel::requestClose() {
    if (onCloseRequest && !onCloseRequest()) return;
    close();
}

QScreen* KestovaPanel::targetScreen() const {
    // A Wayland compositor places new windows itself: the panel's own
    // screen is the best guess there.
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) return screen();
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    return screen ? screen : QGuiApplication::primaryScreen();
}

void KestovaPanel::fitToScreen(const QScreen* screen) {
    if (!screen) return;
    const QSize available = screen->availableGeometry().size();
    QSize fitted = contentSize_.boundedTo(available);
    // A scroll bar along one side needs its width beside the content.
    const bool tall = fitted.height() < contentSize_.height();
    const bool wide = fitted.width() < contentSize_.width();
    if (tall && !wide) fitted.setWidth(std::min(contentSize_.width() + scrollBarExtent, available.width()));
    if (wide && !tall) fitted.setHeight(std::min(contentSize_.height() + scrollBarExtent, available.height()));
    if (fitted != size()) setFixedSize(fitted);
}

void KestovaPanel::moveToScreenCenter(const QScreen* screen) {
    // A Wayland compositor places new windows itself (and centres them on
    // the usual desktops); a client cannot position its windows there.
    if (!screen || QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) return;
    move(screen->availableGeometry().center() - rect().center());
}

void KestovaPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Moved to another screen (or that screen changed its scale): fit again.
    if (!followsScreenChanges_ && windowHandle()) {
        followsScreenChanges_ = true;
        connect(windowHandle(), &QWindow::screenChanged, this, [this](QScreen* screen) { fitToScreen(screen); });
    }
}

void KestovaPanel::focusMoved(QWidget* now) {
    if (focused_) focused_->removeEventFilter(this);
    focused_ = content_->isAncestorOf(now) ? now : nullptr;
    if (focused_) {
        // Its ring follows when the button moves or changes size.
        focused_->installEventFilter(this);
        scrollArea_->ensureWidgetVisible(focused_, scrollMargin, scrollMargin);
    }
    content_->update();
}

bool KestovaPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == focused_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
                                event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        content_->update();
    }
    return QWidget::eventFilter(watched, event);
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

void KestovaPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        requestClose();
        return;
    }
    // Scrolling keys that reached the panel itself (nothing inside had the
    // focus to pass them to the scroll area).
    QScrollBar* bar = scrollArea_->verticalScrollBar();
    switch (event->key()) {
        case Qt::Key_PageDown: bar->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
        case Qt::Key_PageUp: bar->triggerAction(QAbstractSlider::SliderPageStepSub); break;
        case Qt::Key_Down: bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
        case Qt::Key_Up: bar->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
        case Qt::Key_End: bar->triggerAction(QAbstractSlider::SliderToMaximum); break;
        case Qt::Key_Home: bar->triggerAction(QAbstractSlider::SliderToMinimum); break;
        default: return QWidget::keyPressEvent(event);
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
