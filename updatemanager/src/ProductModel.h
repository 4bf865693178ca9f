#pragma once

#include <memory>
#include <string>

#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/Installer.h"
#include "updatemanager/src/resources/ProductDescription.h"

namespace Norvane::UpdateManager
{

// The manager's record of one product: the description of its latest release, its installer
// (where it comes from, where it lies, its status) and its background downloader. The product's
// update status is always the installer's status.
//
// Copies copy the description and the installer and share the downloader; the downloader is
// stopped and joined when the last record that shares it goes away.
class ProductModel : public ProductDescription
{
public:
    // An empty description, an uninitialised installer (status "error") and a new downloader
    // whose worker is named workerName ("<type>/<sku>").
    explicit ProductModel(const std::string& workerName);

    Installer mInstaller;
    std::shared_ptr<DownloaderBackgrounder> mDownloader;
};

}  // namespace Norvane::UpdateManager
