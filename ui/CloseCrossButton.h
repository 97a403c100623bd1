#pragma once

#include <QAbstractButton>

namespace kestova {

// The windows' close button: 28 x 28, unbordered, showing the drawn cross.
//
// Thread contract: main (GUI) thread only.
class CloseCrossButton : public QAbstractButton {
public:
    explicit CloseCrossButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestova
