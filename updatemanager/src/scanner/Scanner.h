#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <string>
#include <utility>

#include "VersionFinderSet.h"
#include "updatemanager/src/UpdateStatus.h"

namespace Norvane::UpdateManager
{

// Tells which version of a product is installed, from the rules that a JSON definition file gives
// for each SKU:
//   {"scanner": [{"name": "...", "sku": "...", "rules": [{"file": "<path>"},
//                                                        {"regkey": ["key", "value"]}]}]}
// Versions are "major.minor.patch[.build]", VersionFinder::kUnknownVersion or
// VersionFinder::kNotInstalled.
class Scanner
{
public:
    // Loads the definition file at definitionPath; IsInitialized() tells whether that worked.
    explicit Scanner(const boost::filesystem::path& definitionPath);

    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Reads the definition file's products into the rule sets. True when the file was parsed
    // (also when it has no "scanner" node). Bad product entries and rules are skipped with a
    // warning.
    bool Load(const boost::filesystem::path& definitionPath);
    bool IsInitialized() const { return mIsInitialized; }
    // Whether the SKU has a rule set, even an empty one.
    bool HasDefinition(const std::string& sku) const;
    // Turns the rule entries of one product into rules appended to the SKU's set; the SKU has a
    // set afterwards even when no rule could be made.
    void AddProduct(const std::string& sku, const boost::property_tree::ptree& rules);

    // The key (sku, "soft") and the installed version of one SKU; kNotInstalled for an unknown
    // SKU.
    std::pair<ProductKey, std::string> Scan(const std::string& sku) const;
    // The installed version of every SKU that has a rule set, keyed by (sku, "soft").
    std::map<ProductKey, std::string> Scan() const;

private:
    std::map<std::string, VersionFinderSet> mDefinitions;
    bool mIsInitialized;
};

}  // namespace Norvane::UpdateManager
