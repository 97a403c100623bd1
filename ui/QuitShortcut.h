#pragma once

#include <functional>

#include <QObject>

namespace kestova {

// Ctrl+Q, the tray menu's "Quit Kestova" shortcut, in every window of the
// application: the panels and the alerts alike. An application-wide event
// filter, because a window's own shortcut would act only while that window
// exists and shows, and the tray menu's only while the menu is open.
//
// Thread contract: main (GUI) thread only, with a QApplication; onQuit runs
// there, once per press (held keys repeat nothing).
class QuitShortcut final : public QObject {
public:
    explicit QuitShortcut(std::function<void()> onQuit, QObject* parent = nullptr);
    ~QuitShortcut() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> onQuit_;
};

}  // namespace kestova
