#pragma once

#include <boost/filesystem/path.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "basictools/eventsystem.h"
#include "updatemanager/src/ProductModel.h"
#include "updatemanager/src/UpdateManagerEvent.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/WakeSignal.h"
#include "updatemanager/src/scanner/Scanner.h"

namespace Norvane::UpdateManager
{

// Address of the production resources server, set at build time: ProductionServer of the host
// (optionally with a port) that the maker configured.
extern const std::string kProdServer;

// The production server as it is asked: over https:// unless the maker wrote a scheme
// ("http://" only when written out). A server from the command line keeps plain http.
std::string ProductionServer(const std::string& configured);

// The update engine: keeps one record per product, learns installed versions from its caller or
// the scanner, asks the resources server for each product's latest release, and drives every
// product's download and installation as one state machine that its owner pumps with
// ProcessState and ProcessCompletedInstallers. Publishes its events synchronously from inside
// those calls.
//
// Threads: not safe for concurrent use; every operation runs on its owner's thread (the window's
// message thread), and no lock is taken. Downloads run on each product's downloader thread and
// installations on the install thread; the manager reaches them only through their interfaces.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>
{
public:
    using Products = std::map<ProductKey, ProductModel>;
    // Product key to installed-version text.
    using ProductVersions = std::map<ProductKey, std::string>;

    // The platform segment of the server's request path.
    static const std::string kNativePlatform;

    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<InstallFinishedEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;
    using EventSource<InstallFinishedEvent>::RemoveListener;

    // scannerDefinition: the scanner's definition file (empty: none). server: the resources
    // server's address without a scheme. platform: the platform segment of request paths. The
    // download directory is "~/Downloads/" with "~" replaced by $HOME when that is set.
    UpdateManager(const std::string& scannerDefinition, const std::string& server,
                  const std::string& platform);
    // Deletes the install thread first (joining it, after the installations still queued), then
    // the records with their downloaders (joining their workers).
    virtual ~UpdateManager();

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    void Init();
    // Refreshes every product the scanner knows and every record.
    void Update();
    void Update(const std::string& sku, const std::string& type);
    // Refreshes one product: installed version (from the scanner for type "soft", else the
    // record's), server query, installer data.
    void Update(const ProductKey& key);

    void AddProduct(const std::string& sku, const std::string& type,
                    const std::string& installedVersion);
    // Registers (or refreshes) a product with the given installed version and queries the
    // server for it at once.
    void AddProduct(const ProductKey& key, const std::string& installedVersion);

    // Throws std::out_of_range("map::at:  key not found") for an unknown product.
    const ProductModel& GetProduct(const ProductKey& key) const;
    const ProductModel& GetProduct(const std::string& sku, const std::string& type) const;
    const Products& GetProducts() const { return mProducts; }

    // Whether the server is queried.
    void SetOnlineMode(bool online) { mOnline = online; }
    // Moves future downloads to directory (taken as given, without expansion). False, with
    // nothing changed, while any product downloads or installs.
    bool SetDownloadDirectory(const std::string& directory);
    const std::string& GetDownloadDirectory() const { return mDownloadDirectory; }
    // The download directory joined with the text after the last "/" of url.
    boost::filesystem::path GetOutputFileFromUrl(const std::string& url) const;

    // Writes every record at "debug" under "update_manager" when that category is logged at
    // that level; otherwise writes nothing.
    void LogData() const;

    // Refreshes the installer data of the records in [first, end), then logs the records and
    // publishes ProductListChangedEvent.
    void UpdateProductStatus(Products::iterator first, Products::iterator end);
    // The same for one record; nothing at all for mProducts.end().
    void UpdateProductStatus(Products::iterator position);
    // Creates missing records, sets SKU, type and installed version, and (online) replaces each
    // record's description by the server's. Touches no installer and publishes nothing.
    void ProcessProductInfo(const ProductVersions& products);

    // One pass of the state machine over all records: takes over finished downloads, starts
    // requested installations and publishes what changed.
    void ProcessState();
    // Collects at most one finished installation, refreshes its product and publishes
    // InstallFinishedEvent.
    void ProcessCompletedInstallers();

    // Launches every record's download without force; the results are ignored.
    void LaunchDownload();
    bool LaunchDownload(const std::string& sku, const std::string& type, bool force);
    // Starts (or resumes) the product's download. With force, any earlier file and confirm file
    // are deleted first and the download starts from the first byte whatever the status, except
    // a partial file of this very installer (same URL, size and checksum) whose server gave a
    // validator: it is continued with If-Range, and verified by size and MD5 as always.
    bool LaunchDownload(const ProductKey& key, bool force);
    bool StopDownload(const std::string& sku, const std::string& type, bool wait);
    // Asks the product's downloader to stop; with wait, returns once it has left the transfer.
    // The status becomes "download paused" on the next ProcessState.
    bool StopDownload(const ProductKey& key, bool wait);
    bool CancelDownload(const std::string& sku, const std::string& type);
    // Stops the download, deletes the installer file, its confirm file and the chunks a delta
    // kept for it, and recomputes the status. False for an unknown product or a file that cannot be
    // deleted.
    bool CancelDownload(const ProductKey& key);
    bool IsDownloading(const std::string& sku, const std::string& type) const;
    bool IsDownloading(const ProductKey& key) const;
    bool LaunchInstall(const std::string& sku, const std::string& type, bool silent);
    // Requests the installation of an "installer available" product; it starts on the next
    // ProcessState.
    bool LaunchInstall(const ProductKey& key, bool silent);

    // Called from the worker threads when a download job or an installation ends, so that the
    // caller pumps ProcessState and ProcessCompletedInstallers at once rather than at its next
    // regular look; the handler must only schedule that (see WakeSignal). An empty function
    // removes the handler, which the caller must do before it goes away.
    void SetWakeHandler(std::function<void()> handler);

    // Why the product cannot be updated, in one line for the user: the failure of its last
    // server query, or a latest version that cannot be compared; empty when neither applies.
    std::string GetFailureReason(const ProductKey& key) const;

private:
    // Whether the product's file is a partial download of its current installer that may be
    // continued; sets position and validator when it is.
    bool IsResumable(const ProductModel& product, std::int64_t& position,
                     std::string& validator) const;

    // The installer's status for a product whose OS rule applies: "update needed" becomes
    // "latest update doesn't support this OS" outside the supported range.
    static void ApplyOsRule(ProductModel& product);
    // ProcessState's action for one downloading record; false when the record is to be skipped.
    bool ProcessDownload(const ProductKey& key, ProductModel& product);

    Scanner mScanner;
    const std::string mServer;
    Products mProducts;
    bool mOnline = true;
    const std::string mPlatform;
    std::string mDownloadDirectory;
    // The failure of each product's last server query; no entry after a success.
    std::map<ProductKey, std::string> mQueryFailures;
    // Handed to every download order and installation.
    const std::shared_ptr<WakeSignal> mWake = std::make_shared<WakeSignal>();
};

}  // namespace Norvane::UpdateManager
