// updater-delta-index: writes the delta files of an installer image for static serving.
//
//   updater-delta-index IMAGE OUTDIR
//
// Cuts IMAGE into content-defined chunks, stores every chunk that OUTDIR/chunks/ does not hold
// yet as OUTDIR/chunks/<sha256> (zstd), and writes the index OUTDIR/<image name>.delta. The
// chunk folder is shared by every release in OUTDIR: a chunk that an earlier release stored is
// reused, so the server's files grow with new content only. The index is written compressed
// (see DeltaIndex) and signed afterwards with tools/updater-sign.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "updatemanager/src/resources/DeltaChunker.h"
#include "updatemanager/src/resources/DeltaIndex.h"

namespace fs = boost::filesystem;
using Norvane::UpdateManager::DeltaChunker;
using Norvane::UpdateManager::DeltaIndex;

namespace
{

// Compression level handed to DeltaIndex::Store for each chunk that is stored anew.
constexpr int kLevel = 19;

// Writes each byte as two lowercase hex digits, high nibble first: byte 0xA7 gives 10 → 'a' and 7
// → '7', so "a7". A 16-byte MD5 digest becomes 32 characters.
std::string Hex(const unsigned char* digest, unsigned int length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0xF];
    }
    return text;
}

bool WriteAtomically(const fs::path& file, const std::string& data)
{
    const fs::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary.string(), std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out)
        {
            return false;
        }
    }
    boost::system::error_code error;
    fs::rename(temporary, file, error);
    return !error;
}

}  // namespace

int main(int argc, char** argv)
{
    // Exits with 2 on a usage error and with 1 on any later failure.
    if (argc != 3)
    {
        std::cerr << "usage: updater-delta-index IMAGE OUTDIR\n";
        return 2;
    }
    const std::string image = argv[1];
    const fs::path out = argv[2];
    boost::system::error_code error;
    // Also succeeds when the folder already exists, which is the normal case because releases
    // share the chunk folder.
    fs::create_directories(out / DeltaIndex::kChunkFolder, error);
    if (error)
    {
        std::cerr << "updater-delta-index: cannot make " << out / DeltaIndex::kChunkFolder << ": "
                  << error.message() << "\n";
        return 1;
    }

    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    // The deleter frees the context on every return path below.
    Context md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Initialisation fails when the OpenSSL in use provides no MD5, and the run stops before any
    // chunk is written.
    if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1)
    {
        std::cerr << "updater-delta-index: OpenSSL offers no MD5\n";
        return 1;
    }

    DeltaIndex index;
    std::int64_t newBytes = 0;
    std::int64_t newStored = 0;
    std::string failure;
    // failure is shared. The callback fills it when a chunk cannot be written, and CutFile also
    // receives it as its own error output, so one message reports either cause.
    const bool cut = DeltaChunker::CutFile(
        image,
        [&](std::int64_t offset, const unsigned char* data, std::size_t length)
        {
            // The digest takes the chunk bytes in the order the callback receives them.
            EVP_DigestUpdate(md5.get(), data, length);
            DeltaIndex::Chunk chunk;
            chunk.mHash = DeltaIndex::SHA256(data, length);
            chunk.mLength = static_cast<std::uint32_t>(length);
            chunk.mOffset = offset;
            const fs::path file = out / DeltaIndex::kChunkFolder / chunk.mHash;
            boost::system::error_code sizeError;
            const std::uintmax_t present = fs::file_size(file, sizeError);
            // An existing chunk file whose size is between 1 and the raw length counts as already
            // stored. Its size is recorded, and nothing is written or counted as new.
            if (!sizeError && present > 0 && present <= length)
            {
                chunk.mStoredLength = static_cast<std::uint32_t>(present);
            }
            else
            {
                const std::string stored = DeltaIndex::Store(data, length, kLevel);
                if (!WriteAtomically(file, stored))
                {
                    failure = "cannot write " + file.string();
                    return false;
                }
                chunk.mStoredLength = static_cast<std::uint32_t>(stored.size());
                // These counters grow only for chunks written by this run, so they show what this
                // release added to the shared store.
                newBytes += static_cast<std::int64_t>(length);
                newStored += static_cast<std::int64_t>(stored.size());
            }
            index.mChunks.push_back(chunk);
            // Overwritten on each chunk, so it ends at the offset plus length of the last chunk
            // delivered.
            index.mSize = offset + static_cast<std::int64_t>(length);
            return true;
        },
        failure);
    if (!cut)
    {
        std::cerr << "updater-delta-index: " << failure << "\n";
        return 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &length);
    index.mMD5 = Hex(digest, length);

    // The index is named after the image's file name only, whatever folder the image is in. For
    // example, image "dist/app.img" gives OUTDIR/app.img followed by kSuffix.
    const fs::path indexFile = out / (fs::path(image).filename().string() + DeltaIndex::kSuffix);
    if (!WriteAtomically(indexFile, index.Serialize()))
    {
        std::cerr << "updater-delta-index: cannot write " << indexFile << "\n";
        return 1;
    }
    std::cout << indexFile.string() << ": " << index.mChunks.size() << " chunks, " << index.mSize
              << " bytes; new in the chunk store: " << newBytes << " bytes stored in " << newStored
              << "\n";
    return 0;
}
