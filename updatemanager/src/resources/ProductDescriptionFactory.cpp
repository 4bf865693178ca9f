#include "ProductDescriptionFactory.h"

#include <Poco/URI.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <fstream>

#include "basictools/logger/CLog.h"
#include "basictools/resources.h"

namespace Norvane::UpdateManager
{

namespace
{

const char* const kCategory = "description";

// Writes the release notes into the "temp" folder below the resources folder and returns the
// file's URL; empty when no file could be written. File-system trouble is logged, not raised.
std::string WriteReleaseNotes(const std::string& sku, const std::string& releaseNotes)
{
    CLog* log = CSingleton<CLog>::getInstance();
    const std::string& resourcesFolder =
        CSingleton<Norvane::Resources>::getInstance()->GetResourcesFolder();
    if (resourcesFolder.empty())
    {
        log->buildLog(kCategory, ELogLevel::kError, "Resources Folder not yet defined");
    }
    // No separator is inserted: the folder text is expected to end in "/".
    const std::string tempFolder = resourcesFolder + "temp";
    try
    {
        std::string parent = tempFolder;
        while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\'))
        {
            parent.pop_back();
        }
        const std::size_t slash = parent.rfind('/');
        parent = slash == std::string::npos ? std::string() : parent.substr(0, slash);
        if (parent.empty() || !boost::filesystem::exists(parent))
        {
            return {};
        }
        if (!boost::filesystem::exists(tempFolder))
        {
            boost::filesystem::create_directory(tempFolder);
        }
        const std::string file = tempFolder + "/" + sku + ".html";
        std::ofstream stream(file, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!stream.is_open())
        {
            return {};
        }
        stream << releaseNotes;
        std::string url = "file://";
        Poco::URI::encode(file, "", url);
        return url;
    }
    catch (const boost::filesystem::filesystem_error& error)
    {
        log->buildLog(kCategory, ELogLevel::kError, "Create", error.what(), "\n[LOG] ## ",
                      "dest_dir", " = ", tempFolder);
    }
    return {};
}

}  // namespace

bool ProductDescriptionFactory::Create(const std::string& sku, const std::string& type,
                                       const std::string& localVersion,
                                       const boost::property_tree::ptree& properties,
                                       ProductDescription& description)
{
    CLog* log = CSingleton<CLog>::getInstance();
    mFailure.clear();
    try
    {
        const std::string serverSku = properties.get<std::string>("product_sku");
        if (serverSku != sku)
        {
            log->buildLog(kCategory, ELogLevel::kError, "Failed to find sku", "\n[LOG] ## ", "sku",
                          " = ", serverSku, "\n[LOG] ## ", "inSKU", " = ", sku);
            mFailure = "the answer describes another product";
            return false;
        }
        description.mSku = sku;
        description.mType = type;
        description.mLocalVersion = localVersion;
        description.mName = properties.get<std::string>("name");
        description.mUrl = properties.get<std::string>("permalink");
        description.mVersion = properties.get<std::string>("version");
        description.mProductPageUrl =
            properties.get_optional<std::string>("links.product_page.href").value_or("");
        if (description.mProductPageUrl.empty())
        {
            description.mProductPageUrl = properties.get<std::string>("resources_site_link");
        }
        const std::string releaseNotes =
            properties.get_optional<std::string>("release_notes_html").value_or("");
        if (!releaseNotes.empty())
        {
            description.mReleaseNotesUrl = WriteReleaseNotes(sku, releaseNotes);
        }
        description.mPlatformMinVersion =
            properties.get_optional<std::string>("platform_min_version").value_or("");
        description.mPlatformMaxVersion =
            properties.get_optional<std::string>("platform_max_version").value_or("");
        description.mPlatformDisplayVersion =
            properties.get_optional<std::string>("platform_display_version").value_or("");
        description.mSize = properties.get_optional<std::uint64_t>("size").value_or(0);
        description.mChecksum = properties.get_optional<std::string>("checksum").value_or("");
        return true;
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        log->buildLog(kCategory, ELogLevel::kError, "Create", error.what());
        mFailure = std::string("invalid product description: ") + error.what();
    }
    return false;
}

}  // namespace Norvane::UpdateManager
