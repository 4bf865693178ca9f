/*
 * Gives each new record its own downloader, whose worker is named workerName.
 */
#include "ProductModel.h"

namespace Norvane::UpdateManager
{

ProductModel::ProductModel(const std::string& workerName)
    : mDownloader(std::make_shared<DownloaderBackgrounder>(workerName))
{
}

}  // namespace Norvane::UpdateManager
