#pragma once

#include <string>

namespace Norvane::UpdateManager
{

// Published after every refresh of installer data for a range of products.
struct ProductListChangedEvent
{
};

// Published when a product's installer is first set up or its status changes.
struct ProductChangedEvent
{
    std::string mSku;
    std::string mType;
};

// Published while a product's installer downloads, and once when a verified download is taken
// over (mProgress 100.0, mCompleted true).
struct DownloadProgressEvent
{
    std::string mSku;
    std::string mType;
    double mProgress = 0.0;
    bool mCompleted = false;
};

// Published when an installation result is collected.
struct InstallFinishedEvent
{
    std::string mSku;
    std::string mType;
    bool mSuccess = false;
};

}  // namespace Norvane::UpdateManager
