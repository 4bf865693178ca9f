#pragma once

#include <string>
#include <utility>

namespace Norvane::UpdateManager
{

// A product's update state. The numbers are part of the vocabulary shared by the whole engine.
enum UpdateStatus : int
{
    kUnknown = 0,
    kUpToDate = 1,
    kUpdateNeeded = 2,
    kDownloadInProgress = 3,
    kDownloadPaused = 4,
    kDownloadError = 5,
    kInstallerAvailable = 6,
    kInstallerStart = 7,
    kInstallInProgress = 8,
    kInstallComplete = 9,
    kOsNotSupported = 10,
    kError = 11,
};

// The status's text; "<error state unknown>" for a value outside 0..11.
std::string ToString(UpdateStatus status);

namespace ProductType
{
inline const std::string kSoft = "soft";
inline const std::string kFirmware = "firmware";
inline const std::string kManual = "manual";
}  // namespace ProductType

// Identifies a product: first the SKU, second the product type. Compares as pairs do.
using ProductKey = std::pair<std::string, std::string>;

}  // namespace Norvane::UpdateManager
