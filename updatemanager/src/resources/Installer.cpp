/*
 * Builds and copies installer records and derives their update status. ComputeStatus first
 * compares the two versions, then looks at the downloaded file and its confirm file, a JSON record
 * of size and checksum that ConfirmDownload writes. A confirm file whose recorded size matches the
 * file's current size marks the installer as available. Otherwise the confirm file is removed, and
 * the bytes already on disk become the offset from which a paused download resumes.
 */
#include "Installer.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "Check.h"
#include "FileRemoval.h"
#include "ProductDescription.h"
#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

namespace fs = boost::filesystem;

const std::string Installer::kConfirmExtension = ".confirm";

namespace
{

template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("update_manager", level, args...);
}

// The "size" member as a 64-bit number, whether written as a JSON string or number; 0 when it
// is missing or not a number.
std::int64_t RecordedSize(const boost::property_tree::ptree& document)
{
    // Property-tree values are stored as text, so a JSON number arrives here as text just as a
    // string does; an object member gives empty text, which then fails the cast.
    const auto text = document.get_optional<std::string>("size");
    if (!text)
    {
        return 0;
    }
    try
    {
        // The cast rejects text with anything besides the integer, such as "1.5" or "12 ", so
        // these also give 0.
        return boost::lexical_cast<std::int64_t>(*text);
    }
    catch (const boost::bad_lexical_cast&)
    {
        return 0;
    }
}

}  // namespace

Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status,
                     const std::string& installedVersion, const std::string& latestVersion)
{
    Init(url, file, status, installedVersion, latestVersion);
}

Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status)
    : Installer(url, file, status, std::string(), std::string())
{
}

// Copies every field; the atomic status and progress are copied through load(), because
// std::atomic itself cannot be copied.
Installer::Installer(const Installer& other)
    : mIsInitialized(other.mIsInitialized),
      mDownloadURL(other.mDownloadURL),
      mFile(other.mFile),
      mBasisFile(other.mBasisFile),
      mWake(other.mWake),
      mStartingPosition(other.mStartingPosition),
      mStatus(other.mStatus.load()),
      mSilent(other.mSilent),
      mProgress(other.mProgress.load())
{
}

Installer& Installer::operator=(const Installer& other)
{
    mIsInitialized = other.mIsInitialized;
    mDownloadURL = other.mDownloadURL;
    mFile = other.mFile;
    mBasisFile = other.mBasisFile;
    mWake = other.mWake;
    mStartingPosition = other.mStartingPosition;
    mStatus = other.mStatus.load();
    mSilent = other.mSilent;
    mProgress = other.mProgress.load();
    return *this;
}

void Installer::Init(const std::string& url, const fs::path& file, UpdateStatus status,
                     const std::string& installedVersion, const std::string& latestVersion)
{
    mDownloadURL = url;
    mFile = file;
    SetStatus(status);
    mStartingPosition = 0;
    ComputeStatus(installedVersion, latestVersion);
    mIsInitialized = true;
}

fs::path Installer::GetConfirmFile() const
{
    return fs::path(mFile.string() + kConfirmExtension);
}

void Installer::SetURLAndFile(const std::string& url, const fs::path& file)
{
    mDownloadURL = url;
    mFile = file;
}

void Installer::ComputeStatus(const std::string& installedVersion, const std::string& latestVersion)
{
    // Every path except the paused download leaves the starting position at 0.
    mStartingPosition = 0;
    // A download in progress keeps the status it was given; neither the versions nor the files are
    // looked at.
    if (GetStatus() == kDownloadInProgress)
    {
        return;
    }
    const std::uint64_t installed = ProductDescription::StringVersionToInt(installedVersion);
    const std::uint64_t latest = ProductDescription::StringVersionToInt(latestVersion);
    // A latest version that converts to 0 gives unknown before the installed version is even
    // compared.
    if (latest == 0)
    {
        SetStatus(kUnknown);
        return;
    }
    // The test is >=, so equal versions also count as up to date.
    if (installed >= latest)
    {
        SetStatus(kUpToDate);
        return;
    }

    const fs::path confirmFile = GetConfirmFile();
    bool fileExists = false;
    bool confirmExists = false;
    try
    {
        fileExists = fs::exists(mFile);
        confirmExists = fs::exists(confirmFile);
    }
    catch (const fs::filesystem_error& e)
    {
        Log(ELogLevel::kWarning, "Failed to check file existence. (", e.what(), ")");
        // If only the second exists() throws, fileExists is already true, so the file is treated
        // as unconfirmed and resumed; if the first throws, both stay false and a fresh download is
        // needed.
        confirmExists = false;
    }

    if (!fileExists)
    {
        SetStatus(kUpdateNeeded);
        return;
    }

    if (confirmExists)
    {
        const std::int64_t currentSize = Check::ComputeSize(mFile);
        boost::property_tree::ptree document;
        try
        {
            boost::property_tree::read_json(confirmFile.string(), document);
        }
        catch (const std::exception& e)  // parse errors, and read errors of the stream
        {
            Log(ELogLevel::kError, "Error reading confirm file ", confirmFile, "(", e.what(), ")");
            document.clear();
        }
        // A current size of 0 never confirms, even against a recorded 0, and a missing or
        // unreadable record also gives 0, so it never matches a non-empty file.
        if (currentSize != 0 && currentSize == RecordedSize(document))
        {
            SetStatus(kInstallerAvailable);
            return;
        }
        // A confirm file that does not match is removed so that it is not trusted again; a failed
        // removal is only logged.
        boost::system::error_code error;
        RemoveRegularFile(confirmFile, error);
        if (error)
        {
            Log(ELogLevel::kError, "Failed to remove ", confirmFile, "(", error.message(), ")");
        }
    }

    boost::system::error_code error;
    const std::uintmax_t size = fs::file_size(mFile, error);
    if (error)
    {
        Log(ELogLevel::kError, "Failed to measure ", mFile, "(", error.message(), ")");
    }
    // A 3,000,000-byte partial file resumes at offset 3000000; when it cannot be measured, the
    // download restarts from 0.
    mStartingPosition = error ? 0 : static_cast<std::uint64_t>(size);
    SetStatus(kDownloadPaused);
}

bool Installer::ConfirmDownload(const std::string& checksum)
{
    const std::int64_t size = Check::ComputeSize(mFile);
    boost::property_tree::ptree document;
    // The size is written as a JSON string, which RecordedSize reads back like a number.
    document.put("size", std::to_string(size));
    // When checksum is empty, the checksum is computed from the file here.
    document.put("checksum", checksum.empty() ? Check::ComputeChecksum(mFile) : checksum);
    std::ostringstream text;
    boost::property_tree::write_json(text, document, true);

    const fs::path confirmFile = GetConfirmFile();
    // trunc replaces any earlier record instead of appending to it.
    fs::ofstream out(confirmFile, std::ios::binary | std::ios::trunc);
    out << text.str();
    out.flush();
    // Checked after flush, so a file that failed to open and a write that failed both end here.
    if (!out)
    {
        Log(ELogLevel::kError, "Failed to write confirm file ", confirmFile);
        return false;
    }
    return true;
}

}  // namespace Norvane::UpdateManager
