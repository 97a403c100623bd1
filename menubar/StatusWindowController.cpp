/*
 * Builds the status window's widgets once and afterwards only changes what they show. The
 * constructor lays out the rows from top to bottom, wires the clicks and ends by drawing a default
 * state; later update() calls copy a ready-made presentation into the same labels and buttons.
 * Clicks go the other way, out through onCommand and onCloseRequested. A close click does not
 * itself hide the window: it stays up until hide() is called.
 */
#include "menubar/StatusWindowController.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "platform/Bundle.h"
#include "ui/CloseCrossButton.h"
#include "ui/ImageView.h"
#include "ui/KestovaPanel.h"
#include "ui/NamedImage.h"
#include "ui/PillButton.h"
#include "ui/SeparatorLine.h"
#include "ui/TextLabel.h"

namespace kestova {

namespace {

// Converted with fromLatin1 below, so it has to stay within Latin-1: a curly apostrophe saved as
// UTF-8 would turn into three wrong characters.
constexpr const char* noteText =
    "Closing this window leaves Kestova running. Open Kestova again to bring the window back.";
constexpr QSize logoSize(40, 50);
constexpr int buttonHeight = 34;
constexpr int buttonSpacing = 14;

QString qText(const std::string& text) { return QString::fromStdString(text); }

// A wrapping label that keeps the room of all its lines, so the window's
// layout stays put whatever it says (or when it says nothing).
TextLabel* reservedLabel(int pixelSize, PaletteColor color, int lines) {
    // For a font whose line spacing is 19 pixels, two lines reserve 19 * 2 + 4 = 42.
    auto* label = new TextLabel({}, pixelSize, color, lines);
    // With room for the last line's descenders.
    label->setFixedHeight(QFontMetrics(label->font()).lineSpacing() * lines + 4);
    return label;
}

}  // namespace

StatusWindowController::StatusWindowController(const Bundle& bundle)
    : window_(std::make_unique<KestovaPanel>(QSize(width, height), QStringLiteral("Kestova"))) {
    QWidget* content = &window_->content();
    // Made first: the first Tab reaches it, and assistive technology reads
    // it first, as it sits at the top. Nothing else reaches its corner.
    closeButton_ = new CloseCrossButton(content);
    // Placed by hand, outside the layout below: a cross 24 pixels wide would start at 460 - 22 -
    // 24 = 414.
    closeButton_->move(width - 22 - closeButton_->width(), 22);

    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(44, 36, 42, 0);
    stack->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    logo_ = new ImageView;
    logo_->setFixedSize(logoSize);
    logo_->setImage(logoImage(bundle));
    logo_->setAccessibleName(QStringLiteral("Kestova"));
    header->addWidget(logo_, 0, Qt::AlignVCenter);
    name_ = new TextLabel(QStringLiteral("Kestova"), 24, PaletteColor::lavender, 1);
    header->addWidget(name_, 1, Qt::AlignVCenter);
    stack->addLayout(header);
    stack->addSpacing(28);

    stateTitle_ = new TextLabel({}, 17, PaletteColor::lavender, 1);
    stateTitle_->setShrinksToFitWidth(true);
    stack->addWidget(stateTitle_);
    stack->addSpacing(8);
    stateDetail_ = reservedLabel(14, PaletteColor::softWhite, 2);
    stack->addWidget(stateDetail_);
    stack->addSpacing(12);
    warning_ = reservedLabel(14, PaletteColor::amber, 2);
    stack->addWidget(warning_);
    stack->addSpacing(18);

    stack->addWidget(new SeparatorLine(PaletteColor::lavender062));
    stack->addSpacing(22);

    // The tray menu's commands, two to a row in the menu's order.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(buttonSpacing);
    grid->setVerticalSpacing(12);
    // The five commands land at (0,0), (0,1), (1,0), (1,1) and (2,0), so the last one sits alone
    // at the left of a third row.
    int index = 0;
    for (StatusWindowCommand command : allStatusWindowCommands) {
        auto* button = new PillButton(QString::fromLatin1(statusWindowCommandTitle(command)));
        button->setFixedHeight(buttonHeight);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        buttons_[command] = button;
        grid->addWidget(button, index / 2, index % 2);
        // onCommand is looked up at the click, not here, so it may be set after construction. The
        // command is captured by value, as the loop variable is gone by then.
        QObject::connect(button, &QAbstractButton::clicked, window_.get(), [this, command] {
            if (onCommand) onCommand(command);
        });
        ++index;
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    stack->addLayout(grid);
    stack->addSpacing(24);

    note_ = reservedLabel(14, PaletteColor::lavender, 2);
    note_->setText(QString::fromLatin1(noteText));
    stack->addWidget(note_);
    // Takes the height left over. As the note is the last row, hiding it only enlarges this space
    // and moves nothing above.
    stack->addStretch(1);

    // Tab follows the reading order: the cross at the top, then the buttons.
    QWidget* previous = closeButton_;
    // setTabOrder needs both widgets in the same window, so this has to follow addLayout(grid),
    // which gives the buttons their parent.
    for (StatusWindowCommand command : allStatusWindowCommands) {
        QWidget::setTabOrder(previous, buttons_[command]);
        previous = buttons_[command];
    }

    QObject::connect(closeButton_, &QAbstractButton::clicked, window_.get(), [this] { closeTapped(); });
    // The window system's close only asks; the flow hides the window.
    window_->onCloseRequest = [this] {
        closeTapped();
        return false;
    };
    // Has to come last, since update() writes to the widgets unchecked. The default state reads
    // "Ready", with "Open App" in amber and the note visible.
    update(presentStatusWindow({}));
}

// Defined here because unique_ptr needs the complete KestovaPanel to delete it, and the header
// only forward-declares that type.
StatusWindowController::~StatusWindowController() = default;

void StatusWindowController::show(bool activate) {
    if (activate) {
        window_->present();
    } else {
        window_->presentInBackground();
    }
}

void StatusWindowController::hide() { window_->hide(); }

void StatusWindowController::update(const StatusWindowPresentation& presentation) {
    stateTitle_->setText(qText(presentation.stateTitle));
    stateTitle_->setColor(presentation.stateTitleColor);
    stateDetail_->setText(qText(presentation.stateDetail));
    warning_->setText(qText(presentation.warningText));
    note_->setVisible(presentation.showsKeepsRunningNote);
    // Sets the color of every button, so the one that was primary before goes back to lavender.
    for (const auto& [command, button] : buttons_) {
        const bool primary = command == presentation.primaryCommand;
        button->setBackground(primary ? PaletteColor::amber : PaletteColor::lavender);
        button->setTitleColor(PaletteColor::ink);
    }
    window_->update();
}

void StatusWindowController::closeTapped() {
    if (onCloseRequested) onCloseRequested();
}

}  // namespace kestova
