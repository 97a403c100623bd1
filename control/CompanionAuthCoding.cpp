/*
 * Converts between JSON text and the structures used for pairing and for signed tokens, and checks
 * a token's type and expiry. The decoders parse the text into an object and then fetch the members
 * one by one through typed helpers, stopping at the first that is missing or of the wrong type.
 * Errors come back as values with a message naming the member, so malformed input does not throw.
 * Members that are not asked for are ignored.
 */
#include "control/CompanionAuthCoding.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

namespace kestova {
namespace {

using json = nlohmann::json;


// Null counts as missing. The pointer returned leads into the given object, so it is valid only
// while that object lives unchanged.
Expected<const json*, CompanionDecodingError> member(const json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return Unexpected{CompanionDecodingError{std::string("Missing value for \"") + name + "\"."}};
    }
    return &*found;
}

CompanionDecodingError typeMismatch(const char* name, const char* expected) {
    return {std::string("Expected ") + expected + " for \"" + name + "\"."};
}

Expected<std::string, CompanionDecodingError> stringMember(const json& object, const char* name) {
    auto value = member(object, name);
    if (!value) return Unexpected{value.error()};
    if (!(*value)->is_string()) return Unexpected{typeMismatch(name, "a string")};
    return (*value)->get<std::string>();
}

Expected<std::int64_t, CompanionDecodingError> integerMember(const json& object, const char* name) {
    auto value = member(object, name);
    if (!value) return Unexpected{value.error()};
    const json& number = **value;
    // The parser stores non-negative integers as unsigned, so they need a check of their own
    // against the signed limit: 9223372036854775807 passes, and one more is refused instead of
    // turning negative.
    if (number.is_number_unsigned()) {
        if (number.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Unexpected{typeMismatch(name, "a 64-bit integer")};
        }
        return static_cast<std::int64_t>(number.get<std::uint64_t>());
    }
    // Numbers written with a fraction or exponent, such as 1.0, are stored as floating point and
    // refused, even when their value is whole.
    if (!number.is_number_integer()) return Unexpected{typeMismatch(name, "an integer")};
    return number.get<std::int64_t>();
}

// Tells apart a value that is not a string and a string that does not parse as a UUID; the message
// names the type expected in each case.
Expected<Uuid, CompanionDecodingError> uuidMember(const json& object, const char* name) {
    auto text = stringMember(object, name);
    if (!text) return Unexpected{text.error()};
    auto uuid = Uuid::parse(*text);
    if (!uuid) return Unexpected{typeMismatch(name, "a UUID string")};
    return *uuid;
}

Expected<json, CompanionDecodingError> parseObject(std::string_view text) {
    // With exceptions off, bad text yields a discarded value, which must be tested for first.
    // Valid JSON of another kind, such as [], is then refused separately.
    json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Unexpected{CompanionDecodingError{"The data is not valid JSON."}};
    if (!value.is_object()) return Unexpected{CompanionDecodingError{"Expected a JSON object."}};
    return value;
}

}  // namespace

std::string encodeCompanionSignedTokenPayload(const CompanionSignedTokenPayload& payload) {
    // The ordered variant writes members in the order they are added here, where the plain one
    // would sort them by name. Moving a line therefore changes the bytes produced for the same
    // payload. dump() is strict and throws if a string is not valid UTF-8.
    nlohmann::ordered_json object;
    object["version"] = payload.version;
    object["tokenType"] = payload.tokenType;
    object["userId"] = payload.userId;
    object["scope"] = payload.scope;
    object["issuedAtEpochSeconds"] = payload.issuedAtEpochSeconds;
    object["expiresAtEpochSeconds"] = payload.expiresAtEpochSeconds;
    object["nonce"] = payload.nonce;
    return object.dump();
}

Expected<CompanionSignedTokenPayload, CompanionDecodingError> decodeCompanionSignedTokenPayload(std::string_view text) {
    auto object = parseObject(text);
    if (!object) return Unexpected{object.error()};

    CompanionSignedTokenPayload payload;
    auto version = integerMember(*object, "version");
    if (!version) return Unexpected{version.error()};
    payload.version = *version;
    // Each pair joins a member's name with the address of the field it fills. The order decides
    // which error is reported when several members are wrong. The integers need a loop of their
    // own, because all pairs in one list must have the same type.
    for (auto [name, field] : {std::pair{"tokenType", &payload.tokenType}, std::pair{"userId", &payload.userId},
                               std::pair{"scope", &payload.scope}, std::pair{"nonce", &payload.nonce}}) {
        auto value = stringMember(*object, name);
        if (!value) return Unexpected{value.error()};
        *field = std::move(*value);
    }
    for (auto [name, field] : {std::pair{"issuedAtEpochSeconds", &payload.issuedAtEpochSeconds},
                               std::pair{"expiresAtEpochSeconds", &payload.expiresAtEpochSeconds}}) {
        auto value = integerMember(*object, name);
        if (!value) return Unexpected{value.error()};
        *field = *value;
    }
    return payload;
}

// Rounds down, also before 1970: half a second before the epoch gives -1, where a plain
// duration_cast would give 0.
std::int64_t companionFloorEpochSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Reports a payload that does not decode with its decoding error, but a wrong type and an expired
// token with the same invalidLocalSession, so the caller cannot tell those two apart. A token
// expiring at 1000 is still accepted at 999.9, which rounds down to 999, and refused at 1000.0.
Expected<CompanionValidatedToken, CompanionAuthFailure> validateCompanionTokenPayload(
    const Bytes& payloadBytes, const std::string& expectedTokenType, std::chrono::system_clock::time_point now) {
    auto payload = decodeCompanionSignedTokenPayload(
        std::string_view(reinterpret_cast<const char*>(payloadBytes.data()), payloadBytes.size()));
    if (!payload) return Unexpected{CompanionAuthFailure(payload.error())};
    const auto invalid = CompanionAuthFailure(CompanionLocalAuthError{CompanionLocalAuthError::Kind::invalidLocalSession});
    if (payload->tokenType != expectedTokenType) return Unexpected{invalid};
    // Whole seconds: a token is refused from the second its expiry names.
    if (payload->expiresAtEpochSeconds <= companionFloorEpochSeconds(now)) return Unexpected{invalid};

    // Held within the clock's range so that any value converts without overflow.
    using Duration = std::chrono::system_clock::duration;
    // On a clock that counts nanoseconds in 64 bits, the limit is 9223372036 - 1 = 9223372035
    // seconds. A later expiry is cut to that for the time point, while the payload keeps its own
    // number.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
    const auto expiresAt = std::chrono::system_clock::time_point(
        std::chrono::seconds(std::clamp<std::int64_t>(payload->expiresAtEpochSeconds, -limit, limit)));
    return CompanionValidatedToken{std::move(*payload), expiresAt};
}

Expected<CompanionPairCompleteRequest, CompanionDecodingError> decodeCompanionPairCompleteRequest(
    std::string_view text) {
    auto object = parseObject(text);
    if (!object) return Unexpected{object.error()};
    // Both members must be present and be strings; an empty string is accepted at this stage.
    auto pairCode = stringMember(*object, "pairCode");
    if (!pairCode) return Unexpected{pairCode.error()};
    auto challengeNonce = stringMember(*object, "challengeNonce");
    if (!challengeNonce) return Unexpected{challengeNonce.error()};
    return CompanionPairCompleteRequest{std::move(*pairCode), std::move(*challengeNonce)};
}

std::string encodeCompanionBackendValidateRequest(const std::string& pairCode) {
    // Replaces bytes that are not UTF-8 rather than failing: the backend
    // refuses such a code like any other unknown one.
    return json{{"pairCode", pairCode}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Expected<CompanionBackendValidateResponse, CompanionDecodingError> decodeCompanionBackendValidateResponse(
    std::string_view text) {
    auto object = parseObject(text);
    if (!object) return Unexpected{object.error()};

    CompanionBackendValidateResponse response;
    // The first four members are required and are checked in this order, so the first one at fault
    // decides the error.
    auto pairingId = uuidMember(*object, "pairingId");
    if (!pairingId) return Unexpected{pairingId.error()};
    response.pairingId = *pairingId;
    auto userId = uuidMember(*object, "userId");
    if (!userId) return Unexpected{userId.error()};
    response.userId = *userId;
    auto scope = stringMember(*object, "sessionScope");
    if (!scope) return Unexpected{scope.error()};
    response.sessionScope = std::move(*scope);
    auto duration = integerMember(*object, "maxSessionDurationSeconds");
    if (!duration) return Unexpected{duration.error()};
    response.maxSessionDurationSeconds = *duration;

    // Looked up directly, because stringMember would report its absence as an error. Missing or
    // null leaves the field at its default, but a value of another type, such as 5, still fails
    // the whole response.
    if (auto found = object->find("companionChallengeNonce"); found != object->end() && !found->is_null()) {
        if (!found->is_string()) return Unexpected{typeMismatch("companionChallengeNonce", "a string")};
        response.companionChallengeNonce = found->get<std::string>();
    }
    return response;
}

}  // namespace kestova
