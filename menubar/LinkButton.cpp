/*
 * Draws a text link and opens its URL on a click, unless linkUrl turns the string down. The size
 * hint, the focus ring and the painting rely on the same font and text, so they have to change
 * together.
 */
#include "menubar/LinkButton.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QPainter>

#include "ui/Palette.h"
#include "ui/ThinFont.h"

namespace kestova {

LinkButton::LinkButton(const QString& title, QString urlString, QWidget* parent)
    : PanelButton(parent), urlString_(std::move(urlString)) {
    setText(title);
    setFont(thinFont(17));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setToolTip(urlString_);
    // sizeHint measures the current title and font, so both must be set before this.
    setMinimumHeight(sizeHint().height());
    connect(this, &QAbstractButton::clicked, this, [this] { openLink(); });
}

std::optional<QUrl> LinkButton::linkUrl(const QString& urlString) {
    const QUrl url(urlString, QUrl::StrictMode);
    // A string without a scheme, such as "site/terms", parses as a relative URL and is refused.
    if (urlString.trimmed().isEmpty() || !url.isValid() || url.isRelative()) return std::nullopt;
    return url;
}

void LinkButton::openLink() {
    if (auto url = linkUrl(urlString_)) QDesktopServices::openUrl(*url);
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()), metrics.height()};
}

QRectF LinkButton::focusRingRect() const {
    // The title with a little room on either side, so the ring does not touch its letters.
    constexpr qreal padding = 4;
    // In a button narrower than its title the ring follows the button: a title of 80 in a width of
    // 60 gives a ring from -4 to 64.
    const int textWidth = std::min(QFontMetrics(font()).horizontalAdvance(text()), width());
    return QRectF(-padding, 0, textWidth + 2 * padding, height());
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(qColor(PaletteColor::lavender));
    // Momentary push-in: dimmed while the mouse holds it.
    painter.setOpacity(isDown() ? 0.6 : 1.0);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

}  // namespace kestova
