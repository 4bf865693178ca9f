#pragma once

#include <string>

namespace Norvane::Updater
{

// Lets one updater at a time work on a product for a user: an exclusive lock on a file named
// after the product in the user's runtime folder (XDG_RUNTIME_DIR, else /run/user/UID when it
// is the user's, else the fallback folder: the user's cache folder). The kernel releases the lock
// when the process ends or is replaced by the product, so a killed updater never blocks the next
// one.
class InstanceLock
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock for sku without waiting. False when another process holds it, or when the
    // lock file cannot be made; reason then says which, in one line.
    bool TryLock(const std::string& sku, const std::string& fallbackFolder, std::string& reason);

    // The lock file of sku: its name keeps letters, digits, '.', '_' and '-' and writes any
    // other byte as %XX, so that no SKU can name another folder.
    static std::string LockFile(const std::string& sku, const std::string& fallbackFolder);

private:
    int mDescriptor = -1;
};

}  // namespace Norvane::Updater
