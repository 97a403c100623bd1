#pragma once

#include <memory>
#include <vector>

#include "menubar/AboutWindowContent.h"

namespace kestova {

class Bundle;
class CloseCrossButton;
class ImageView;
class KestovaPanel;
class LinkButton;
class TextLabel;

// The About window: logo, name, version, tagline, the legal links and the
// legal notice on a fixed 520 x 580 dark panel. Built once at creation and
// kept for the life of the application; closing only hides it, so showing it
// again shows the same window.
//
// Thread contract: main (GUI) thread only; needs a QApplication.
class AboutWindowController {
public:
    static constexpr int width = 520;
    static constexpr int height = 580;

    explicit AboutWindowController(const Bundle& bundle);
    ~AboutWindowController();
    AboutWindowController(const AboutWindowController&) = delete;
    AboutWindowController& operator=(const AboutWindowController&) = delete;

    // Brings the window to the front, centered, laid out and painted.
    void show();
    // The close button's action: closes (hides) the window.
    void closeTapped();

    KestovaPanel& window() const { return *window_; }
    CloseCrossButton& closeButton() const { return *closeButton_; }
    const AboutWindowContent& content() const { return content_; }

    // The window's parts, for tests.
    ImageView& logoView() const { return *logo_; }
    TextLabel& nameLabel() const { return *name_; }
    TextLabel& versionLabel() const { return *version_; }
    TextLabel& taglineLabel() const { return *tagline_; }
    TextLabel& legalNoticeLabel() const { return *legalNotice_; }
    const std::vector<LinkButton*>& linkButtons() const { return links_; }

private:
    AboutWindowContent content_;
    std::unique_ptr<KestovaPanel> window_;
    // Owned by the window.
    CloseCrossButton* closeButton_ = nullptr;
    ImageView* logo_ = nullptr;
    TextLabel* name_ = nullptr;
    TextLabel* version_ = nullptr;
    TextLabel* tagline_ = nullptr;
    TextLabel* legalNotice_ = nullptr;
    std::vector<LinkButton*> links_;
};

}  // namespace kestova
