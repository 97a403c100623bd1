/*
 * Resolves images from the bundle's resources, moving to the next candidate whenever a file is
 * absent or can't be decoded. logoImage tries its names through namedImage, so the whole
 * svg-then-png search runs for one name before the next.
 */
#include "ui/NamedImage.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QSvgRenderer>

#include "platform/Bundle.h"

namespace kestova {

std::optional<QIcon> namedImage(const Bundle& bundle, const std::string& name) {
    if (auto svg = bundle.resourcePath(name, "svg")) {
        const QString path = QString::fromStdString(svg->string());
        // QIcon takes a path without reporting a broken file, so the SVG is parsed first.
        if (QSvgRenderer(path).isValid()) return QIcon(path);
    }
    if (auto png = bundle.resourcePath(name, "png")) {
        QImage image(QString::fromStdString(png->string()));
        if (!image.isNull()) return QIcon(QPixmap::fromImage(image));
    }
    return std::nullopt;
}

QIcon logoImage(const Bundle& bundle) {
    for (const char* name : {"KestovaLogo", "StatusBarIcon"}) {
        if (auto image = namedImage(bundle, name)) return *image;
    }
    return QGuiApplication::windowIcon();
}

}  // namespace kestova
