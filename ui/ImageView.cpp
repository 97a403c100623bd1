#include "ui/ImageView.h"

#include <QPainter>

namespace kestova {

ImageView::ImageView(QWidget* parent) : QWidget(parent) {}

void ImageView::setImage(const QIcon& image) {
    image_ = image;
    // The proportions of the largest size the image offers within a box
    // large enough for any window (a vector image offers any size). The icon
    // renders to answer, too slowly to ask at every paint.
    naturalSize_ = image_.isNull() ? QSize() : image_.actualSize(QSize(512, 512));
    update();
}

void ImageView::setPreferredSize(QSize size) {
    preferredSize_ = size;
    updateGeometry();
}

QRect ImageView::imageRect() const {
    if (naturalSize_.isEmpty()) return {};
    const QSize fitted = QSizeF(naturalSize_).scaled(QSizeF(size()), Qt::KeepAspectRatio).toSize();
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
