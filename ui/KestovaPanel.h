#pragma once

#include <functional>
#include <optional>

#include <QPoint>
#include <QPointer>
#include <QWidget>

class QScreen;
class QScrollArea;

namespace kestova {

// A frameless dark window: a navy rounded rectangle (radius 4) on a
// transparent background, moved by dragging its background. It is kept
// alive between shows; closing it only hides it.
//
// Its widgets go on content(), which has the fixed content size. Where that
// size fits the screen's available geometry the panel is exactly as large;
// on a smaller screen (or at a large scale factor) the panel takes the
// largest size that fits and the content scrolls inside it (wheel, scroll
// bar, Page Up/Down, and always to the widget that takes the focus), so every
// button stays reachable.
//
// Keyboard: Tab and Shift+Tab move between the buttons in the focus chain
// its owner sets, the focused PanelButton wears a lavender ring, and Escape
// asks to close as the window system's close does. Until the first Tab the
// panel itself holds the focus, so a window that opens shows no ring and
// Space or Enter press nothing by accident.
//
// For assistive technology the panel is a dialog named by its title
// (installPanelAccessibility).
//
// Thread contract: main (GUI) thread only.
class KestovaPanel : public QWidget {
    Q_OBJECT

public:
    KestovaPanel(QSize contentSize, const QString& title);
    ~KestovaPanel() override;

    // Asked when the window system wants to close the panel (the user's close
    // request) and for Escape; returns whether it may close. Unset: it closes
    // (hides). A close from within the application (close(), quitting, the
    // session ending) is not asked and always closes.
    std::function<bool()> onCloseRequest;

    // Where the window's widgets go; contentSize() large.
    QWidget& content() const { return *content_; }
    QSize contentSize() const { return contentSize_; }
    // The content's scroll area: scroll bars only where the content does not fit.
    QScrollArea& scrollArea() const { return *scrollArea_; }
    bool scrollsContent() const { return size() != contentSize_; }

    // Sizes the panel for the screen under the mouse, brings it to the front
    // centered on that screen, lays it out and paints it at once.
    void present();
    // As present(), but the panel neither takes the keyboard nor comes above
    // the application's other panels that are showing: for a window the user
    // did not ask for just now.
    void presentInBackground();

    // Escape's action: asks onCloseRequest (unset: allowed), then closes.
    void requestClose();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QScreen* targetScreen() const;
    void fitToScreen(const QScreen* screen);
    void moveToScreenCenter(const QScreen* screen);
    void focusMoved(QWidget* now);
    void restoreActivationAfterQuickReshow();

    QSize contentSize_;
    QScrollArea* scrollArea_ = nullptr;
    QWidget* content_ = nullptr;
    // The focused widget inside the content, watched so its ring follows it.
    QPointer<QWidget> focused_;
    QMetaObject::Connection focusConnection_;
    bool followsScreenChanges_ = false;
    // Where the drag grabbed the panel, relative to its top left, while the
    // window system does not move it for us.
    std::optional<QPoint> dragOffset_;
};

}  // namespace kestova
