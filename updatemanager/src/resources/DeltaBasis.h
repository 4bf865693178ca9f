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
//
// Beside the basis may lie the index of that image ("<basis>.delta", see DeltaIndex), which tells
// where each chunk of the basis lies, so that the next delta need not cut and hash the whole
// basis to find them. It is only a map: whatever it says, each chunk read through it is hashed
// again and must be the new signed index's chunk. A basis without one is cut, as before.
namespace DeltaBasis
{

// The basis file of a product; empty when the SKU is not a plain file name (letters, digits,
// '.', '-', '_', not starting with '.') or no home folder is known.
boost::filesystem::path PathFor(const std::string& sku);

// The index kept beside an image (a download or a basis): the image's path with ".delta".
boost::filesystem::path IndexFor(const boost::filesystem::path& image);

// Makes basis the same file as image (a hard link, else a copy), replacing the previous one, and
// the same for their indexes: the basis keeps the index beside the image when there is one and
// none otherwise. The previous basis's index goes first, so that no index ever lies beside an
// image it does not describe. False, with one log line, when the image cannot be kept; the
// update goes on either way.
bool Keep(const boost::filesystem::path& image, const boost::filesystem::path& basis);

// Removes the basis file and its index when they exist; never throws.
void Remove(const boost::filesystem::path& basis);

}  // namespace DeltaBasis

}  // namespace Norvane::UpdateManager
