/*
 * Puts things at a path that a reader of small files ought to refuse, and checks that a call on
 * them comes back instead of blocking. The kinds run through allPlantedFiles, describe,
 * refusalReason and plant, so a new kind needs an entry or a case in each of the four.
 */
#include "testsupport/PlantedFile.h"

#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "testsupport/TemporaryDirectory.h"

namespace kestova::testing {

std::vector<PlantedFile> allPlantedFiles() {
    return {PlantedFile::directory, PlantedFile::fifo, PlantedFile::linkToDevZero, PlantedFile::oversize};
}

std::string describe(PlantedFile kind) {
    switch (kind) {
        case PlantedFile::directory: return "a directory";
        case PlantedFile::fifo: return "a FIFO";
        case PlantedFile::linkToDevZero: return "a link to /dev/zero";
        case PlantedFile::oversize: return "a file over 1 MiB";
    }
    return "?";
}

std::string refusalReason(PlantedFile kind) {
    switch (kind) {
        case PlantedFile::directory: return "is a directory, not a file";
        case PlantedFile::fifo: return "is a FIFO, not a file";
        case PlantedFile::linkToDevZero: return "is a device, not a file";
        case PlantedFile::oversize: return "is larger than 1 MiB";
    }
    return "?";
}

void plant(PlantedFile kind, const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // remove_all deletes a symbolic link itself and not its target, so planting over an earlier
    // link leaves /dev/zero alone.
    std::filesystem::remove_all(path);
    switch (kind) {
        case PlantedFile::directory:
            std::filesystem::create_directory(path);
            return;
        case PlantedFile::fifo:
            if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed for " + path.string());
            return;
        case PlantedFile::linkToDevZero:
            std::filesystem::create_symlink("/dev/zero", path);
            return;
        case PlantedFile::oversize: {
            const std::string head = R"({"CFBundleName":"Oversize","pad":")";
            const std::string tail = R"("})";
            // The padding brings the total to exactly 1048577 bytes: 34 of head, 1048541 spaces
            // and 2 of tail.
            writeFile(path, head + std::string(1024 * 1024 + 1 - head.size() - tail.size(), ' ') + tail);
            return;
        }
    }
}

bool returnsWithin(std::chrono::milliseconds limit, const std::filesystem::path& fifo,
                   const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(limit) == std::future_status::ready) {
        // get rethrows what the call threw, so a failure inside it reaches the test.
        done.get();
        return true;
    }
    // Stuck in open(): a writer lets it through; stuck in read(): the
    // writer's close gives it the end of the file.
    for (int attempt = 0; attempt < 100 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++attempt) {
        // With O_NONBLOCK this open fails at once when nobody has the FIFO open for reading, so
        // the helper loop cannot get stuck itself.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    // Unlike get, wait does not rethrow: an exception from a late call is dropped and the answer
    // is just false.
    done.wait();
    return false;
}

}  // namespace kestova::testing
