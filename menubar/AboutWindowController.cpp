#include "menubar/AboutWindowController.h"

#include <QVBoxLayout>

#include "menubar/LinkButton.h"
#include "platform/Bundle.h"
#include "ui/CloseCrossButton.h"
#include "ui/ImageView.h"
#include "ui/KestovaPanel.h"
#include "ui/NamedImage.h"
#include "ui/SeparatorLine.h"
#include "ui/TextLabel.h"

namespace kestova {

namespace {

QString qText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

AboutWindowController::AboutWindowController(const Bundle& bundle)
    : content_(AboutWindowContent::fromBundle(bundle)),
      window_(std::make_unique<KestovaPanel>(QSize(width, height), QStringLiteral("About Kestova"))) {
    QWidget* content = &window_->content();
    // Made first: the first Tab reaches it, and assistive technology reads
    // it first, as it sits at the top. Nothing else reaches its corner.
    closeButton_ = new CloseCrossButton(content);
    closeButton_->move(width - 22 - closeButton_->width(), 22);

    auto* stack = new QVBoxLayout(content);
    // The stack's bottom may come as close as it needs to the window's bottom,
    // and at most 48 above it.
    stack->setContentsMargins(60, 50, 58, 0);
    stack->setSpacing(0);

    logo_ = new ImageView;
    logo_->setFixedSize(96, 118);
    logo_->setImage(logoImage(bundle));
    logo_->setAccessibleName(QStringLiteral("Kestova"));
    stack->addWidget(logo_, 0, Qt::AlignHCenter);
    stack->addSpacing(50);

    name_ = new TextLabel(QStringLiteral("Kestova"), 27, PaletteColor::lavender, 1);
    stack->addWidget(name_);
    stack->addSpacing(8);

    version_ = new TextLabel(qText(content_.versionText), 17, PaletteColor::lavender, 1);
    version_->setShrinksToFitWidth(true);
    stack->addWidget(version_);
    stack->addSpacing(36);

    tagline_ = new TextLabel(qText(content_.tagline), 17, PaletteColor::softWhite, 1);
    tagline_->setShrinksToFitWidth(true);
    stack->addWidget(tagline_);
    stack->addSpacing(28);

    stack->addWidget(new SeparatorLine(PaletteColor::lavender062));
    stack->addSpacing(20);

    auto* linkStack = new QVBoxLayout;
    linkStack->setSpacing(8);
    for (const auto& link : content_.legalLinks) {
        auto* button = new LinkButton(qText(link.title), qText(link.urlString));
        links_.push_back(button);
        linkStack->addWidget(button);
    }
    stack->addLayout(linkStack);
    stack->addSpacing(20);

    stack->addWidget(new SeparatorLine(PaletteColor::lavender062));
    stack->addSpacing(26);

    legalNotice_ = new TextLabel(qText(content_.legalNotice), 17, PaletteColor::softWhite, 2);
    stack->addWidget(legalNotice_);
    stack->addStretch(1);


    // Tab follows the reading order: the cross at the top, then the links.
    QWidget* previous = closeButton_;
    for (LinkButton* link : links_) {
        QWidget::setTabOrder(previous, link);
        previous = link;
    }
    QObject::connect(closeButton_, &QAbstractButton::clicked, window_.get(), [this] { closeTapped(); });
}

AboutWindowController::~AboutWindowController() = default;

void AboutWindowController::show() { window_->present(); }

void AboutWindowController::closeTapped() { window_->close(); }

}  // namespace kestova
