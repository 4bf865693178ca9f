/*
 * Keeps the resume record of one download as a compact JSON object with the keys url, size,
 * checksum and validator, in a file named after the download. Save writes all four members and
 * Load reads them back. Remove deletes the file. Describes decides whether a loaded record fits
 * the download about to start, so the caller loads first and then asks Describes before it
 * continues.
 */
#include "ResumeRecord.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

namespace fs = boost::filesystem;

fs::path ResumeRecord::PathFor(const fs::path& file)
{
    // The suffix is appended to the whole name rather than replacing an extension, so
    // "/tmp/setup.pkg" gives "/tmp/setup.pkg.resume".
    return fs::path(file.string() + ".resume");
}

bool ResumeRecord::Load(const fs::path& file)
{
    try
    {
        fs::ifstream in(PathFor(file), std::ios::binary);
        if (!in)
        {
            return false;
        }
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(in, tree);
        // A missing key or a size that is not a number throws and ends in the false branch;
        // members read before the failing key keep their new values, so nothing read here counts
        // after a false return.
        mUrl = tree.get<std::string>("url");
        mSize = tree.get<std::int64_t>("size");
        mChecksum = tree.get<std::string>("checksum");
        mValidator = tree.get<std::string>("validator");
        return true;
    }
    catch (const std::exception&)
    {
        // A damaged record is no record: the download starts over.
        return false;
    }
}

bool ResumeRecord::Save(const fs::path& file) const
{
    try
    {
        boost::property_tree::ptree tree;
        tree.put("url", mUrl);
        tree.put("size", mSize);
        tree.put("checksum", mChecksum);
        tree.put("validator", mValidator);
        fs::ofstream out(PathFor(file), std::ios::binary | std::ios::trunc);
        boost::property_tree::write_json(out, tree, false);
        // Closing flushes the stream, so a write error that only shows at the flush still fails
        // the state test below.
        out.close();
        if (out)
        {
            return true;
        }
    }
    catch (const std::exception&)
    {
    }
    CSingleton<CLog>::getInstance()->buildLog("download", ELogLevel::kWarning, "Cannot write ",
                                              PathFor(file),
                                              ": an interrupted download will start over");
    return false;
}

void ResumeRecord::Remove(const fs::path& file)
{
    boost::system::error_code ignored;
    // The error_code overload keeps a missing file or a failed removal silent and never throws.
    fs::remove(PathFor(file), ignored);
}

bool ResumeRecord::Describes(const std::string& url, std::int64_t size,
                             const std::string& checksum) const
{
    // A record with an empty validator, an empty checksum or a size of zero or less never matches,
    // even when the caller passes the same values.
    return !mValidator.empty() && mUrl == url && mSize == size && size > 0 &&
           mChecksum == checksum && !checksum.empty();
}

}  // namespace Norvane::UpdateManager
