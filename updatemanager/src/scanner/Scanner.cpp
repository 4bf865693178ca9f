/*
 * Builds one rule set for each SKU from a JSON definition file and asks those sets for installed
 * versions. Load walks the "scanner" array, and AddProduct turns each product's "file" and
 * "regkey" entries into finders appended to the SKU's VersionFinderSet. The two Scan methods query
 * the sets and always key their results as (sku, kSoft).
 */
#include "Scanner.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <ios>
#include <memory>

#include "FileVersionFinder.h"
#include "RegKeyVersionFinder.h"
#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

namespace
{

const char* const kCategory = "update_manager";

// Widens byte by byte; bytes above 0x7F map to U+0080..U+00FF rather than to negative values.
std::wstring Widen(const std::string& text)
{
    // Each byte becomes one wchar_t, with no UTF-8 decoding: the two bytes of "é" become two
    // characters.
    std::wstring wide;
    wide.reserve(text.size());
    for (const char character : text)
    {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(character)));
    }
    return wide;
}

}  // namespace

Scanner::Scanner(const boost::filesystem::path& definitionPath)
    : mDefinitions(), mIsInitialized(Load(definitionPath))
{
}

bool Scanner::Load(const boost::filesystem::path& definitionPath)
{
    CLog* log = CSingleton<CLog>::getInstance();
    // An empty path skips the existence check and goes straight to the reader, whose failure to
    // open it is reported as a parse error.
    if (!definitionPath.empty())
    {
        try
        {
            const boost::filesystem::file_status status = boost::filesystem::status(definitionPath);
            if (status.type() == boost::filesystem::file_not_found ||
                status.type() == boost::filesystem::status_error)
            {
                log->buildLog(kCategory, ELogLevel::kWarning,
                              "Could not find scanner definition file: ", definitionPath);
                return false;
            }
        }
        catch (const boost::filesystem::filesystem_error&)
        {
            return false;
        }
    }

    boost::property_tree::ptree tree;
    try
    {
        // Both exception types below lead to the same result: nothing is loaded and the scanner
        // reports it is not initialized.
        boost::property_tree::read_json(definitionPath.string(), tree);
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        log->buildLog(kCategory, ELogLevel::kError, " Caught exception while parsing json file ",
                      definitionPath, ": ", error.what());
        return false;
    }
    catch (const std::ios_base::failure& error)
    {
        // A file that opens but cannot be read (a folder, an I/O error) fails inside the stream
        // buffer rather than in the JSON reader; it is the same failure to the caller.
        log->buildLog(kCategory, ELogLevel::kError, " Caught exception while parsing json file ",
                      definitionPath, ": ", error.what());
        return false;
    }

    const boost::property_tree::ptree* products = nullptr;
    try
    {
        products = &tree.get_child("scanner");
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        log->buildLog(kCategory, ELogLevel::kError,
                      "'scanner' node not found in scanner definition file: ", error.what());
        // A parsed file without the node still counts as loaded, with no SKUs defined.
        return true;
    }

    for (const auto& product : *products)
    {
        std::string name;
        try
        {
            name = product.second.get<std::string>("name");
            const std::string sku = product.second.get<std::string>("sku");
            const boost::property_tree::ptree& rules = product.second.get_child("rules");
            // A product that lacks name, sku or rules is skipped whole; when name itself is
            // missing, the warning shows an empty name.
            AddProduct(sku, rules);
        }
        catch (const boost::property_tree::ptree_error& error)
        {
            // Rule sets already added for earlier products stay in place, because the loop goes on
            // with the next product.
            log->buildLog(kCategory, ELogLevel::kWarning, "Bad scanner definition for product '",
                          name, "': ", error.what());
        }
    }
    return true;
}

bool Scanner::HasDefinition(const std::string& sku) const
{
    return mDefinitions.find(sku) != mDefinitions.end();
}

void Scanner::AddProduct(const std::string& sku, const boost::property_tree::ptree& rules)
{
    CLog* log = CSingleton<CLog>::getInstance();
    for (const auto& rule : rules)
    {
        // Entries with no members, such as {}, are passed over without a warning.
        if (rule.second.empty())
        {
            continue;
        }
        // Only the first member of a rule entry counts.
        const auto& [kind, value] = rule.second.front();
        std::unique_ptr<VersionFinder> finder;
        if (kind == "file")
        {
            finder = std::make_unique<FileVersionFinder>(value.data());
        }
        else if (kind == "regkey")
        {
            // The list needs two or three strings; with two, the third stays empty. Any other
            // count leaves finder null, so the unknown-rule warning below is logged as well.
            if (value.size() == 2 || value.size() == 3)
            {
                std::wstring strings[3];
                std::size_t index = 0;
                for (const auto& child : value)
                {
                    strings[index++] = Widen(child.second.data());
                }
                finder = std::make_unique<RegKeyVersionFinder>(strings[0], strings[1], strings[2]);
            }
            else
            {
                log->buildLog(kCategory, ELogLevel::kWarning,
                              "Missing a string in RegkeyVersionFinder definition in json '", kind,
                              "'");
            }
        }
        if (!finder)
        {
            log->buildLog(kCategory, ELogLevel::kWarning, "Could not add Unknown Rule '", kind,
                          "'");
            continue;
        }
        // operator[] creates the set on the first rule, and a SKU repeated in the file adds its
        // rules to the same set.
        mDefinitions[sku].AddFinder(std::move(finder));
    }
    // This line also creates an empty set for a product whose rules all failed, so HasDefinition
    // and the full Scan still list that SKU.
    log->buildLog(kCategory, ELogLevel::kInfo, mDefinitions[sku].GetFinderCount(),
                  " scan rules to find ", sku);
}

std::pair<ProductKey, std::string> Scanner::Scan(const std::string& sku) const
{
    CLog* log = CSingleton<CLog>::getInstance();
    log->buildLog(kCategory, ELogLevel::kInfo, "Searching for ", sku);
    // The result starts as not installed, and an unknown SKU returns that value unchanged.
    std::pair<ProductKey, std::string> result{{sku, ProductType::kSoft},
                                              VersionFinder::kNotInstalled};
    const auto definition = mDefinitions.find(sku);
    if (definition != mDefinitions.end())
    {
        bool installed = false;
        std::string version;
        // The boolean result is not needed, because the set always leaves a version, "unknown" or
        // "not_installed" in its version argument when no rule finds one.
        definition->second.Get(version, installed);
        result.second = version;
    }
    log->buildLog(kCategory, ELogLevel::kInfo, "Searching for ", "Found ", sku, "/", result.second);
    return result;
}

std::map<ProductKey, std::string> Scanner::Scan() const
{
    const CTiming timing("Complete Scan", true);
    CSingleton<CLog>::getInstance()->buildLog(kCategory, ELogLevel::kInfo, "Complete Scan");
    std::map<ProductKey, std::string> versions;
    for (const auto& [sku, finders] : mDefinitions)
    {
        bool installed = false;
        std::string version;
        finders.Get(version, installed);
        // Every defined SKU gets an entry, including SKUs with empty sets, which report
        // "not_installed".
        versions[{sku, ProductType::kSoft}] = version;
    }
    return versions;
}

}  // namespace Norvane::UpdateManager
