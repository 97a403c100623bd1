#pragma once

#include <QLabel>

#include "ui/PaletteColor.h"

namespace kestova {

// A left-aligned, top-aligned label in the thin font with a palette color and
// a limit on its lines: wrapping labels never grow past maximumLines; a
// one-line label can shrink its font until the text fits its width, so a
// wide font never cuts a title short.
//
// Thread contract: main (GUI) thread only.
class TextLabel : public QLabel {
public:
    TextLabel(const QString& text, int pixelSize, PaletteColor color, int maximumLines, QWidget* parent = nullptr);

    void setColor(PaletteColor color);
    PaletteColor color() const { return color_; }
    int maximumLines() const { return maximumLines_; }

    void setShrinksToFitWidth(bool shrinks);

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int maximumHeight() const;
    void fitFontToWidth();

    PaletteColor color_;
    int pixelSize_;
    int maximumLines_;
    bool shrinksToFitWidth_ = false;
};

}  // namespace kestova
