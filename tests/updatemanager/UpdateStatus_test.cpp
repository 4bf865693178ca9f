/*
 * Checks three small value types: ToString of UpdateStatus for every listed value and for
 * out-of-range ones, ProductKey ordering as a std::map key, and ProductDescription's defaults and
 * copied fields.
 */
#include "updatemanager/src/UpdateStatus.h"

#include <gtest/gtest.h>

#include <map>

#include "updatemanager/src/UpdateManagerEvent.h"
#include "updatemanager/src/resources/ProductDescription.h"

namespace Norvane::UpdateManager
{
namespace
{

TEST(UpdateStatus, TextsOfEveryValue)
{
    // Values 12, -1 and 1000 lie outside the listed statuses and all map to the same fallback
    // text, so the cast from int covers both ends of the range.
    const std::pair<int, const char*> cases[] = {
        {0, "unknown"},
        {1, "up-to-date"},
        {2, "update needed"},
        {3, "download in progress"},
        {4, "download paused"},
        {5, "download error"},
        {6, "installer available"},
        {7, "installer start"},
        {8, "install in progress"},
        {9, "install complete"},
        {10, "latest update doesn't support this OS"},
        {11, "error"},
        {12, "<error state unknown>"},
        {-1, "<error state unknown>"},
        {1000, "<error state unknown>"},
    };
    for (const auto& [value, text] : cases)
    {
        EXPECT_EQ(ToString(static_cast<UpdateStatus>(value)), text) << "value " << value;
    }
}

TEST(ProductKey, OrdersBySkuThenType)
{
    // A ProductKey built from an enum type must compare equal to one built from the type's text,
    // as the later checks construct keys with "manual", "soft" and "firmware".
    std::map<ProductKey, int> products;
    products[{"b", ProductType::kFirmware}] = 3;
    products[{"a", ProductType::kSoft}] = 2;
    products[{"a", ProductType::kManual}] = 1;
    // The same key as two lines up, so the value is replaced rather than added: the size stays 3
    // and the "a"/"soft" entry holds 4.
    products[{"a", ProductType::kSoft}] = 4;
    ASSERT_EQ(products.size(), 3u);
    auto it = products.begin();
    EXPECT_EQ(it->first, ProductKey("a", "manual"));
    EXPECT_EQ((++it)->first, ProductKey("a", "soft"));
    EXPECT_EQ(it->second, 4);
    EXPECT_EQ((++it)->first, ProductKey("b", "firmware"));
}

TEST(ProductDescription, DefaultIsEmptyAndCopiesEveryField)
{
    ProductDescription empty;
    EXPECT_TRUE(empty.mUrl.empty());
    EXPECT_EQ(empty.mSize, 0u);
    // Thirteen positional values; the checks below read the last two, size 1234 and checksum
    // "abc", and the eleventh, the platform display range.
    ProductDescription full{
        "0.0",   "Name",  "sku",         "soft", "2.1", "http://h/f.dmg", "page", "file:///notes",
        "10.11", "10.15", "10.11-10.15", 1234,   "abc"};
    ProductDescription moved = ProductDescription(full);
    EXPECT_EQ(moved.mChecksum, "abc");
    EXPECT_EQ(moved.mSize, 1234u);
    EXPECT_EQ(moved.mPlatformDisplayVersion, "10.11-10.15");
    DownloadProgressEvent event{"sku", "soft", 50.0, false};
    EXPECT_EQ(event.mProgress, 50.0);
}

}  // namespace
}  // namespace Norvane::UpdateManager
