// Drives the permissions window of a running kestova-companion on an X
// display with a window manager and measures how long its GUI thread stalls.
//
// The stall probe is the window manager's own liveness check: a
// _NET_WM_PING client message to the window, which Qt answers from its GUI
// thread's event loop. One ping is in flight at a time, sent again as soon
// as the answer is back, so the longest round trip is the longest time the
// GUI thread did not run its event loop.
//
// Phases: idle (the window just sits there), optionally the click on the one
// enabled action button of the window (found by its colour), timed until the
// button's look stops changing, and focus-in (focus moves to a window of ours
// and back, N times). With --count-execs FILE (an strace log
// of the companion) it counts the programs the companion started in each
// phase. With --screenshot PATH it saves the window while a clicked row
// shows its progress.
//
// Prints one "key value" line per figure.

// Qt before Xlib, whose macros (Status, CursorShape, ...) clash with Qt's names.
#include <QImage>
#include <QRect>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    std::string title = "Kestova Permissions";
    int focusIns = 20;
    bool click = false;
    std::string execLog;
    std::string screenshot;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "permissions_window_probe: %s\n", message.c_str());
    std::exit(1);
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

Window findByName(Display* display, Window window, const std::string& name) {
    char* windowName = nullptr;
    if (XFetchName(display, window, &windowName) && windowName) {
        const bool match = name == windowName;
        XFree(windowName);
        if (match) return window;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) found = findByName(display, children[i], name);
    if (children) XFree(children);
    return found;
}

// Pings the window back to back on a connection of its own.
class Pinger {
public:
    struct Sample {
        Clock::time_point sent;
        Clock::duration roundTrip;
    };

    Pinger(const char* displayName, Window target) : target_(target) {
        display_ = XOpenDisplay(displayName);
        if (!display_) fail("cannot open the display for pings");
        root_ = DefaultRootWindow(display_);
        protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        ping_ = XInternAtom(display_, "_NET_WM_PING", False);
        // Qt answers with StructureNotify | SubstructureRedirect, others with
        // SubstructureNotify: listen for both.
        XSelectInput(display_, root_, StructureNotifyMask | SubstructureNotifyMask);
        XFlush(display_);
        thread_ = std::thread([this] { run(); });
    }

    ~Pinger() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }

    std::vector<Sample> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

    // The longest round trip of the pings sent in [from, to), including one
    // still unanswered.
    double worstMs(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mutex_);
        double worst = 0;
        for (const auto& sample : samples_) {
            if (sample.sent >= from && sample.sent < to) worst = std::max(worst, milliseconds(sample.roundTrip));
        }
        if (inFlight_ && *inFlight_ >= from && *inFlight_ < to) {
            worst = std::max(worst, milliseconds(Clock::now() - *inFlight_));
        }
        return worst;
    }

private:
    void run() {
        long serial = 0;
        while (!stop_) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = target_;
            event.xclient.message_type = protocols_;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(ping_);
            event.xclient.data.l[1] = ++serial;
            event.xclient.data.l[2] = static_cast<long>(target_);
            const auto sent = Clock::now();
            {
                std::lock_guard lock(mutex_);
                inFlight_ = sent;
            }
            XSendEvent(display_, target_, False, NoEventMask, &event);
            XFlush(display_);
            if (!awaitAnswer(serial) && !stop_) fail("no answer to a ping within 10 s");
            std::lock_guard lock(mutex_);
            inFlight_.reset();
            samples_.push_back({sent, Clock::now() - sent});
        }
    }

    bool awaitAnswer(long serial) {
        const auto deadline = Clock::now() + 10s;
        while (!stop_ && Clock::now() < deadline) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == ClientMessage && event.xclient.message_type == protocols_ &&
                    static_cast<Atom>(event.xclient.data.l[0]) == ping_ && event.xclient.data.l[1] == serial) {
                    return true;
                }
            }
            pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&descriptor, 1, 50);
        }
        return false;
    }

    Display* display_ = nullptr;
    Window root_ = 0, target_;
    Atom protocols_ = 0, ping_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::optional<Clock::time_point> inFlight_;
};

// The GUI thread's time on a CPU and waiting for one, in ms (the main
// thread's /proc schedstat: the same id as the process).
struct ThreadTimes {
    double runningMs = 0;
    double waitingMs = 0;
};

ThreadTimes guiThreadTimes(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    unsigned long long running = 0, waiting = 0;
    file >> running >> waiting;
    return {static_cast<double>(running) / 1e6, static_cast<double>(waiting) / 1e6};
}

long windowPid(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &remaining, &data) == Success &&
        data && count == 1) {
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
}

std::size_t countExecs(const std::string& path) {
    if (path.empty()) return 0;
    std::ifstream log(path);
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        // Programs started: execve calls that succeeded (a search along PATH
        // tries several).
        if (line.find("execve") != std::string::npos && line.size() >= 4 &&
            line.compare(line.size() - 4, 4, " = 0") == 0) {
            ++count;
        }
    }
    return count;
}

class Driver {
public:
    Driver(Display* display, Window app) : display_(display), app_(app) {
        root_ = DefaultRootWindow(display_);
        activeAtom_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        own_ = XCreateSimpleWindow(display_, root_, 0, 0, 200, 120, 0, 0, 0x202020);
        XStoreName(display_, own_, "permissions probe");
        XMapWindow(display_, own_);
        XSync(display_, False);
    }

    // Asks the window manager to activate the window (as a pager would, so
    // focus-stealing rules do not apply) and waits until it is active.
    void activate(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = activeAtom_;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display_);
        const auto deadline = Clock::now() + 5s;
        while (activeWindow() != window) {
            if (Clock::now() > deadline) fail("the window manager did not activate a window");
            std::this_thread::sleep_for(5ms);
        }
    }

    Window own() const { return own_; }

    QImage grab(int x, int y, int width, int height) {
        XImage* image = XGetImage(display_, app_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap);
        if (!image) return {};
        QImage copy(width, height, QImage::Format_RGB32);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                copy.setPixel(column, row, static_cast<QRgb>(XGetPixel(image, column, row)) | 0xff000000u);
            }
        }
        XDestroyImage(image);
        return copy;
    }

    QImage grabWindow() {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, app_, &attributes);
        return grab(0, 0, attributes.width, attributes.height);
    }

    void pointAt(int x, int y) {
        int rootX = 0, rootY = 0;
        Window child = 0;
        XTranslateCoordinates(display_, app_, root_, x, y, &rootX, &rootY, &child);
        XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
        XFlush(display_);
    }

    void click() {
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
    }

private:
    Window activeWindow() {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        Window active = 0;
        if (XGetWindowProperty(display_, root_, activeAtom_, 0, 1, False, XA_WINDOW, &type, &format, &count,
                               &remaining, &data) == Success &&
            data && count == 1) {
            active = *reinterpret_cast<Window*>(data);
        }
        if (data) XFree(data);
        return active;
    }

    Display* display_;
    Window app_, root_ = 0, own_ = 0;
    Atom activeAtom_ = 0;
};

// The one enabled action button: the box of the long runs of its colour
// (lavender 133,129,178) in the window's lower half. Granted marks share the
// colour but are small circles.
std::optional<QRect> findActionButton(const QImage& window) {
    int left = window.width(), top = window.height(), right = -1, bottom = -1;
    auto isLavender = [](QRgb pixel) {
        return std::abs(qRed(pixel) - 133) <= 2 && std::abs(qGreen(pixel) - 129) <= 2 && std::abs(qBlue(pixel) - 178) <= 2;
    };
    for (int y = window.height() / 2; y < window.height(); ++y) {
        for (int x = 0; x < window.width();) {
            if (!isLavender(window.pixel(x, y))) {
                ++x;
                continue;
            }
            int end = x;
            while (end < window.width() && isLavender(window.pixel(end, y))) ++end;
            if (end - x >= 120) {
                left = std::min(left, x);
                right = std::max(right, end - 1);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
            x = end;
        }
    }
    if (right < 0 || bottom - top < 10 || bottom - top > 60) return std::nullopt;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) fail(argument + " needs a value");
            return std::string(argv[++i]);
        };
        if (argument == "--title") options.title = value();
        else if (argument == "--focus-ins") options.focusIns = std::stoi(value());
        else if (argument == "--click") options.click = true;
        else if (argument == "--count-execs") options.execLog = value();
        else if (argument == "--screenshot") options.screenshot = value();
        else fail("unknown argument " + argument);
    }
    if (!XInitThreads()) fail("XInitThreads failed");
    Display* display = XOpenDisplay(nullptr);
    if (!display) fail("cannot open the display");

    Window app = 0;
    for (const auto deadline = Clock::now() + 30s; !app && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        app = findByName(display, DefaultRootWindow(display), options.title);
    }
    if (!app) fail("no window named \"" + options.title + "\"");
    Driver driver(display, app);
    Pinger pinger(nullptr, app);
    std::this_thread::sleep_for(1s);

    // Idle: nothing happens but the pings, whose cost on the GUI thread is
    // the baseline for the focus-ins'.
    const long pid = windowPid(display, app);
    const auto idleStart = Clock::now();
    const ThreadTimes idleBefore = guiThreadTimes(pid);
    std::this_thread::sleep_for(2400ms);
    const double idleCpuPerWindow = (guiThreadTimes(pid).runningMs - idleBefore.runningMs) / 2;
    std::printf("idle_worst_stall_ms %.1f\n", pinger.worstMs(idleStart, Clock::now()));

    if (options.click) {
        driver.activate(app);
        std::this_thread::sleep_for(1500ms);
        const QImage window = driver.grabWindow();
        const auto button = findActionButton(window);
        if (!button) {
            if (!options.screenshot.empty()) window.save(QString::fromStdString(options.screenshot));
            fail("no enabled action button found in the window");
        }
        // The pointer first, so that a hover look is not taken for progress.
        driver.pointAt(button->center().x(), button->center().y());
        std::this_thread::sleep_for(500ms);
        const QImage initial = driver.grab(button->x(), button->y(), button->width(), button->height());
        const std::size_t execsBeforeClick = countExecs(options.execLog);
        const auto clicked = Clock::now();
        driver.click();
        // Every look the button takes, with the time it first showed.
        std::vector<std::pair<double, QImage>> looks;
        QImage last = initial;
        auto lastChange = clicked;
        // Settled once the look has held for 8 s (the setup itself takes one
        // or two, more on a loaded machine).
        while (Clock::now() - lastChange < 8s && Clock::now() - clicked < 60s) {
            QImage now = driver.grab(button->x(), button->y(), button->width(), button->height());
            if (!now.isNull() && now != last) {
                looks.emplace_back(milliseconds(Clock::now() - clicked), now);
                if (looks.size() == 1 && !options.screenshot.empty()) driver.grabWindow().save(QString::fromStdString(options.screenshot));
                last = now;
                lastChange = Clock::now();
            }
            std::this_thread::sleep_for(2ms);
        }
        const auto settled = lastChange;
        std::printf("click_looks %zu\n", looks.size());
        std::string times;
        for (const auto& look : looks) times += (times.empty() ? "" : ",") + std::to_string(static_cast<int>(look.first));
        std::printf("click_look_times_ms %s\n", times.empty() ? "-" : times.c_str());
        std::printf("click_first_change_ms %.1f\n", looks.empty() ? -1.0 : looks.front().first);
        std::printf("click_settled_ms %.1f\n", looks.empty() ? -1.0 : looks.back().first);
        std::printf("click_worst_stall_ms %.1f\n", pinger.worstMs(clicked - 10ms, settled + 10ms));
        if (!options.execLog.empty()) {
            std::printf("click_processes %zu\n", countExecs(options.execLog) - execsBeforeClick);
        }
    }
    // Focus-in, N times: away to our window, then back.
    double worstFocusIn = 0;
    std::vector<double> perFocusIn;
    const std::size_t execsBeforeFocus = countExecs(options.execLog);
    std::vector<double> cpuPerFocusIn;
    double waitedForCpu = 0;
    for (int round = 0; round < options.focusIns; ++round) {
        driver.activate(driver.own());
        std::this_thread::sleep_for(300ms);
        const auto start = Clock::now();
        const ThreadTimes before = guiThreadTimes(pid);
        driver.activate(app);
        std::this_thread::sleep_for(1200ms);  // the refreshes of a focus-in are over by then
        const ThreadTimes after = guiThreadTimes(pid);
        const double worst = pinger.worstMs(start - 50ms, Clock::now());
        perFocusIn.push_back(worst);
        worstFocusIn = std::max(worstFocusIn, worst);
        cpuPerFocusIn.push_back(after.runningMs - before.runningMs - idleCpuPerWindow);
        waitedForCpu = std::max(waitedForCpu, after.waitingMs - before.waitingMs);
    }
    const std::size_t execsAfterFocus = countExecs(options.execLog);
    std::sort(perFocusIn.begin(), perFocusIn.end());
    std::printf("focus_ins %d\n", options.focusIns);
    std::printf("focus_in_worst_stall_ms %.1f\n", worstFocusIn);
    std::printf("focus_in_median_stall_ms %.1f\n", perFocusIn.empty() ? 0.0 : perFocusIn[perFocusIn.size() / 2]);
    std::string all;
    for (double stall : perFocusIn) all += (all.empty() ? "" : ",") + std::to_string(static_cast<int>(stall + 0.5));
    std::printf("focus_in_stalls_ms %s\n", all.empty() ? "-" : all.c_str());
    // The GUI thread's CPU time per focus-in beyond what answering pings
    // costs in the same time (idle), and the longest it waited runnable for a
    // CPU the machine gave others.
    std::sort(cpuPerFocusIn.begin(), cpuPerFocusIn.end());
    if (pid > 0 && !cpuPerFocusIn.empty()) {
        std::printf("focus_in_gui_cpu_median_ms %.1f\n", cpuPerFocusIn[cpuPerFocusIn.size() / 2]);
        std::printf("focus_in_gui_cpu_worst_ms %.1f\n", cpuPerFocusIn.back());
        std::printf("focus_in_gui_waiting_for_cpu_worst_ms %.1f\n", waitedForCpu);
    }
    if (!options.execLog.empty()) {
        std::printf("focus_in_processes_total %zu\n", execsAfterFocus - execsBeforeFocus);
        std::printf("focus_in_processes_each %.1f\n",
                    static_cast<double>(execsAfterFocus - execsBeforeFocus) / std::max(1, options.focusIns));
    }

    std::fflush(stdout);
    return 0;
}
