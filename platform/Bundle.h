#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestova {

// The application bundle: a directory holding Info.json (the information
// dictionary; JSON booleans, strings, integers and reals stand for the
// property-list types) and Resources/ beside it.
//
// Info.json is read and parsed once, at construction; copies share that
// parse, so a process reads its dictionary once and hands the Bundle on.
// Immutable afterwards: any thread may use a Bundle and its copies.
class Bundle {
public:
    // Info.json is read only as a regular file of at most
    // kMaximumInfoBytes (never blocking on a FIFO, never reading a device);
    // anything else leaves the dictionary absent with one log line.
    explicit Bundle(std::filesystem::path directory);

    static constexpr std::size_t kMaximumInfoBytes = 1024 * 1024;

    // The bundle installed beside the executable: <prefix>/share/kestova for
    // <prefix>/bin/kestova-companion (the build tree has the same layout).
    static std::filesystem::path defaultDirectory();

    const std::filesystem::path& directory() const { return directory_; }

    // The dictionary, or absent when Info.json is missing, unreadable or
    // not a JSON object.
    const std::optional<nlohmann::json>& infoDictionary() const { return info_->dictionary; }
    // Why Info.json is there but was not used (as logged when it was read:
    // "<path> is a FIFO, not a file"), or absent when it was used or is
    // missing.
    const std::optional<std::string>& infoDictionaryProblem() const { return info_->problem; }
    // One value of the dictionary, or absent.
    std::optional<nlohmann::json> infoValue(const std::string& key) const;
    // A value that is a non-empty string, or absent (missing, another type, "").
    std::optional<std::string> infoString(const std::string& key) const;
    // The same rule for a dictionary at hand (absent: absent).
    static std::optional<std::string> nonEmptyString(const std::optional<nlohmann::json>& dictionary,
                                                     const std::string& key);
    // The name shown to the user: "CFBundleDisplayName", else "CFBundleName"
    // (non-empty strings), else "Kestova".
    std::string displayName() const;

    // Resources/<name>.<extension> when it exists.
    std::optional<std::filesystem::path> resourcePath(const std::string& name, const std::string& extension) const;

    struct InfoDictionary {
        std::optional<nlohmann::json> dictionary;
        std::optional<std::string> problem;
    };

private:
    std::filesystem::path directory_;
    std::shared_ptr<const InfoDictionary> info_;
};

}  // namespace kestova
