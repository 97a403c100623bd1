/*
 * Gives access to an application directory: values from its Info.json and paths under its
 * Resources folder. The dictionary is read once when a Bundle is built and then only looked up; a
 * file that is missing or unreadable leaves it absent, so the lookups return nothing and
 * displayName falls back to a fixed name. Problems other than a missing file are logged and kept
 * as an error text.
 */
#include "platform/Bundle.h"

#include <unistd.h>

#include "core/Log.h"
#include "platform/RegularFileReader.h"

namespace kestova {

namespace {

Bundle::InfoDictionary readInfoDictionary(const std::filesystem::path& path) {
    auto text = RegularFileReader::read(path, RegularFileReader::Links::follow, Bundle::kMaximumInfoBytes);
    if (!text) {
        // A missing file is a normal case: no dictionary and no error. The other failures also
        // carry a description, so the two can be told apart.
        if (text.error().kind == RegularFileError::Kind::missing) return {};
        logLine("MacCompanionApp: ignoring unreadable information dictionary: " + text.error().description);
        return {std::nullopt, text.error().description};
    }
    // With exceptions off, malformed text gives a discarded value, which is no object either, so
    // one check covers both cases.
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        logLine("MacCompanionApp: ignoring unreadable information dictionary at " + path.string());
        return {std::nullopt, path.string() + " is not a JSON object"};
    }
    return {std::move(parsed), std::nullopt};
}

}  // namespace

// info_ is read through directory_, so directory_ must be initialized first.
Bundle::Bundle(std::filesystem::path directory)
    : directory_(std::move(directory)),
      info_(std::make_shared<const InfoDictionary>(readInfoDictionary(directory_ / "Info.json"))) {}

std::filesystem::path Bundle::defaultDirectory() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::current_path() / "share/kestova";
    // Goes up two levels from the executable: /opt/app/bin/tool gives /opt/app/share/kestova.
    return executable.parent_path().parent_path() / "share/kestova";
}

std::optional<nlohmann::json> Bundle::infoValue(const std::string& key) const {
    const auto& dictionary = info_->dictionary;
    if (!dictionary) return std::nullopt;
    auto found = dictionary->find(key);
    // A JSON null counts as absent, just like a missing key.
    if (found == dictionary->end() || found->is_null()) return std::nullopt;
    return *found;
}

std::optional<std::string> Bundle::nonEmptyString(const std::optional<nlohmann::json>& dictionary,
                                                  const std::string& key) {
    if (!dictionary) return std::nullopt;
    auto found = dictionary->find(key);
    if (found == dictionary->end() || !found->is_string()) return std::nullopt;
    auto text = found->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
    return nonEmptyString(info_->dictionary, key);
}

std::string Bundle::displayName() const {
    if (auto name = infoString("CFBundleDisplayName")) return *name;
    if (auto name = infoString("CFBundleName")) return *name;
    return "Kestova";
}

std::optional<std::filesystem::path> Bundle::resourcePath(const std::string& name, const std::string& extension) const {
    // An empty extension adds no dot, so the name is used as it is.
    auto path = directory_ / "Resources" / (extension.empty() ? name : name + "." + extension);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

}  // namespace kestova
