#pragma once

#include <string>

namespace Norvane::UpdateManager
{

// One rule that tells whether a product is installed and, when it can, which version.
class VersionFinder
{
public:
    // The product is present but its version could not be read.
    static inline const std::string kUnknownVersion = "unknown";
    // No rule found the product.
    static inline const std::string kNotInstalled = "not_installed";

    VersionFinder() = default;
    virtual ~VersionFinder();

    VersionFinder(const VersionFinder&) = delete;
    VersionFinder& operator=(const VersionFinder&) = delete;

    // Returns true when a version was found and stored in version. installed tells whether the
    // product is present; it may be true while the result is false.
    virtual bool Get(std::string& version, bool& installed) const = 0;
};

}  // namespace Norvane::UpdateManager
