#pragma once

#include <QWidget>

#include "ui/PaletteColor.h"

namespace kestova {

// A horizontal line one pixel high, as wide as its layout makes it.
//
// Thread contract: main (GUI) thread only.
class SeparatorLine : public QWidget {
    Q_OBJECT

public:
    explicit SeparatorLine(PaletteColor color, QWidget* parent = nullptr);
    PaletteColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PaletteColor color_;
};

}  // namespace kestova
