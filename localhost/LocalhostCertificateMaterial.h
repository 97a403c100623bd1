#pragma once

#include <filesystem>
#include <string>

namespace kestova {

// Where the localhost certificate, its key and its recorded fingerprint are.
struct LocalhostCertificateMaterial {
    std::filesystem::path certificatePath;
    std::filesystem::path privateKeyPath;
    // The fingerprint file's content without surrounding white space.
    std::string fingerprint;
    std::filesystem::path directoryURL;
};

}  // namespace kestova
