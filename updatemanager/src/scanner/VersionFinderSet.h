#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "VersionFinder.h"

namespace Norvane::UpdateManager
{

// The rules of one product, asked in the order they were added; owns them.
class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet();
    ~VersionFinderSet() override;

    // Appends a rule; a null rule is ignored.
    void AddFinder(std::unique_ptr<VersionFinder> finder);
    std::size_t GetFinderCount() const { return mFinders.size(); }

    // Returns true with the version of the first rule that finds one. Otherwise version is
    // "unknown" when some rule found the product present (or whatever text a failing rule left in
    // it), "not_installed" when none did.
    bool Get(std::string& version, bool& installed) const override;

private:
    std::vector<std::unique_ptr<VersionFinder>> mFinders;
};

}  // namespace Norvane::UpdateManager
