#pragma once

#include <map>
#include <memory>

#include "menubar/StatusWindowPresenting.h"

namespace kestova {

class Bundle;
class CloseCrossButton;
class ImageView;
class KestovaPanel;
class PillButton;
class SeparatorLine;
class TextLabel;

// The status window of desktops without a tray: the logo and "Kestova", the
// state (a title and a sentence), a warning line, the tray menu's commands
// as buttons, and while it has not been closed yet a note that closing it
// leaves Kestova running; on a fixed 460 x 480 dark panel with a close
// cross. It draws what its flow gives it and reports clicks; it decides
// nothing. Built once and kept: closing it only reports a close request,
// and the flow hides it.
//
// Thread contract: main (GUI) thread only; needs a QApplication. Callbacks
// run on the main thread.
class StatusWindowController final : public StatusWindowPresenting {
public:
    static constexpr int width = 460;
    static constexpr int height = 480;

    explicit StatusWindowController(const Bundle& bundle);
    ~StatusWindowController() override;
    StatusWindowController(const StatusWindowController&) = delete;
    StatusWindowController& operator=(const StatusWindowController&) = delete;

    void show(bool activate) override;
    void hide() override;
    void update(const StatusWindowPresentation& presentation) override;

    // The window's parts, for tests.
    KestovaPanel& window() const { return *window_; }
    CloseCrossButton& closeButton() const { return *closeButton_; }
    ImageView& logoView() const { return *logo_; }
    TextLabel& nameLabel() const { return *name_; }
    TextLabel& stateTitleLabel() const { return *stateTitle_; }
    TextLabel& stateDetailLabel() const { return *stateDetail_; }
    TextLabel& warningLabel() const { return *warning_; }
    TextLabel& noteLabel() const { return *note_; }
    PillButton& button(StatusWindowCommand command) const { return *buttons_.at(command); }

private:
    void closeTapped();

    std::unique_ptr<KestovaPanel> window_;
    // Owned by the window.
    CloseCrossButton* closeButton_ = nullptr;
    ImageView* logo_ = nullptr;
    TextLabel* name_ = nullptr;
    TextLabel* stateTitle_ = nullptr;
    TextLabel* stateDetail_ = nullptr;
    TextLabel* warning_ = nullptr;
    TextLabel* note_ = nullptr;
    std::map<StatusWindowCommand, PillButton*> buttons_;
};

}  // namespace kestova
