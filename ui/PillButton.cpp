#include "ui/PillButton.h"

#include <QPainter>

#include "ui/Palette.h"
#include "ui/ThinFont.h"

namespace kestova {

namespace {
constexpr qreal cornerRadius = 17;
}

PillButton::PillButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setFont(thinFont(12));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void PillButton::setBackground(std::optional<PaletteColor> color) {
    background_ = color;
    update();
}

void PillButton::setTitleColor(PaletteColor color) {
    titleColor_ = color;
    update();
}

void PillButton::setImageSource(ImageSource source) {
    imageSource_ = std::move(source);
    update();
}

QPixmap PillButton::image() const { return imageSource_ ? imageSource_(devicePixelRatioF()) : QPixmap(); }

QSize PillButton::sizeHint() const { return {204, 34}; }

void PillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    const qreal radius = std::min(cornerRadius, bounds.height() / 2);
    if (background_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(qColor(*background_));
        painter.drawRoundedRect(bounds, radius, radius);
    }
    if (isDown() && background_) {
        // Momentary push-in: darken while the mouse holds it.
        painter.setBrush(QColor(0, 0, 0, 40));
        painter.drawRoundedRect(bounds, radius, radius);
    }

    QRectF titleArea = bounds;
    if (const QPixmap image = this->image(); !image.isNull()) {
        const QSizeF imageSize = image.deviceIndependentSize();
        const QRectF imageRect(QPointF(0, (bounds.height() - imageSize.height()) / 2), imageSize);
        painter.drawPixmap(imageRect.topLeft(), image);
        titleArea.setLeft(imageRect.right());
    }
    if (!text().isEmpty()) {
        painter.setPen(qColor(titleColor_));
        painter.setFont(font());
        painter.drawText(titleArea, Qt::AlignCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, int(titleArea.width()) - 8));
    }
}

}  // namespace kestova
