/*
 * Paints a pill-shaped button from state its owner sets: background, title color and image source.
 * Each setter stores its value and schedules a repaint, and paintEvent then draws background,
 * pressed shade, image and title in that order. imageRect serves both painting and the focus ring,
 * so the ring sits where the image is drawn.
 */
#include "ui/PillButton.h"

#include <QPainter>

#include "ui/Palette.h"
#include "ui/ThinFont.h"

namespace kestova {

namespace {
constexpr qreal cornerRadius = 17;
}

PillButton::PillButton(const QString& title, QWidget* parent) : PanelButton(parent) {
    setText(title);
    setFont(thinFont(12));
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

// Calls the source anew each time with the current pixel ratio, so the source runs on every paint
// and on focus ring queries.
QPixmap PillButton::image() const { return imageSource_ ? imageSource_(devicePixelRatioF()) : QPixmap(); }

QSize PillButton::sizeHint() const { return {204, 34}; }

// Flush left and centered vertically: a 20 high image in a 34 high button starts at y = 7.
QRectF PillButton::imageRect(QSizeF imageSize) const {
    return {QPointF(0, (height() - imageSize.height()) / 2), imageSize};
}

QRectF PillButton::focusRingRect() const {
    if (!background_ && text().isEmpty() && imageSource_) return imageRect(image().deviceIndependentSize());
    return rect();
}

qreal PillButton::focusRingRadius() const {
    const QRectF around = focusRingRect();
    if (!background_ && text().isEmpty() && imageSource_) return std::min(around.width(), around.height()) / 2;
    return std::min(cornerRadius, around.height() / 2);
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // Half the height caps the radius, so a button 24 high gets 12 instead of 17.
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
        const QRectF imageArea = imageRect(image.deviceIndependentSize());
        painter.drawPixmap(imageArea.topLeft(), image);
        // The title centers in the space right of the image, not in the whole button.
        titleArea.setLeft(imageArea.right());
    }
    if (!text().isEmpty()) {
        painter.setPen(qColor(titleColor_));
        painter.setFont(font());
        painter.drawText(titleArea, Qt::AlignCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, int(titleArea.width()) - 8));
    }
}

}  // namespace kestova
