#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

namespace Norvane::UpdateManager
{

// The previous installer image of each product, kept for delta updates: one file per product in
// the user's cache folder ($XDG_CACHE_HOME, else ~/.cache, then "norvane-updater/basis/"),
// replaced by each image installed and removed when the product is no longer installed. Losing
// it costs a full download, nothing more: every chunk taken from it is checked against the
// signed index's hash.
namespace DeltaBasis
{

// The basis file of a product; empty when the SKU is not a plain file name (letters, digits,
// '.', '-', '_', not starting with '.') or no home folder is known.
boost::filesystem::path PathFor(const std::string& sku);

// Makes basis the same file as image (a hard link, else a copy), replacing the previous one.
// False, with one log line, when that fails; the update goes on either way.
bool Keep(const boost::filesystem::path& image, const boost::filesystem::path& basis);

// Removes the basis file when it exists; never throws.
void Remove(const boost::filesystem::path& basis);

}  // namespace DeltaBasis

}  // namespace Norvane::UpdateManager
