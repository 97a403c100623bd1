#pragma once

#include <QIcon>
#include <QWidget>

namespace kestova {

// Shows an image scaled up or down to fit its box, keeping its proportions,
// centered.
//
// Thread contract: main (GUI) thread only.
class ImageView : public QWidget {
    Q_OBJECT

public:
    explicit ImageView(QWidget* parent = nullptr);

    void setImage(const QIcon& image);
    const QIcon& image() const { return image_; }

    // Where the image is drawn inside the view.
    QRect imageRect() const;

    // The size a layout should give the view when it has room.
    void setPreferredSize(QSize size);
    QSize sizeHint() const override { return preferredSize_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon image_;
    // The image's proportions, asked once: a vector image renders to answer.
    QSize naturalSize_;
    QSize preferredSize_;
};

}  // namespace kestova
