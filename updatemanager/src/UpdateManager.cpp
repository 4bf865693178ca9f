/*
 * Keeps one ProductModel per (sku, type) key and moves each through its update statuses.
 * ProcessProductInfo fills the records from the local versions and the server's latest
 * descriptions, and UpdateProductStatus then gives each installer its URL, download path and
 * status. ProcessState is meant to be called repeatedly: each call advances every product by one
 * step, polling its downloader or handing an installer to the install thread.
 * ProcessCompletedInstallers collects installs that the InstallThread singleton has finished.
 * mWake is handed to every download and install, and every status change is announced through
 * EventSource notifications.
 */
#include "UpdateManager.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <stdexcept>

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/DeltaBasis.h"
#include "updatemanager/src/resources/DeltaDownload.h"
#include "updatemanager/src/resources/FileRemoval.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/InstallThread.h"
#include "updatemanager/src/resources/ProductDescriptionFactory.h"
#include "updatemanager/src/resources/ProductResources.h"
#include "updatemanager/src/resources/ResumeRecord.h"

#ifndef UPDATER_PROD_SERVER
#error "UPDATER_PROD_SERVER must name the production resources server"
#endif

namespace Norvane::UpdateManager
{

namespace fs = boost::filesystem;

std::string ProductionServer(const std::string& configured)
{
    const auto hasScheme = [&configured](const char* scheme)
    { return boost::algorithm::istarts_with(configured, scheme); };
    return hasScheme("http://") || hasScheme("https://") ? configured : "https://" + configured;
}

// Computed once during static initialisation from the build-time macro.
const std::string kProdServer = ProductionServer(UPDATER_PROD_SERVER);
const std::string UpdateManager::kNativePlatform = "mac";

namespace
{

const char* const kCategory = "update_manager";

// Forwards all arguments to the shared logger under the "update_manager" category.
template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog(kCategory, level, args...);
}

// The statuses in which an installer's file is being written or used, so that neither its URL
// nor its path may change.
bool IsBusy(UpdateStatus status)
{
    return status == kDownloadInProgress || status == kInstallerStart ||
           status == kInstallInProgress;
}

}  // namespace

// The download folder starts as "~/Downloads/", and the tilde is replaced by HOME when it is set.
// For example, HOME "/home/u" gives "/home/u/Downloads/". Without HOME the literal "~" stays.
UpdateManager::UpdateManager(const std::string& scannerDefinition, const std::string& server,
                             const std::string& platform)
    : mScanner(fs::path(scannerDefinition)), mServer(server), mPlatform(platform)
{
    Log(ELogLevel::kInfo, " Initialize UpdateManager");
    mDownloadDirectory = "~/Downloads/";
    const char* home = std::getenv("HOME");
    if (!mDownloadDirectory.empty() && mDownloadDirectory.front() == '~' && home != nullptr)
    {
        mDownloadDirectory.replace(0, 1, home);
    }
}

UpdateManager::~UpdateManager()
{
    Log(ELogLevel::kInfo, " Terminate UpdateManager");
    // mWake is the handler object handed to every downloader and installer. Clearing it first
    // detaches this manager's handler from them before the install thread is torn down.
    mWake->Clear();
    // The install thread holds pointers to installers inside the records: it is stopped and
    // joined before the records go away.
    CSingleton<InstallThread>::destroyInstance();
}

void UpdateManager::SetWakeHandler(std::function<void()> handler)
{
    // An empty handler clears the stored one instead of being stored.
    if (handler)
    {
        mWake->Set(std::move(handler));
    }
    else
    {
        mWake->Clear();
    }
}

void UpdateManager::Init()
{
    Update();
}

// Scans every installed product and queries the server for each one. It then recomputes every
// record's status, which ends with one list-changed notification.
void UpdateManager::Update()
{
    Log(ELogLevel::kInfo, "Create update manager data");
    ProcessProductInfo(mScanner.Scan());
    UpdateProductStatus(mProducts.begin(), mProducts.end());
}

void UpdateManager::Update(const std::string& sku, const std::string& type)
{
    Update(ProductKey(sku, type));
}

void UpdateManager::Update(const ProductKey& key)
{
    ProductVersions versions;
    // Soft products get their local version from a fresh scan. Other types reuse the recorded
    // version, so a key that is unknown and not soft leaves versions empty and nothing happens.
    if (key.second == ProductType::kSoft)
    {
        // Stored under the given key, whatever key the scanner reports.
        versions[key] = mScanner.Scan(key.first).second;
    }
    else
    {
        const auto found = mProducts.find(key);
        if (found != mProducts.end())
        {
            versions[key] = found->second.mLocalVersion;
        }
    }
    ProcessProductInfo(versions);
    const auto found = mProducts.find(key);
    if (found != mProducts.end())
    {
        UpdateProductStatus(found);
    }
}

void UpdateManager::AddProduct(const std::string& sku, const std::string& type,
                               const std::string& installedVersion)
{
    AddProduct(ProductKey(sku, type), installedVersion);
}

void UpdateManager::AddProduct(const ProductKey& key, const std::string& installedVersion)
{
    // Creates the record when the key is new. An empty installedVersion also removes that sku's
    // delta basis image.
    ProcessProductInfo(ProductVersions{{key, installedVersion}});
    const auto found = mProducts.find(key);
    if (found != mProducts.end())
    {
        UpdateProductStatus(found);
    }
}

const ProductModel& UpdateManager::GetProduct(const ProductKey& key) const
{
    // An unknown key throws std::out_of_range rather than returning a default record.
    const auto found = mProducts.find(key);
    if (found == mProducts.end())
    {
        // The caller relies on this exact text, which differs from the library's own.
        throw std::out_of_range("map::at:  key not found");
    }
    return found->second;
}

const ProductModel& UpdateManager::GetProduct(const std::string& sku, const std::string& type) const
{
    return GetProduct(ProductKey(sku, type));
}

bool UpdateManager::SetDownloadDirectory(const std::string& directory)
{
    if (directory == mDownloadDirectory)
    {
        return true;
    }
    // Any installer that is downloading, starting or installing blocks the change, because the
    // path of its file would move. Nothing is changed and false is returned.
    for (const auto& [key, product] : mProducts)
    {
        if (IsBusy(product.mInstaller.GetStatus()))
        {
            return false;
        }
    }
    mDownloadDirectory = directory;
    // Every installer's path is recomputed against the new folder.
    UpdateProductStatus(mProducts.begin(), mProducts.end());
    return true;
}

fs::path UpdateManager::GetOutputFileFromUrl(const std::string& url) const
{
    // The name is the text after the last '/', or the whole URL when it has no slash. For example,
    // folder "/d" and URL "a/b/app.img" give "/d/app.img". A URL that ends in '/' gives the folder
    // alone.
    const std::size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    std::string file = mDownloadDirectory;
    if (!name.empty())
    {
        if (!file.empty() && file.back() != '/')
        {
            file += '/';
        }
        file += name;
    }
    return fs::path(file);
}

void UpdateManager::LogData() const
{
    // Skips building the long per-product text when debug output for this category is off.
    if (!CSingleton<CLog>::getInstance()->IsLogged(kCategory, ELogLevel::kDebug))
    {
        return;
    }
    Log(ELogLevel::kDebug, "  Local computed data:");
    for (const auto& [key, product] : mProducts)
    {
        Log(ELogLevel::kDebug, "Data for ", product.mName, ":",
            "\n  URL:            ", product.mUrl, "\n  SKU:            ", product.mSku,
            "\n  Type:           ", product.mType, "\n  Local version:  ", product.mLocalVersion,
            "\n  Latest Version: ", product.mVersion,
            "\n  Installer File: ", product.mInstaller.GetFile().string(),
            "\n  Status:         ", ToString(product.mInstaller.GetStatus()));
    }
}

void UpdateManager::ApplyOsRule(ProductModel& product)
{
    // Only kUpdateNeeded turns into kOsNotSupported; every other status is kept.
    if (product.mInstaller.GetStatus() == kUpdateNeeded && !product.IsOsSupported())
    {
        product.mInstaller.SetStatus(kOsNotSupported);
    }
}

void UpdateManager::UpdateProductStatus(Products::iterator first, Products::iterator end)
{
    for (auto position = first; position != end; ++position)
    {
        ProductModel& product = position->second;
        Installer& installer = product.mInstaller;
        const fs::path file = GetOutputFileFromUrl(product.mUrl);
        // An installer that was already set up keeps its object. Only its URL and path may follow
        // the description, and its status is recomputed from the local and latest versions.
        if (installer.IsInitialized())
        {
            if (installer.GetDownloadURL() != product.mUrl || installer.GetFile() != file)
            {
                // A running, resumable or installing file keeps its URL and path.
                const UpdateStatus status = installer.GetStatus();
                if (!IsBusy(status) && status != kDownloadPaused)
                {
                    installer.SetURLAndFile(product.mUrl, file);
                }
            }
            installer.ComputeStatus(product.mLocalVersion, product.mVersion);
            ApplyOsRule(product);
        }
        else
        {
            // A new installer starts from kUnknown and announces its product.
            installer.Init(product.mUrl, file, kUnknown, product.mLocalVersion, product.mVersion);
            ApplyOsRule(product);
            EventSource<ProductChangedEvent>::Notify(
                ProductChangedEvent{product.mSku, product.mType});
        }
    }
    LogData();
    // Sent once per call, even for an empty range.
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

void UpdateManager::UpdateProductStatus(Products::iterator position)
{
    // end is accepted and ignored, so callers may pass a find result unchecked.
    if (position == mProducts.end())
    {
        return;
    }
    UpdateProductStatus(position, std::next(position));
}

void UpdateManager::ProcessProductInfo(const ProductVersions& products)
{
    CTiming timing("ProcessProductInfo", true);
    Log(ELogLevel::kInfo, " Getting descriptions for all products");
    // The first connection error turns query off for the rest of this call. Later products still
    // get their local versions recorded, but they are not queried.
    bool query = mOnline;
    HttpResourceClient client;
    for (const auto& [key, version] : products)
    {
        const std::string& sku = key.first;
        const std::string& type = key.second;
        // lower_bound followed by emplace_hint creates a missing record without a second lookup.
        // The new worker is named "<type>/<sku>".
        auto position = mProducts.lower_bound(key);
        if (position == mProducts.end() || position->first != key)
        {
            position = mProducts.emplace_hint(position, key, ProductModel(type + "/" + sku));
        }
        ProductModel& product = position->second;
        product.mSku = sku;
        product.mType = type;
        product.mLocalVersion = version;
        if (version.empty())
        {
            // The product was removed: its image is no basis for anything.
            DeltaBasis::Remove(DeltaBasis::PathFor(sku));
        }
        if (!query)
        {
            continue;
        }

        const std::string url =
            mServer + ProductResources::CreatePath(sku, type, mPlatform, "latest");
        boost::property_tree::ptree tree;
        // An entry is created for every queried key and erased at the end if nothing failed. Keys
        // skipped while query is off keep the entry from their last query.
        std::string& failure = mQueryFailures[key];
        failure.clear();
        bool answered = false;
        {
            const CTiming answerTiming("Server answer", true);
            answered = client.Get(url, tree);
        }
        if (answered)
        {
            const ProductResources resources(tree);
            if (resources.IsValidResources())
            {
                const boost::property_tree::ptree properties = resources.GetProductProperties();
                ProductDescription description;
                ProductDescriptionFactory factory;
                if (factory.Create(sku, type, version, properties, description))
                {
                    // Only the description part of the record is replaced; the installer and the
                    // downloader stay. When the description is rejected, the earlier one stays as
                    // well.
                    static_cast<ProductDescription&>(product) = std::move(description);
                }
                else
                {
                    Log(ELogLevel::kWarning, " Could not get product information for ", sku,
                        ": invalid description data");
                    failure = "invalid answer for " + sku + ": " + factory.GetFailure();
                }
            }
            else
            {
                Log(ELogLevel::kWarning, " Could not get product information for ", sku,
                    ": invalid resource data");
                failure = "invalid answer for " + sku + ": no single product description in it";
            }
        }
        else if (client.GetResult() == HttpClient::kResultConnectionError)
        {
            Log(ELogLevel::kError, " Could not connect to resources server.");
            failure = client.GetFailure();
            query = false;
        }
        else
        {
            Log(ELogLevel::kError, " Could not get product information for ", sku,
                ": invalid response (no response or invalid json format");
            failure = client.GetFailure();
        }
        if (failure.empty())
        {
            mQueryFailures.erase(key);
        }
    }
}

void UpdateManager::ProcessState()
{
    // Statuses outside the switch take the continue in its default, and no change is reported for
    // them.
    for (auto& [key, product] : mProducts)
    {
        Installer& installer = product.mInstaller;
        const UpdateStatus before = installer.GetStatus();
        switch (before)
        {
            case kDownloadInProgress:
                // false means the product has no downloader or its downloader is in an unlisted
                // state; the change check is skipped.
                if (!ProcessDownload(key, product))
                {
                    continue;
                }
                break;
            case kDownloadPaused:
            case kInstallerAvailable:
                // Recomputed from the versions on every call, so these statuses follow changes to
                // the local or latest version.
                installer.ComputeStatus(product.mLocalVersion, product.mVersion);
                break;
            case kInstallerStart:
                // The status is set before the start, so the next step reports the change from
                // kInstallerStart to kInstallInProgress.
                installer.SetStatus(kInstallInProgress);
                installer.StartInstall();
                break;
            case kInstallComplete:
                // Notified on every call for as long as the status stays complete, besides the
                // change notification below.
                EventSource<ProductChangedEvent>::Notify(
                    ProductChangedEvent{product.mSku, product.mType});
                break;
            case kUnknown:
            case kUpToDate:
            case kUpdateNeeded:
            case kDownloadError:
            case kInstallInProgress:
            case kError:
                break;
            default:
                // "latest update doesn't support this OS" and values outside the table are left
                // alone.
                continue;
        }
        const UpdateStatus after = installer.GetStatus();
        if (after != before)
        {
            Log(ELogLevel::kInfo, "State for product ", product.mSku, " (", product.mType,
                ") switch from ", ToString(before), " to ", ToString(after));
            EventSource<ProductChangedEvent>::Notify(
                ProductChangedEvent{product.mSku, product.mType});
        }
    }
}

bool UpdateManager::ProcessDownload(const ProductKey& key, ProductModel& product)
{
    Installer& installer = product.mInstaller;
    if (!product.mDownloader)
    {
        return false;
    }
    DownloaderBackgrounder& downloader = *product.mDownloader;
    // The downloader's status is atomic because the worker thread writes it. Each call reads one
    // snapshot and maps it onto an installer status.
    switch (downloader.mStatus.load())
    {
        case DownloaderBackgrounder::kDownloadIdle:
            return true;
        case DownloaderBackgrounder::kDownloadRunning:
            // Progress is sent on every call while the download runs.
            EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{
                product.mSku, product.mType, downloader.mProgress.load(), false});
            return true;
        case DownloaderBackgrounder::kDownloadStopped:
        case DownloaderBackgrounder::kDownloadReserved:
            installer.SetStatus(kDownloadPaused);
            return true;
        case DownloaderBackgrounder::kDownloadComplete:
            // A verified file that cannot be recorded as such would not be recognised later: it
            // counts as a failed download. So does a file changed since its verification.
            if (!downloader.IsVerifiedFileUnchanged() ||
                !installer.ConfirmDownload(downloader.mComputedChecksum))
            {
                installer.SetStatus(kDownloadError);
                return true;
            }
            installer.SetStatus(kInstallerAvailable);
            EventSource<DownloadProgressEvent>::Notify(
                DownloadProgressEvent{product.mSku, product.mType, 100.0, true});
            // The product's URL can change during a download because UpdateProductStatus does not
            // move a busy installer. Once the installer is no longer busy, Update lets that pass
            // move it to the new URL and recompute its status.
            if (product.mUrl != installer.GetDownloadURL())
            {
                Update(key);
            }
            return true;
        case DownloaderBackgrounder::kDownloadFailed:
            installer.SetStatus(kDownloadError);
            return true;
        default:
            return false;
    }
}

void UpdateManager::ProcessCompletedInstallers()
{
    // At most one finished installer is handled per call.
    InstallThread* installThread = CSingleton<InstallThread>::getInstance();
    if (!installThread->HasOutputCommand())
    {
        return;
    }
    const Installer* collected = installThread->PopOutputCommand();
    if (collected == nullptr)
    {
        return;
    }
    const fs::path file = collected->GetFile();
    auto position = mProducts.begin();
    // The thread returns an Installer pointer, so the record is found by its file path.
    while (position != mProducts.end() && position->second.mInstaller.GetFile() != file)
    {
        ++position;
    }
    if (position == mProducts.end())
    {
        Log(ELogLevel::kError, " Could not find product information for ", file,
            " to process completed installer");
        return;
    }
    const UpdateStatus installStatus = collected->GetStatus();
    const ProductKey key(position->second.mSku, position->second.mType);
    Log(ELogLevel::kInfo, "Installation of ", position->second.mName, file,
        " complete with status ", ToString(installStatus));
    EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key.first, key.second});

    // Refreshes the local version, so success below needs both a completed install and a product
    // that now reads as up to date.
    Update(key);

    const auto refreshed = mProducts.find(key);
    if (refreshed == mProducts.end())
    {
        Log(ELogLevel::kError, "Product '", key.first, "' disapeared after install.");
        EventSource<InstallFinishedEvent>::Notify(
            InstallFinishedEvent{key.first, key.second, false});
        return;
    }
    const bool success =
        installStatus == kInstallComplete && refreshed->second.mInstaller.GetStatus() == kUpToDate;
    EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key.first, key.second, success});
    Log(ELogLevel::kNotice, "Install of product '", key.second, "/", key.first, "' ",
        success ? "succeeded" : "failed or was cancelled");
}

void UpdateManager::LaunchDownload()
{
    // Non-forced launches: products that need no update are logged and skipped.
    for (const auto& [key, product] : mProducts)
    {
        LaunchDownload(key, false);
    }
}

bool UpdateManager::LaunchDownload(const std::string& sku, const std::string& type, bool force)
{
    return LaunchDownload(ProductKey(sku, type), force);
}

bool UpdateManager::LaunchDownload(const ProductKey& key, bool force)
{
    const auto found = mProducts.find(key);
    if (found == mProducts.end())
    {
        Log(ELogLevel::kError, "Could not find product info for ", key.first,
            " while launching download");
        return false;
    }
    ProductModel& product = found->second;
    Installer& installer = product.mInstaller;
    // The recomputation turns the file a failed download left behind into "download paused";
    // resuming it would keep the bytes that failed the verification, so it starts over instead.
    const bool failed = installer.GetStatus() == kDownloadError;
    installer.ComputeStatus(product.mLocalVersion, product.mVersion);
    UpdateStatus status = installer.GetStatus();
    std::int64_t resumeAt = 0;
    std::string validator;
    // Without force, a resumable file is simply continued from resumeAt with its validator.
    if (!failed && status != kDownloadError && IsResumable(product, resumeAt, validator))
    {
        if (force)
        {
            // The partial file of an earlier run continues where it stopped; the server sends
            // the whole file again if its validator no longer matches.
            Log(ELogLevel::kInfo, " Resuming ", installer.GetFile(), " from byte ", resumeAt);
            boost::system::error_code error;
            RemoveRegularFile(installer.GetConfirmFile(), error);
        }
    }
    else if (failed || status == kDownloadError || force)
    {
        CancelDownload(key);
        status = installer.GetStatus();
        resumeAt = 0;
        validator.clear();
    }
    // A forced launch passes whatever the status is. Otherwise only kUpdateNeeded, kDownloadPaused
    // or kDownloadError may start.
    if (!force && status != kUpdateNeeded && status != kDownloadPaused && status != kDownloadError)
    {
        Log(ELogLevel::kWarning, " Attempt to launch download for ", product.mName, " (",
            product.mType, "/", product.mSku, ") but status is ", ToString(status));
        return false;
    }

    const fs::path directory = installer.GetFile().parent_path();
    try
    {
        // Only the last folder level is created, and only when its parent exists. For example,
        // "/home/u/Downloads" is made only if "/home/u" exists; otherwise nothing is created here.
        if (!directory.empty() && !fs::exists(directory) &&
            fs::is_directory(directory.parent_path()))
        {
            if (!fs::create_directory(directory))
            {
                Log(ELogLevel::kError, "Can't create download dir '", directory, "'.");
                return false;
            }
        }
    }
    catch (const fs::filesystem_error& error)
    {
        Log(ELogLevel::kError, "Can't create download dir '", directory, "': ", error.what());
        return false;
    }

    Log(ELogLevel::kInfo, " Launch download for ", product.mName, " (", product.mType, "/",
        product.mSku, ")");
    DownloaderBackgrounder::Data order;
    order.mUrl = installer.GetDownloadURL();
    order.mFile = installer.GetFile().string();
    order.mChecksum = product.mChecksum;
    order.mExpectedSize = static_cast<std::int64_t>(product.mSize);
    // A resume position from the record takes precedence over the installer's own position. The
    // validator is sent only for a start past byte 0.
    order.mStartingPosition =
        resumeAt > 0 ? resumeAt : static_cast<std::int64_t>(installer.GetStartingPosition());
    if (order.mStartingPosition > 0)
    {
        order.mValidator = validator;
    }
    order.mBasis = DeltaBasis::PathFor(product.mSku).string();
    order.mWake = mWake;
    // The download runs on the downloader's worker; the status is set right away, and ProcessState
    // then polls it.
    product.mDownloader->StartDownload(std::move(order));
    installer.SetStatus(kDownloadInProgress);
    return true;
}

bool UpdateManager::StopDownload(const std::string& sku, const std::string& type, bool wait)
{
    return StopDownload(ProductKey(sku, type), wait);
}

bool UpdateManager::StopDownload(const ProductKey& key, bool wait)
{
    const auto found = mProducts.find(key);
    if (found == mProducts.end())
    {
        Log(ELogLevel::kError, "Could not find product info for ", key.first,
            " while stopping download");
        return false;
    }
    const ProductModel& product = found->second;
    Log(ELogLevel::kInfo, "Stop download for ", product.mName, " (", product.mSku, ")");
    // Returns true whenever the product exists, even if no download was running; wait is passed on
    // to the downloader.
    product.mDownloader->StopDownload(wait);
    return true;
}

bool UpdateManager::CancelDownload(const std::string& sku, const std::string& type)
{
    return CancelDownload(ProductKey(sku, type));
}

bool UpdateManager::CancelDownload(const ProductKey& key)
{
    // Waits for the worker to stop, so the files are not being written while they are removed.
    if (!StopDownload(key, true))
    {
        return false;
    }
    // Cannot be end, because StopDownload returned true only for a key it found.
    ProductModel& product = mProducts.find(key)->second;
    Installer& installer = product.mInstaller;
    try
    {
        // Only regular files (or links) are removed: a directory at either path stays.
        boost::system::error_code error;
        RemoveRegularFile(installer.GetFile(), error);
        // The first removal error returns false, and the later removals and the status
        // recomputation are not done.
        if (error)
        {
            return false;
        }
        RemoveRegularFile(installer.GetConfirmFile(), error);
        if (error)
        {
            return false;
        }
        ResumeRecord::Remove(installer.GetFile());
        // The chunks that a stopped delta kept go with the download they were for.
        DeltaDownload::RemoveLeftovers(installer.GetFile().string());
        installer.ComputeStatus(product.mLocalVersion, product.mVersion);
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

bool UpdateManager::IsDownloading(const std::string& sku, const std::string& type) const
{
    return IsDownloading(ProductKey(sku, type));
}

bool UpdateManager::IsDownloading(const ProductKey& key) const
{
    const auto found = mProducts.find(key);
    // Only a running worker counts; stopped, reserved, complete or failed ones do not.
    return found != mProducts.end() && found->second.mDownloader &&
           found->second.mDownloader->mStatus.load() == DownloaderBackgrounder::kDownloadRunning;
}

bool UpdateManager::LaunchInstall(const std::string& sku, const std::string& type, bool silent)
{
    return LaunchInstall(ProductKey(sku, type), silent);
}

bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent)
{
    const auto found = mProducts.find(key);
    if (found == mProducts.end())
    {
        Log(ELogLevel::kWarning, "Could not find product info for ", key.first,
            " while launching install");
        return false;
    }
    ProductModel& product = found->second;
    // Only a verified, available installer can be started.
    if (product.mInstaller.GetStatus() != kInstallerAvailable)
    {
        Log(ELogLevel::kWarning, "Attempt to launch installer for ", product.mName, " (",
            product.mSku, ") but installer is not available.");
        return false;
    }
    product.mInstaller.SetSilent(silent);
    product.mInstaller.SetBasisFile(DeltaBasis::PathFor(product.mSku));
    product.mInstaller.SetWake(mWake);
    // The install starts on the next ProcessState call, which moves this status to
    // kInstallInProgress.
    product.mInstaller.SetStatus(kInstallerStart);
    return true;
}

bool UpdateManager::IsResumable(const ProductModel& product, std::int64_t& position,
                                std::string& validator) const
{
    const Installer& installer = product.mInstaller;
    ResumeRecord record;
    // The resume record must exist and match the current URL, expected size and checksum.
    if (!record.Load(installer.GetFile()) ||
        !record.Describes(installer.GetDownloadURL(), static_cast<std::int64_t>(product.mSize),
                          product.mChecksum))
    {
        return false;
    }
    boost::system::error_code error;
    // symlink_status is used, so a link at the path is not resumed.
    const fs::file_status status = fs::symlink_status(installer.GetFile(), error);
    if (error || !fs::is_regular_file(status))
    {
        return false;
    }
    const std::uintmax_t size = fs::file_size(installer.GetFile(), error);
    // Only a file short of the expected size: a complete one is downloaded and verified anew.
    if (error || size == 0 || size >= product.mSize)
    {
        return false;
    }
    // For example, an expected size of 1000 and a 400-byte file resume at byte 400. A file of 0
    // bytes, or of 1000 or more bytes, is not resumable.
    position = static_cast<std::int64_t>(size);
    validator = record.mValidator;
    return true;
}

std::string UpdateManager::GetFailureReason(const ProductKey& key) const
{
    // A failure from the last server query is reported first.
    const auto failure = mQueryFailures.find(key);
    if (failure != mQueryFailures.end())
    {
        return failure->second;
    }
    const auto found = mProducts.find(key);
    if (found == mProducts.end())
    {
        return {};
    }
    const std::string& version = found->second.mVersion;
    // A latest version that converts to 0 is reported as unacceptable. An empty result means
    // nothing is known to be wrong.
    if (ProductDescription::StringVersionToInt(version) == 0)
    {
        // Cut, so that a server's hostile answer cannot flood the user's terminal.
        constexpr std::size_t kShown = 64;
        std::string shown = version.substr(0, kShown);
        for (char& c : shown)
        {
            // Control characters and DEL become '?', so "1\n2" is shown as "1?2". Text longer than
            // 64 characters is cut and followed by "...".
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            {
                c = '?';
            }
        }
        if (version.size() > kShown)
        {
            shown += "...";
        }
        return "the server's latest version \"" + shown + "\" of " + key.first +
               " is not a version this updater accepts";
    }
    return {};
}

}  // namespace Norvane::UpdateManager
