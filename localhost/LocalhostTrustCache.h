#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localhost/LocalhostCertificateMaterial.h"
#include "localhost/LocalhostToolPaths.h"

namespace kestova {

// Remembers whether the shared NSS database trusts the localhost
// certificate, so that repeated readiness checks run certutil only after
// something changed. An answer is kept against the certificate's fingerprint,
// the database's directory and the identity, size and change times of its
// files. An answer taken while a file had changed within the last second is
// not kept: a second change inside the file system's timestamp granularity
// would not show.
//
// Thread contract: any thread; one check at a time (a lock, held while
// certutil runs, which must not be on the main queue).
class LocalhostTrustCache {
public:
    explicit LocalhostTrustCache(LocalhostToolPaths tools = {});

    // LocalhostTrustInstaller::isCertificateTrusted, or the answer it gave
    // last time for the same certificate and database.
    bool isCertificateTrusted(const LocalhostCertificateMaterial& material);

private:
    struct FileStamp {
        bool exists = false;
        unsigned long long device = 0, inode = 0;
        long long size = 0;
        long long modifiedNs = 0, changedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct Key {
        std::string fingerprint;
        std::filesystem::path database;
        std::vector<FileStamp> files;
        bool operator==(const Key&) const = default;
    };
    static Key keyFor(const LocalhostCertificateMaterial& material, const std::filesystem::path& database);
    static bool justChanged(const Key& key);

    const LocalhostToolPaths tools_;
    std::mutex mutex_;
    std::optional<Key> key_;
    bool trusted_ = false;
};

}  // namespace kestova
