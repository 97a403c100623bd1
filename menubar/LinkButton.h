#pragma once

#include <optional>

#include <QUrl>

#include "ui/PanelButton.h"

namespace kestova {

// A text link: a flat, left-aligned lavender title that opens its URL in the
// default browser when pressed. Its focus ring surrounds the title only.
//
// Thread contract: main (GUI) thread only.
// For assistive technology it is a link (AT-SPI role "link") named by its
// title, whose press action opens it.
class LinkButton : public PanelButton {
    Q_OBJECT

public:
    LinkButton(const QString& title, QString urlString, QWidget* parent = nullptr);

    const QString& urlString() const { return urlString_; }

    // The URL the link opens: urlString when it parses as an absolute URL.
    static std::optional<QUrl> linkUrl(const QString& urlString);

    // Opens the link with the desktop's handler; a string that is no URL does nothing.
    void openLink();

    QSize sizeHint() const override;
    QRectF focusRingRect() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString urlString_;
};

}  // namespace kestova
