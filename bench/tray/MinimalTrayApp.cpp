// The floor of a tray application: a plain Qt 6 tray icon with a menu and
// nothing else, measured beside the companion by bench/tray-idle.
//   minimal_tray_app <icon file>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QMenu menu;
    menu.addAction(QStringLiteral("Open App"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Quit"), &app, &QApplication::quit);
    QSystemTrayIcon tray(QIcon(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString()));
    tray.setContextMenu(&menu);
    tray.show();
    return app.exec();
}
