#include "ui/ImageView.h"

#include <QPainter>

namespace kestova {

ImageView::ImageView(QWidget* parent) : QWidget(parent) {}

void ImageView::setImage(const QIcon& image) {
    image_ = image;
    update();
}

void ImageView::setPreferredSize(QSize size) {
    preferredSize_ = size;
    updateGeometry();
}

QRect ImageView::imageRect() const {
    if (image_.isNull()) return {};
    // The largest size the image offers gives its proportions (a vector image
    // offers any size).
    const QSize natural = image_.actualSize(QSize(4096, 4096));
    if (natural.isEmpty()) return {};
    const QSize fitted = QSizeF(natural).scaled(QSizeF(size()), Qt::KeepAspectRatio).toSize();
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void ImageView::paintEvent(QPaintEvent*) {
    const QRect target = imageRect();
    if (target.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, image_.pixmap(target.size(), devicePixelRatioF()));
}

}  // namespace kestova
