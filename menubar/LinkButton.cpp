/*
 * Draws a title as a flat link, opens its URL when clicked and presents itself to assistive
 * technology as a link. The constructor registers the accessibility factory and connects the click
 * to openLink, so a mouse click and an assistive press end in the same place. linkUrl decides
 * whether the string can be opened at all.
 */
#include "menubar/LinkButton.h"

#include <QAccessibleWidget>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QPainter>

#include "ui/Palette.h"
#include "ui/ThinFont.h"

namespace kestova {

namespace {

// A link rather than the push button Qt makes of every QAbstractButton.
class LinkAccessible final : public QAccessibleWidget {
public:
    explicit LinkAccessible(LinkButton* link) : QAccessibleWidget(link, QAccessible::Link) {}

    QString text(QAccessible::Text which) const override {
        auto* link = static_cast<LinkButton*>(widget());
        // The title serves as the name only while no accessible name is set; otherwise the base
        // class returns the one that was.
        if (which == QAccessible::Name && link->accessibleName().isEmpty()) return link->text();
        if (which == QAccessible::Value) return link->urlString();
        return QAccessibleWidget::text(which);
    }

    QAccessible::State state() const override {
        QAccessible::State linkState = QAccessibleWidget::state();
        linkState.linked = true;
        return linkState;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        // Offered only while enabled, matching the check in doAction.
        if (widget()->isEnabled()) names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& name) override {
        if (name == pressAction() && widget()->isEnabled()) {
            // click() emits clicked, so this takes the same path to openLink as the mouse.
            static_cast<LinkButton*>(widget())->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }
};

// Asked with every class name of an object's hierarchy, most derived first.
QAccessibleInterface* linkAccessible(const QString& className, QObject* object) {
    // Returning null for other class names lets Qt go on to its other factories.
    if (className != QLatin1String(LinkButton::staticMetaObject.className())) return nullptr;
    auto* link = qobject_cast<LinkButton*>(object);
    return link ? new LinkAccessible(link) : nullptr;
}

void installLinkAccessibility() {
    // The static's initializer runs once per process, so many links still register a single
    // factory.
    static const bool installed = [] {
        QAccessible::installFactory(linkAccessible);
        return true;
    }();
    (void)installed;
}

}  // namespace

LinkButton::LinkButton(const QString& title, QString urlString, QWidget* parent)
    : PanelButton(parent), urlString_(std::move(urlString)) {
    installLinkAccessibility();
    setText(title);
    setFont(thinFont(17));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setToolTip(urlString_);
    // sizeHint measures the title in the current font, so both must be set before this.
    setMinimumHeight(sizeHint().height());
    connect(this, &QAbstractButton::clicked, this, [this] { openLink(); });
}

std::optional<QUrl> LinkButton::linkUrl(const QString& urlString) {
    const QUrl url(urlString, QUrl::StrictMode);
    // "example/page" has no scheme, so it counts as relative and is refused.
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
    // In a widget 150 wide, a title of 200 gives a ring 158 wide, starting at -4.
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
