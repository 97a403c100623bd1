#pragma once

#include <functional>
#include <optional>

#include <QPoint>
#include <QWidget>

namespace kestova {

// A frameless, fixed-size dark window: a navy rounded rectangle (radius 4)
// on a transparent background, moved by dragging its background. It is kept
// alive between shows; closing it only hides it.
//
// Thread contract: main (GUI) thread only.
class KestovaPanel : public QWidget {
public:
    KestovaPanel(QSize contentSize, const QString& title);

    // Asked when the window system wants to close the panel (the user's close
    // request); returns whether it may close. Unset: it closes (hides). A
    // close from within the application (close(), quitting, the session
    // ending) is not asked and always closes.
    std::function<bool()> onCloseRequest;

    // Brings the panel to the front centered on the screen under the mouse,
    // lays it out and paints it at once.
    void present();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void moveToScreenCenter();

    // Where the drag grabbed the panel, relative to its top left, while the
    // window system does not move it for us.
    std::optional<QPoint> dragOffset_;
};

}  // namespace kestova
