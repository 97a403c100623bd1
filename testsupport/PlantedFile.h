#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestova::testing {

// Things found where a small file was expected: what a broken package, a
// careless copy or a hostile user can leave there.
enum class PlantedFile {
    directory,
    fifo,           // nobody ever writes to it
    linkToDevZero,  // endless
    oversize,       // a valid JSON object one byte over 1 MiB
};

std::vector<PlantedFile> allPlantedFiles();
std::string describe(PlantedFile kind);
// How the file reader says why it refused it ("is a FIFO, not a file"),
// after the path.
std::string refusalReason(PlantedFile kind);

// Replaces whatever is at `path` (creating parent directories) with `kind`.
void plant(PlantedFile kind, const std::filesystem::path& path);

// Runs `call` on a helper thread and reports whether it returned within
// `limit`. Should it hang opening or reading the FIFO at `fifo`, the FIFO's
// other end is opened and closed to release it, so the test ends either way.
bool returnsWithin(std::chrono::milliseconds limit, const std::filesystem::path& fifo, const std::function<void()>& call);

}  // namespace kestova::testing
