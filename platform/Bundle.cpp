#include "platform/Bundle.h"

#include <fstream>
#include <unistd.h>

#include "core/Log.h"

namespace kestova {

Bundle::Bundle(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::ifstream in(directory_ / "Info.json", std::ios::binary);
    if (!in) return;
    auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        infoDictionary_ = std::move(parsed);
    } else {
        logLine("MacCompanionApp: ignoring unreadable information dictionary at " + (directory_ / "Info.json").string());
    }
}

std::filesystem::path Bundle::defaultDirectory() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::current_path() / "share/kestova";
    return executable.parent_path().parent_path() / "share/kestova";
}

std::optional<nlohmann::json> Bundle::infoValue(const std::string& key) const {
    if (!infoDictionary_) return std::nullopt;
    auto found = infoDictionary_->find(key);
    if (found == infoDictionary_->end() || found->is_null()) return std::nullopt;
    return *found;
}

std::optional<std::filesystem::path> Bundle::resourcePath(const std::string& name, const std::string& extension) const {
    auto path = directory_ / "Resources" / (extension.empty() ? name : name + "." + extension);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

}  // namespace kestova
