/*
 * Keeps one key and one answer, and goes to the installer only when a key built from the files'
 * present state differs from the kept one. Key building and the freshness test are static and
 * touch no members, so the lock in the public method covers all the changing state.
 */
#include "localhost/LocalhostTrustCache.h"

#include <sys/stat.h>
#include <time.h>

#include "localhost/LocalhostTrustInstaller.h"

namespace kestova {

namespace fs = std::filesystem;

namespace {

// The files whose change may change certutil's answer: the certificates and
// their trust, the keys, the modules.
constexpr const char* kDatabaseFiles[] = {"cert9.db", "key4.db", "pkcs11.txt"};
constexpr long long kNanosecondsPerSecond = 1'000'000'000;

// Widened before multiplying: 5 s and 20 ns give 5000000020, too large for 32 bits.
long long nanoseconds(const timespec& time) {
    return static_cast<long long>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

}  // namespace

LocalhostTrustCache::LocalhostTrustCache(LocalhostToolPaths tools) : tools_(std::move(tools)) {}

LocalhostTrustCache::Key LocalhostTrustCache::keyFor(const LocalhostCertificateMaterial& material,
                                                      const fs::path& database) {
    Key key{material.fingerprint, database, {}};
    for (const char* name : kDatabaseFiles) {
        FileStamp stamp;
        struct stat info {};
        if (::stat((database / name).c_str(), &info) == 0) {
            stamp = FileStamp{true, info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                              nanoseconds(info.st_ctim)};
        }
        // A file that stat cannot reach still adds its default stamp, so a file that appears later
        // changes the key.
        key.files.push_back(stamp);
    }
    return key;
}

bool LocalhostTrustCache::justChanged(const Key& key) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (const auto& file : key.files) {
        // 0.4 s old counts as fresh, exactly 1 s does not; a time in the future gives a negative
        // age and counts as fresh too.
        if (file.exists && nanoseconds(now) - file.modifiedNs < kNanosecondsPerSecond) return true;
    }
    return false;
}

bool LocalhostTrustCache::isCertificateTrusted(const LocalhostCertificateMaterial& material) {
    std::lock_guard lock(mutex_);
    const LocalhostTrustInstaller installer(tools_);
    // Taken before certutil looks: a change while it runs shows next time.
    auto key = keyFor(material, installer.sharedDatabaseDirectory());
    if (key_ && *key_ == key) return trusted_;
    const bool trusted = installer.isCertificateTrusted(material.certificatePath);
    if (justChanged(key)) {
        // trusted_ means something only while key_ is set.
        key_.reset();
    } else {
        key_ = std::move(key);
        trusted_ = trusted;
    }
    return trusted;
}

}  // namespace kestova
