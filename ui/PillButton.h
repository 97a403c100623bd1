#pragma once

#include <functional>
#include <optional>

#include <QPixmap>

#include "ui/PaletteColor.h"
#include "ui/PanelButton.h"

namespace kestova {

// A flat button with a rounded (radius 17) colored background, a thin 12 px
// title and an optional image before the title. Colors are set by the owner
// for each state rather than derived from the enabled state.
//
// Thread contract: main (GUI) thread only.
class PillButton : public PanelButton {
public:
    explicit PillButton(const QString& title = {}, QWidget* parent = nullptr);

    // Absent: no background is drawn.
    void setBackground(std::optional<PaletteColor> color);
    std::optional<PaletteColor> background() const { return background_; }

    void setTitleColor(PaletteColor color);
    PaletteColor titleColor() const { return titleColor_; }

    // Draws the image for a device pixel ratio; called when painting, so the
    // image stays sharp on any screen. Unset: no image.
    using ImageSource = std::function<QPixmap(qreal devicePixelRatio)>;
    void setImageSource(ImageSource source);
    bool hasImage() const { return bool(imageSource_); }
    // The image as painted on this button's screen (null without a source).
    QPixmap image() const;

    QSize sizeHint() const override;

    // The ring follows the pill, or the image's disc when only an image shows.
    QRectF focusRingRect() const override;
    qreal focusRingRadius() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF imageRect(QSizeF imageSize) const;

    std::optional<PaletteColor> background_;
    PaletteColor titleColor_ = PaletteColor::ink;
    ImageSource imageSource_;
};

}  // namespace kestova
