#pragma once

#include <string>

#include "VersionFinder.h"

namespace Norvane::UpdateManager
{

// A rule that names a registry location. This platform has no registry, so it keeps its strings
// and never finds anything.
class RegKeyVersionFinder : public VersionFinder
{
public:
    // key is split at its last "/" or "\": the part before becomes the key path, the part after
    // the leaf; a key without either keeps the whole key in both.
    RegKeyVersionFinder(const std::wstring& key, const std::wstring& secondString,
                        const std::wstring& thirdString);
    ~RegKeyVersionFinder() override;

    // installed := false; version is left untouched. Always false.
    bool Get(std::string& version, bool& installed) const override;

    const std::wstring& GetKeyPath() const { return mKeyPath; }
    const std::wstring& GetKeyLeaf() const { return mKeyLeaf; }
    const std::wstring& GetSecondString() const { return mSecondString; }
    const std::wstring& GetThirdString() const { return mThirdString; }

private:
    std::wstring mKeyPath;
    std::wstring mKeyLeaf;
    std::wstring mSecondString;
    std::wstring mThirdString;
};

}  // namespace Norvane::UpdateManager
