#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/TaskQueue.h"
#include "webshell/DevToolsPipe.h"

namespace kestova {

// The running web app window, reached over its browser's DevTools pipe:
// brings the window forward (Target.activateTarget, which raises and
// focuses it; on Wayland the browser asks the compositor through
// xdg-activation) and, for a reload start, loads the start page in that
// same window (Page.navigate) instead of opening a second one.
//
// Log lines (prefix "ElectronWebShellLauncher: "):
//   "bringing the running web app window forward"
//   "bringing the running web app window forward with its start page"
//   "the web app window did not come forward: {method}: {reason}"
//
// Thread contract: main queue only. What the pipe's thread reads is posted
// to the main queue, holding this object weakly. Every command is answered
// or given up after answerTimeout. Owned by a shared_ptr.
class WebAppWindowRemote final : public std::enable_shared_from_this<WebAppWindowRemote> {
public:
    using WindowMissingHandler = std::function<void()>;
    // True once the window was asked to come forward, false when a step failed.
    using FinishedHandler = std::function<void(bool broughtForward)>;

    // Takes over a pipe whose browser ends are already closed here; onClosed
    // runs on the main queue once the browser has gone.
    static std::shared_ptr<WebAppWindowRemote> start(std::unique_ptr<DevToolsPipe> pipe,
                                                     std::shared_ptr<TaskQueue> mainQueue,
                                                     std::function<void()> onClosed,
                                                     std::chrono::milliseconds answerTimeout = std::chrono::seconds(5));
    ~WebAppWindowRemote();

    // False once the browser has closed its end.
    bool isOpen() const { return open_; }

    // Brings the web app's page forward, after loading url in it when
    // reloadStart; onWindowMissing when the browser runs without a page of
    // its own (its window was closed) or turns out to be gone, so the caller
    // may open one.
    void bringForward(bool reloadStart, const std::string& url, WindowMissingHandler onWindowMissing = {},
                      FinishedHandler onFinished = {});

    // Asks the browser to close its windows and exit as a user's quit does
    // (Browser.close): it writes its profile and removes its lock. SIGTERM
    // ends a browser without that clean-up.
    void closeBrowser();

    // The address of the window's page as the browser reports it; absent
    // without a page or an answer.
    void pageAddress(std::function<void(std::optional<std::string> url)> then);

private:
    using Answer = std::function<void(const nlohmann::json& result)>;
    WebAppWindowRemote(std::unique_ptr<DevToolsPipe> pipe, std::shared_ptr<TaskQueue> mainQueue,
                       std::function<void()> onClosed, std::chrono::milliseconds answerTimeout);

    // then runs with the result; onFailure (when given) after a failure was logged.
    void command(const std::string& method, nlohmann::json params, const std::optional<std::string>& sessionId,
                 Answer then, std::function<void()> onFailure = {});
    void firstPage(std::function<void(std::optional<nlohmann::json> target)> then);
    void received(const nlohmann::json& message);
    void closed();
    void fail(const std::string& method, const std::string& reason);

    std::unique_ptr<DevToolsPipe> pipe_;
    std::shared_ptr<TaskQueue> mainQueue_;
    std::function<void()> onClosed_;
    std::chrono::milliseconds answerTimeout_;
    bool open_ = true;
    std::int64_t nextId_ = 1;
    struct Pending {
        std::string method;
        Answer then;
        std::function<void()> onFailure;
        TaskHandle timeout;
    };
    std::map<std::int64_t, Pending> pending_;
};

}  // namespace kestova
