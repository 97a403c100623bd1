#include "websocket/RawPcmDumpWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/Iso8601.h"
#include "core/Log.h"
#include "platform/XdgPaths.h"

namespace kestova {

namespace {

// Names tried for one session's dump before giving up on it.
constexpr int kRawDumpNameAttempts = 100;

}  // namespace

void RawPcmDumpWriter::open() {
    close();
    std::string stamp = formatIso8601Utc(clock_.wallTime());
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    const auto desktop = XdgPaths::desktopDirectory();
    if (desktop.empty()) {
        logLine("MacCompanionApp: could not get Desktop URL");
        return;
    }
    // Patient audio: always a new file of the user's own, readable by nobody
    // else. O_EXCL never opens what is already there (a planted link, hard or
    // symbolic, or an older dump with looser permissions); such a name is
    // passed over for the next free one.
    std::filesystem::path path;
    int descriptor = -1;
    int openError = 0;
    for (int attempt = 0; attempt < kRawDumpNameAttempts && descriptor < 0; ++attempt) {
        const std::string suffix = attempt == 0 ? "" : "-" + std::to_string(attempt);
        path = desktop / ("mac_companion_audio_" + stamp + suffix + ".raw");
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        openError = errno;
        if (descriptor < 0 && openError != EEXIST) break;
    }
    if (descriptor < 0) {
        logLine("MacCompanionApp: failed to open raw file: " + std::string(std::strerror(openError)));
        return;
    }
    descriptor_ = descriptor;
    logLine("MacCompanionApp: writing raw PCM to " + path.string());
}

void RawPcmDumpWriter::write(std::span<const std::uint8_t> chunk) {
    if (descriptor_ < 0) return;
    const auto* data = chunk.data();
    std::size_t remaining = chunk.size();
    while (remaining > 0) {
        const auto written = ::write(descriptor_, data, remaining);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // diagnostics only; the stream goes on
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

void RawPcmDumpWriter::close() {
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace kestova
