/*
 * Parses one PEM certificate with libcrypto and reduces it to a fingerprint, a validity period and
 * a yes or no on its shape. fromPem() drives it all: the helpers each test one property of the
 * parsed certificate, and the shape holds only when they all agree. Text that cannot be parsed,
 * hashed or dated is an error, whereas a readable certificate of another kind is a normal result
 * with hasLocalhostShape false. The libcrypto objects are owned by unique_ptr and freed before the
 * call returns; the facts hold copies only.
 */
#include "localhost/LocalhostCertificateFacts.h"

#include <array>
#include <ctime>
#include <memory>
#include <optional>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestova {

using Error = LocalhostTlsBootstrapError;
using Kind = Error::Kind;

namespace {

// Must equal the subject the certificate manager writes, or its own certificates would fail the
// shape test.
constexpr std::string_view kCommonName = "Kestova Localhost";

// These deleters let unique_ptr free libcrypto objects on every return path. Each type needs its
// own free function; the one for GENERAL_NAMES also frees the entries in the list.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct UsageFree {
    void operator()(EXTENDED_KEY_USAGE* usage) const { EXTENDED_KEY_USAGE_free(usage); }
};
struct ConstraintsFree {
    void operator()(BASIC_CONSTRAINTS* constraints) const { BASIC_CONSTRAINTS_free(constraints); }
};

// The name has exactly one entry, a common name equal to ours.
bool isOurName(const X509_NAME* name) {
    // A second entry, such as an organisation, is enough to refuse the name even if the common
    // name fits.
    if (!name || X509_NAME_entry_count(name) != 1) return false;
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) return false;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    // Compared by length and bytes, since an ASN.1 string may contain a zero byte and need not end
    // in one.
    return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                            static_cast<std::size_t>(ASN1_STRING_length(value))) == kCommonName;
}

// All three names must be present, in any order; further names do no harm.
bool namesLocalhost(X509* certificate) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    // Null when the extension is absent, cannot be decoded or occurs more than once.
    if (!names) return false;
    // The extension stores addresses as raw network-order bytes, 4 for IPv4 and 16 for IPv6, not
    // as text.
    static constexpr std::array<unsigned char, 4> ipv4Loopback = {127, 0, 0, 1};
    static constexpr std::array<unsigned char, 16> ipv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool localhost = false, ipv4 = false, ipv6 = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_DNS) {
            const ASN1_STRING* dns = name->d.dNSName;
            localhost = localhost || std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                                      static_cast<std::size_t>(ASN1_STRING_length(dns))) == "localhost";
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* address = name->d.iPAddress;
            const std::basic_string_view<unsigned char> bytes(ASN1_STRING_get0_data(address),
                                                              static_cast<std::size_t>(ASN1_STRING_length(address)));
            // The lengths are compared too, so an entry of another size never matches.
            ipv4 = ipv4 || bytes == std::basic_string_view<unsigned char>(ipv4Loopback.data(), ipv4Loopback.size());
            ipv6 = ipv6 || bytes == std::basic_string_view<unsigned char>(ipv6Loopback.data(), ipv6Loopback.size());
        }
    }
    return localhost && ipv4 && ipv6;
}

// The server purpose must be listed explicitly: a certificate without the extension fails,
// although TLS itself would see no restriction there.
bool servesTls(X509* certificate) {
    std::unique_ptr<EXTENDED_KEY_USAGE, UsageFree> usage(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
    if (!usage) return false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), i)) == NID_server_auth) return true;
    }
    return false;
}

bool isAuthority(X509* certificate) {
    std::unique_ptr<BASIC_CONSTRAINTS, ConstraintsFree> constraints(
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(certificate, NID_basic_constraints, nullptr, nullptr)));
    // Without basic constraints a certificate is not taken for an authority.
    return constraints && constraints->ca;
}

std::optional<std::chrono::system_clock::time_point> timePoint(const ASN1_TIME* time) {
    std::tm parts{};
    // The null test matters: given a null time, ASN1_TIME_to_tm would fill in the current time and
    // report success.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    // Certificate times are UTC. timegm reads them so, where mktime would shift them by the local
    // time zone.
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

Expected<LocalhostCertificateFacts, Error> LocalhostCertificateFacts::fromPem(std::string_view pemText) {
    const auto invalid = [] {
        return Unexpected{Error::withDetails(Kind::identityMaterialInvalid,
                                             "Kestova could not read its Kestova local certificate.")};
    };
    // The BIO reads pemText in place without copying it, so the text must outlive the parsing
    // below.
    std::unique_ptr<BIO, BioFree> input(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
    if (!input) return invalid();
    std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
    if (!certificate) return invalid();

    LocalhostCertificateFacts facts;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest.data(), &length) != 1) return invalid();
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa7 becomes "a7", and the 32 bytes of SHA-256 give 64 digits. The
        // manager compares this text directly with the recorded one, so case and separators count.
        facts.fingerprint += hex[digest[i] >> 4];
        facts.fingerprint += hex[digest[i] & 0x0f];
    }
    const auto notBefore = timePoint(X509_get0_notBefore(certificate.get()));
    const auto notAfter = timePoint(X509_get0_notAfter(certificate.get()));
    if (!notBefore || !notAfter) return invalid();
    facts.notBefore = *notBefore;
    facts.notAfter = *notAfter;
    // Subject and issuer must both be our name, which is what makes the certificate self-issued.
    facts.hasLocalhostShape = isOurName(X509_get_subject_name(certificate.get())) &&
                              isOurName(X509_get_issuer_name(certificate.get())) && namesLocalhost(certificate.get()) &&
                              servesTls(certificate.get()) && isAuthority(certificate.get());
    return facts;
}

}  // namespace kestova
