/*
 * Builds one row's widgets once and then restyles them in place from a presentation. The same
 * button serves as action button and granted mark, so apply sets all of its properties each time
 * and nothing carries over from the previous state. A click goes through buttonTapped, which
 * checks the permission flag stored by the last apply.
 */
#include "permissions/PermissionRowView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/DrawnImages.h"
#include "ui/PillButton.h"
#include "ui/SeparatorLine.h"
#include "ui/TextLabel.h"

namespace kestova {

namespace {
constexpr int textWidth = 310;
constexpr int buttonHeight = 34;
}  // namespace

PermissionRowView::PermissionRowView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addSpacing(16);

    auto* stack = new QHBoxLayout;
    stack->setSpacing(20);
    textLabel_ = new TextLabel({}, 14, PaletteColor::softWhite, 2);
    textLabel_->setFixedWidth(textWidth);
    stack->addWidget(textLabel_, 0, Qt::AlignVCenter);
    actionContainer_ = new QWidget;
    // The box keeps its width while the button inside it varies, so the text beside it does not
    // shift: a 34-wide mark sits at x = 204 - 34 = 170, a 204-wide button at x = 0.
    actionContainer_->setFixedSize(PermissionRowPresentation::wideButtonWidth, buttonHeight);
    // A child of the box without a layout, which lets apply set its geometry directly.
    actionButton_ = new PillButton({}, actionContainer_);
    stack->addWidget(actionContainer_, 0, Qt::AlignVCenter);
    column->addLayout(stack);

    column->addSpacing(16);
    separator_ = new SeparatorLine(PaletteColor::lavender062);
    column->addWidget(separator_);

    // Gives the row the default presentation, so it has a valid look and geometry before the
    // window applies a real one.
    apply({});
    QObject::connect(actionButton_, &QAbstractButton::clicked, this, [this] { buttonTapped(); });
}

void PermissionRowView::apply(const PermissionRowPresentation& presentation) {
    textLabel_->setText(QString::fromStdString(presentation.text));
    textLabel_->setColor(presentation.textColor);
    actionButton_->setText(QString::fromStdString(presentation.buttonTitle));
    if (presentation.showsGrantedMark) {
        actionButton_->setImageSource([](qreal devicePixelRatio) {
            return drawnGrantedMark(PermissionRowPresentation::grantedMarkWidth, devicePixelRatio);
        });
    } else {
        // Clears the mark left by an earlier granted state.
        actionButton_->setImageSource(nullptr);
    }
    actionButton_->setBackground(presentation.buttonBackground);
    actionButton_->setTitleColor(presentation.buttonTitleColor);
    actionButton_->setEnabled(presentation.buttonEnabled);
    // Right-aligned in its box, vertically centered.
    actionButton_->setGeometry(actionContainer_->width() - presentation.buttonWidth, 0, presentation.buttonWidth,
                               buttonHeight);
    actionButton_->setCursor(presentation.allowsAction ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The mark has no title, and titles repeat from row to row: screen
    // readers say which permission the button is for, and the row's sentence.
    actionButton_->setAccessibleName(QString::fromStdString(presentation.accessibleName));
    actionButton_->setAccessibleDescription(QString::fromStdString(presentation.text));
    allowsAction_ = presentation.allowsAction;
}

void PermissionRowView::buttonTapped() {
    // A granted row's button stays enabled and still emits clicks; this check is what swallows
    // them.
    if (allowsAction_ && onTap) onTap();
}

}  // namespace kestova
