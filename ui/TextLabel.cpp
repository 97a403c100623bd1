/*
 * Limits a label's height to a number of lines and, on request, fits a one-line title to its
 * width. The size hints and heightForWidth cap QLabel's own answers at maximumHeight, which
 * follows the current font. Each resize runs fitFontToWidth, which may change that font.
 */
#include "ui/TextLabel.h"

#include <cmath>

#include <QFontMetricsF>

#include "ui/Palette.h"
#include "ui/ThinFont.h"

namespace kestova {

namespace {
constexpr int smallestFittedPixelSize = 9;
}

TextLabel::TextLabel(const QString& text, int pixelSize, PaletteColor color, int maximumLines, QWidget* parent)
    : QLabel(text, parent), color_(color), pixelSize_(pixelSize), maximumLines_(std::max(1, maximumLines)) {
    setFont(thinFont(pixelSize));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setWordWrap(maximumLines_ > 1);
    // An ignored width lets the layout make the label narrower than its text; the text's own width
    // would otherwise act as the minimum.
    if (maximumLines_ == 1) setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setColor(color);
}

void TextLabel::setColor(PaletteColor color) {
    color_ = color;
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, qColor(color));
    palette.setColor(QPalette::Text, qColor(color));
    setPalette(palette);
}

void TextLabel::setShrinksToFitWidth(bool shrinks) {
    shrinksToFitWidth_ = shrinks;
    fitFontToWidth();
}

int TextLabel::maximumHeight() const {
    // Rounds up so the last line keeps its bottom row: two lines of 14.2 need 29 pixels.
    return int(std::ceil(QFontMetricsF(font()).lineSpacing() * maximumLines_));
}

int TextLabel::heightForWidth(int width) const {
    const int natural = wordWrap() ? QLabel::heightForWidth(width) : QLabel::sizeHint().height();
    return std::min(natural, maximumHeight());
}

QSize TextLabel::sizeHint() const {
    QSize hint = QLabel::sizeHint();
    hint.setHeight(std::min(hint.height(), maximumHeight()));
    return hint;
}

QSize TextLabel::minimumSizeHint() const {
    QSize hint = QLabel::minimumSizeHint();
    hint.setHeight(std::min(hint.height(), maximumHeight()));
    return hint;
}

void TextLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fitFontToWidth();
}

void TextLabel::fitFontToWidth() {
    if (!shrinksToFitWidth_ || wordWrap() || width() <= 0) return;
    QFont fitted = font();
    // Starts from the requested size, not the current one, so the font grows back when the label
    // widens.
    int size = pixelSize_;
    // Size 9 is taken unmeasured when nothing larger fits.
    for (; size > smallestFittedPixelSize; --size) {
        fitted.setPixelSize(size);
        if (QFontMetricsF(fitted).horizontalAdvance(text()) <= width()) break;
    }
    fitted.setPixelSize(size);
    if (fitted.pixelSize() != font().pixelSize()) setFont(fitted);
}

}  // namespace kestova
