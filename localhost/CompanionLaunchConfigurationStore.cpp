/*
 * Turns a bundle's information dictionary or its bundled JSON file into one set of launch
 * settings. The two sources are not merged: once one launch key in the dictionary has a usable
 * value, the file is not opened and the other settings take their defaults. The dictionary is read
 * leniently, so an unusable value counts as absent, while the file is read strictly, so a known
 * key of the wrong type fails the whole load. The static TLS query follows the same precedence but
 * answers false where load() would return an error.
 */
#include "localhost/CompanionLaunchConfigurationStore.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Log.h"
#include "core/Text.h"
#include "platform/RegularFileReader.h"

namespace kestova {

namespace {

constexpr const char* kConfigurationResourceName = "CompanionLaunchConfiguration";
constexpr const char* kConfigurationResourceExtension = "json";

// The clamp runs in 64 bits before the narrowing, so the cast to int cannot change the value: 250
// gives 100 and -5 gives 0.
int clampPercent(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, 100));
}

// Optional sign, then digits only; overflow of a 64-bit integer fails.
std::optional<std::int64_t> parseSignedInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as empty text; the loop below would otherwise accept both as 0.
    if (text.empty()) return std::nullopt;
    // Accumulate negatively so that the minimum value parses too.
    std::int64_t value = 0;
    constexpr auto minimum = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. The division rounds
        // towards zero, which makes the bound exact: with -922337203685477580 so far, a next digit
        // 8 gives the minimum and passes, while 9 is refused.
        if (value < (minimum + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 fails without a minus
        // sign and parses with one.
        if (value == minimum) return std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace

std::string CompanionLaunchConfigurationError::description() const {
    switch (kind) {
        case Kind::unreadable:
            return "Kestova could not read its launch configuration file CompanionLaunchConfiguration.json: " + detail;
        case Kind::malformed:
            return "Kestova could not decode its launch configuration file CompanionLaunchConfiguration.json: " + detail;
    }
    // Reached only if kind holds a value outside the enumerators; the function still needs
    // something to return then.
    return detail;
}

std::optional<bool> CompanionLaunchConfigurationStore::booleanValue(const std::optional<nlohmann::json>& value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    // JSON numbers stop here: the string "1" means true, but the number 1 counts as absent.
    if (!value->is_string()) return std::nullopt;
    const auto word = asciiLowercase(trimWhitespaceAndNewlines(value->get_ref<const std::string&>()));
    if (word == "yes" || word == "true" || word == "1") return true;
    if (word == "no" || word == "false" || word == "0") return false;
    return std::nullopt;
}

std::optional<int> CompanionLaunchConfigurationStore::percentValue(const std::optional<nlohmann::json>& value) {
    if (!value) return std::nullopt;
    // Must come before the integer test, which is true for unsigned values too. Limiting to 100
    // ahead of the cast keeps a value above the signed 64-bit range from turning negative and
    // being clamped to 0.
    if (value->is_number_unsigned()) return clampPercent(static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 100)));
    if (value->is_number_integer()) return clampPercent(value->get<std::int64_t>());
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // A value that has no integer (not a number) counts as absent.
        if (std::isnan(number)) return std::nullopt;
        // Casting a double outside the integer's range is undefined, so huge values and infinities
        // are first pulled to just beyond the percent range: 99.9 gives 99, and 1e300 gives 101
        // and then 100.
        return clampPercent(static_cast<std::int64_t>(std::clamp(std::trunc(number), -1.0, 101.0)));
    }
    if (value->is_string()) {
        const auto text = trimWhitespaceAndNewlines(value->get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        auto parsed = parseSignedInteger(text);
        // Text too long for 64 bits is absent rather than clamped: "250" gives 100, but a string
        // of thirty nines gives nothing.
        if (!parsed) return std::nullopt;
        return clampPercent(*parsed);
    }
    return std::nullopt;
}

std::optional<bool> CompanionLaunchConfigurationStore::infoPlistBool(const std::string& key) const {
    return booleanValue(bundle_.infoValue(key));
}

std::optional<int> CompanionLaunchConfigurationStore::infoPlistPercent(const std::string& key) const {
    return percentValue(bundle_.infoValue(key));
}

std::optional<std::filesystem::path> CompanionLaunchConfigurationStore::configurationFilePath() const {
    return bundle_.resourcePath(kConfigurationResourceName, kConfigurationResourceExtension);
}

Expected<CompanionLaunchConfiguration, CompanionLaunchConfigurationError> CompanionLaunchConfigurationStore::load()
    const {
    const auto allowInsecure = infoPlistBool(allowInsecureInfoKey);
    const auto enableDump = infoPlistBool(enableAudioDumpInfoKey);
    const auto percent = infoPlistPercent(sessionInputVolumeMinimumPercentInfoKey);
    // Tests for presence, not for true: an explicit false in the dictionary is enough to keep the
    // file out. The result below does not name echoCancellation, so that setting keeps its default
    // of true.
    if (allowInsecure || enableDump || percent) {
        return CompanionLaunchConfiguration{
            allowInsecure.value_or(false), enableDump.value_or(false),
            percent.value_or(CompanionLaunchConfiguration::kDefaultSessionInputVolumeMinimumPercent)};
    }
    const auto file = configurationFilePath();
    // Having no file is a normal start with defaults; only a file that exists but cannot be used
    // is an error.
    if (!file) return CompanionLaunchConfiguration{};
    return loadFile(*file);
}

Expected<CompanionLaunchConfiguration, CompanionLaunchConfigurationError>
CompanionLaunchConfigurationStore::loadFile(const std::filesystem::path& path) const {
    using Error = CompanionLaunchConfigurationError;
    // A regular file only: the GUI thread asks too, and a FIFO or a device
    // here must not stop it.
    auto read = RegularFileReader::read(path);
    if (!read) {
        if (read.error().kind == RegularFileError::Kind::unreadable) {
            return Unexpected{Error{Error::Kind::unreadable, "the file could not be opened"}};
        }
        return Unexpected{Error{Error::Kind::unreadable, read.error().description}};
    }
    const auto& text = *read;
    // With exceptions off, a syntax error comes back as a discarded value, which the next line
    // must test before the result is used.
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return Unexpected{Error{Error::Kind::malformed, "the data is not valid JSON"}};
    if (!json.is_object()) return Unexpected{Error{Error::Kind::malformed, "expected a JSON object"}};

    CompanionLaunchConfiguration configuration;
    // Each key is paired with the field it fills. A missing key leaves the default in place, and
    // keys not looked up here are ignored.
    for (auto [key, target] : {std::pair{"allowInsecureLocalWs", &configuration.allowInsecureLocalWs},
                               std::pair{"enableAudioDump", &configuration.enableAudioDump},
                               std::pair{"echoCancellation", &configuration.echoCancellation}}) {
        auto found = json.find(key);
        if (found == json.end()) continue;
        if (!found->is_boolean()) {
            return Unexpected{Error{Error::Kind::malformed, std::string("expected a Boolean for key \"") + key + "\""}};
        }
        *target = found->get<bool>();
    }
    if (auto found = json.find("sessionInputVolumeMinimumPercent"); found != json.end()) {
        // Real numbers are refused even when whole, so 75.0 is malformed, while 150 is accepted
        // and clamped to 100. Dereferencing the result is sound because percentValue() gives a
        // value for every integer.
        if (found->is_number_integer()) {
            configuration.sessionInputVolumeMinimumPercent = *percentValue(*found);
        } else {
            return Unexpected{Error{Error::Kind::malformed,
                                    "expected an integer for key \"sessionInputVolumeMinimumPercent\""}};
        }
    }
    return configuration;
}

bool CompanionLaunchConfigurationStore::isInsecureLocalWsEnabled(const Bundle& bundle) {
    CompanionLaunchConfigurationStore store(bundle);
    if (auto allow = store.infoPlistBool(store.allowInsecureInfoKey)) return *allow;
    // Mirrors the precedence in load(): another launch key in the dictionary already rules the
    // file out, so the setting has its default of false whatever the file says.
    if (store.infoPlistBool(store.enableAudioDumpInfoKey) ||
        store.infoPlistPercent(store.sessionInputVolumeMinimumPercentInfoKey)) {
        return false;
    }
    const auto file = store.configurationFilePath();
    if (!file) return false;
    auto configuration = store.loadFile(*file);
    if (!configuration) {
        logLine("MacCompanionApp: failed to load bundled CompanionLaunchConfiguration.json, defaulting "
                "allowInsecureLocalWs=false. error=" +
                configuration.error().description());
        return false;
    }
    return configuration->allowInsecureLocalWs;
}

}  // namespace kestova
