#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Base64.h"
#include "core/Expected.h"
#include "localhost/LocalhostTlsBootstrapError.h"

namespace kestova {

// Our own reading of the PEM files: the certificate's DER bytes, and the RSA
// private key as PKCS#1 DER whether the file holds PKCS#1 or PKCS#8.
namespace LocalhostKeyDecoding {

// Whether the bytes form UTF-8 sequences (lead and continuation bytes).
bool isValidUtf8(std::string_view text);

// The bytes of the first label's block that decodes, or absent. CR LF line
// ends are accepted.
std::optional<Bytes> pemBlockData(std::string_view pemText, const std::vector<std::string>& labels);

// "RSA PRIVATE KEY" is used as it is; "PRIVATE KEY" is unwrapped.
Expected<Bytes, LocalhostTlsBootstrapError> privateKeyData(std::string_view pemFileText);

// The PKCS#1 key inside a PKCS#8 PrivateKeyInfo of rsaEncryption.
Expected<Bytes, LocalhostTlsBootstrapError> rsaPrivateKeyFromPkcs8(const Bytes& der);

// One DER length at position, which moves past it.
Expected<std::size_t, LocalhostTlsBootstrapError> readDerLength(const Bytes& data, std::size_t& position);

// One DER element with the given tag at position; returns its value and moves
// position past it.
Expected<Bytes, LocalhostTlsBootstrapError> readDerElement(std::uint8_t tag, const Bytes& data, std::size_t& position);

}  // namespace LocalhostKeyDecoding

}  // namespace kestova
