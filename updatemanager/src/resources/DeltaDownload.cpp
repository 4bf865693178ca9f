/*
 * Rebuilds a new image from the previous one and the chunks it lacks, but only after a signed
 * index has been checked. Run drives the order. LoadIndex fetches the index and its signature,
 * then checks them against the trusted keys and the server's size and MD5. LocateBasisChunks maps
 * each wanted chunk hash to a place in the basis, using a kept index or by cutting the basis.
 * FetchMissing downloads the absent chunks into the parts folder, and Assemble copies every chunk
 * through the hashing sink and renames the result into place. mIndex, mBasisChunks and the byte
 * counters carry state between these steps, so each Run resets them first.
 */
#include "DeltaDownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "DeltaBasis.h"
#include "DeltaChunker.h"
#include "HttpClient.h"
#include "RedactUrl.h"
#include "basictools/logger/CLog.h"
#include "interprocess/src/PackageSignature.h"

namespace Norvane::UpdateManager
{

namespace fs = boost::filesystem;

namespace
{

// Writes one log line under the "download" category, passing the pieces on to the singleton
// logger.
template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("download", level, args...);
}

// A key override shared by every instance in the process: sKeysReplaced switches TrustedKeys from
// the built-in keys to sTestKeys, and both are touched only under sKeysMutex.
std::mutex sKeysMutex;
bool sKeysReplaced = false;
std::string sTestKeys;

// Reads exactly length bytes at offset; false on a short read or an error.
bool ReadAt(int descriptor, std::int64_t offset, std::size_t length, std::string& data)
{
    data.resize(length);
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so each pass asks for the rest at offset + done.
    // For example, asking for 65536 and getting 40000 makes the next pass ask for 25536 at offset
    // + 40000.
    while (done < length)
    {
        const ssize_t got = ::pread(descriptor, data.data() + done, length - done,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        // An interrupted call is retried without counting any bytes.
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        // Zero means the file ended before length bytes; the caller must not use data after a
        // false return.
        if (got <= 0)
        {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Truncates and writes data in one go; the stream's state after close reflects both the write and
// the close, so a full disk gives false.
bool WriteFile(const std::string& file, const std::string& data)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    return static_cast<bool>(out);
}

// Succeeds only when the file holds exactly length bytes: ReadAt takes the first length bytes, and
// a one-byte pread at offset length must find nothing.
bool ReadFile(const std::string& file, std::size_t length, std::string& data)
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
    {
        return false;
    }
    const bool read = ReadAt(descriptor, 0, length, data);
    char extra = 0;
    // A byte past length means the file is longer than expected, so a part or index that has grown
    // is refused rather than read in part.
    const bool longer = read && ::pread(descriptor, &extra, 1, static_cast<off_t>(length)) > 0;
    ::close(descriptor);
    return read && !longer;
}

// Lower-cases byte by byte; the cast to unsigned char keeps tolower defined for bytes above 127.
// Used so the server's MD5 is compared with mMD5 in lower case.
std::string ToLower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string DeltaDownload::TrustedKeys()
{
    // Copies under the lock, so a concurrent SetTrustedKeysForTesting cannot change the string
    // while it is being returned.
    std::lock_guard<std::mutex> lock(sKeysMutex);
    return sKeysReplaced ? sTestKeys : IPC::PackageSignature::BuiltInKeys();
}

// Once called, the override stays for the rest of the process; an empty pem then makes LoadIndex
// refuse every delta.
void DeltaDownload::SetTrustedKeysForTesting(const std::string& pem)
{
    std::lock_guard<std::mutex> lock(sKeysMutex);
    sKeysReplaced = true;
    sTestKeys = pem;
}

// Keeps references to the client and to progress, so both must outlive this object.
DeltaDownload::DeltaDownload(HttpClient& client, std::atomic<double>& progress,
                             std::function<bool()> stopRequested)
    : mClient(client), mProgress(progress), mStopRequested(std::move(stopRequested))
{
}

void DeltaDownload::RemoveLeftovers(const std::string& file)
{
    // Errors are collected and ignored because any of the three leftovers may be absent;
    // remove_all takes the parts folder along with every kept chunk in it.
    boost::system::error_code error;
    fs::remove_all(file + kPartsSuffix, error);
    fs::remove(file + kRebuildSuffix, error);
    fs::remove(DeltaBasis::IndexFor(file), error);
}

DeltaDownload::Result DeltaDownload::Run(const std::string& url, const std::string& file,
                                         const std::string& basis, std::int64_t size,
                                         const std::string& md5)
{
    // Every per-run member is reset, since FetchedBytes, BytesToFetch, UsedKeptIndex and the
    // verified index all report the last Run only.
    mFetched = 0;
    mToFetch = 0;
    mProgressBase = 0;
    mStopped = false;
    mUsedKeptIndex = false;
    mIndex = DeltaIndex();
    mIndexText.clear();
    std::string reason;
    // kFallback is the default, so any path that sets no other result, a thrown exception
    // included, leads the caller to download the whole image.
    Result result = Result::kFallback;
    try
    {
        boost::system::error_code error;
        // Without a previous image the server is not asked for anything.
        if (basis.empty() || !fs::is_regular_file(basis, error))
        {
            reason = "no previous image";
        }
        else if (!LoadIndex(url, size, md5, reason) || !LocateBasisChunks(basis, reason))
        {
            // A stop during the basis scan sets mStopped, which turns the failure into kStopped
            // instead of a fallback, so the parts are kept.
            result = mStopped ? Result::kStopped : Result::kFallback;
        }
        else
        {
            const std::string parts = file + kPartsSuffix;
            const std::size_t slash = url.rfind('/');
            const std::string base = url.substr(0, slash + 1);
            result = FetchMissing(base, parts, reason);
            if (result == Result::kRebuilt)
            {
                // Assemble runs only once every missing chunk is in the parts folder; if it fails,
                // the result becomes a fallback, and the parts are removed with it.
                if (!Assemble(basis, parts, file + kRebuildSuffix, file, reason))
                {
                    result = Result::kFallback;
                }
            }
        }
    }
    catch (const std::exception& e)
    {
        reason = e.what();
        result = Result::kFallback;
    }

    switch (result)
    {
        case Result::kRebuilt:
            Log(ELogLevel::kInfo, "Delta rebuilt ", fs::path(file), " fetching ", mFetched, " of ",
                size, " bytes");
            // After a rebuild the parts, the rebuild file and the index beside file are no longer
            // needed.
            RemoveLeftovers(file);
            break;
        case Result::kStopped:
            // The verified parts stay for the next run.
            Log(ELogLevel::kInfo, "Delta stopped after ", mFetched, " bytes",
                reason.empty() ? std::string() : ": " + reason);
            break;
        case Result::kFallback:
            Log(ELogLevel::kWarning, "No delta for ", RedactUrl(url), ": ", reason,
                "; downloading the whole image");
            // A fallback also clears the parts, so the next delta attempt starts with none.
            RemoveLeftovers(file);
            break;
    }
    return result;
}

int DeltaDownload::Fetch(const std::string& url, std::size_t maxSize, std::string& body)
{
    body.clear();
    // Every request starts at byte 0, so a body cut short by an earlier call is never resumed.
    mClient.StartingAt(0).Setup(url);
    if (!mClient.HasSetupSucceeded())
    {
        const int status = mClient.GetResponseStatus();
        // A failed setup returns the server's status, or -1 when there was none.
        return status != 0 ? status : -1;
    }
    // A non-200 answer returns its status; a missing or oversized declared length returns -3
    // before any byte is read.
    if (mClient.GetResponseStatus() != 200 || mClient.GetTotalLenght() < 0 ||
        mClient.GetTotalLenght() > static_cast<std::int64_t>(maxSize))
    {
        // The body is left unread: the client drops the connection at its next request.
        return mClient.GetResponseStatus() != 200 ? mClient.GetResponseStatus() : -3;
    }
    std::ostringstream out;
    // mFetched becomes its value before the call plus this body's position, so the counter sums
    // every body fetched in the run.
    const std::int64_t before = mFetched;
    while (mClient.HasBytesToRead())
    {
        if (mClient.Read(out) == 0)
        {
            break;
        }
        mFetched = before + mClient.GetPosition();
        // Progress counts chunk bytes only. mToFetch stays 0 while the index and signature are
        // fetched, so those bytes move no progress. For example, mProgressBase 5000, mFetched
        // 25000 and mToFetch 80000 give 0.25.
        if (mToFetch > 0)
        {
            mProgress = std::min(
                1.0, static_cast<double>(mFetched - mProgressBase) / static_cast<double>(mToFetch));
        }
        if (mStopRequested && mStopRequested())
        {
            return -2;
        }
        // A second size check on the bytes actually received, since the declared length is only
        // what the server said.
        if (static_cast<std::size_t>(out.tellp()) > maxSize)
        {
            return -3;
        }
    }
    // Reading ended without a finished transfer, for example when the connection was cut; -1 is
    // what FetchMissing treats as a pause.
    if (mClient.GetResult() != HttpClient::kResultFinished)
    {
        return -1;
    }
    body = out.str();
    return 0;
}

bool DeltaDownload::LoadIndex(const std::string& url, std::int64_t size, const std::string& md5,
                              std::string& reason)
{
    IPC::PackageSignature keys;
    // The keys are loaded before any request, so a build that trusts no key never asks the server
    // for an index.
    const std::string pem = TrustedKeys();
    if (pem.empty() || !keys.LoadKeys(pem))
    {
        reason = "this build trusts no signing key";
        return false;
    }
    std::string text;
    // No larger index than one of an image of the described size is fetched.
    const int status = Fetch(url + DeltaIndex::kSuffix, DeltaIndex::MaxIndexSize(size), text);
    if (status != 0)
    {
        reason = "no index (" + std::to_string(status) + ")";
        return false;
    }
    std::string signature;
    // The signature is a sibling file at the index URL plus the signature suffix, capped at the
    // signature's fixed size.
    const int signatureStatus = Fetch(url + DeltaIndex::kSuffix + IPC::PackageSignature::kSuffix,
                                      IPC::PackageSignature::kSize, signature);
    if (signatureStatus != 0)
    {
        reason = "no index signature (" + std::to_string(signatureStatus) + ")";
        return false;
    }
    // The signature covers the exact bytes fetched, magic line included.
    if (!keys.Verify(reinterpret_cast<const unsigned char*>(text.data()), text.size(), signature))
    {
        reason = "the index's signature is not one of a trusted key";
        return false;
    }
    // Only the signed bytes are decompressed, within the bound of the described size.
    std::string parseError;
    if (!mIndex.Parse(text, size, parseError))
    {
        reason = "a signed index that cannot be read (" + parseError + ")";
        return false;
    }
    // A server size of 0 or less skips the size check, but the MD5 must always match, so a
    // correctly signed index of another image is refused.
    if ((size > 0 && mIndex.mSize != size) || mIndex.mMD5 != ToLower(md5))
    {
        reason = "the index describes another image than the server's description";
        return false;
    }
    // mIndexText is set only here, after every check, so VerifiedIndexText stays empty whenever
    // the index is refused.
    mIndexText = std::move(text);
    return true;
}

bool DeltaDownload::LocateBasisChunks(const std::string& basis, std::string& reason)
{
    mBasisChunks.clear();
    // The hashes the new image needs; only these are recorded from the basis.
    std::unordered_set<std::string> wanted;
    for (const DeltaIndex::Chunk& chunk : mIndex.mChunks)
    {
        wanted.insert(chunk.mHash);
    }
    DeltaIndex kept;
    std::string keptError;
    // A missing, unreadable or mismatched kept index is no failure: the basis is cut and hashed
    // instead, at the cost of reading it whole.
    if (!ReadKeptIndex(basis, kept, keptError))
    {
        Log(ELogLevel::kInfo, "Delta: cutting the previous image (", keptError, ")");
        return ScanBasis(basis, wanted, reason);
    }
    // Only where to look: Assemble checks every chunk it reads against the new index's hash.
    for (const DeltaIndex::Chunk& chunk : kept.mChunks)
    {
        if (wanted.count(chunk.mHash) != 0)
        {
            // emplace keeps the first place found for a hash, so a hash listed again in the kept
            // index does not replace it.
            mBasisChunks.emplace(chunk.mHash, Place{chunk.mOffset, chunk.mLength});
        }
    }
    mUsedKeptIndex = true;
    return true;
}

bool DeltaDownload::ReadKeptIndex(const std::string& basis, DeltaIndex& kept,
                                  std::string& reason) const
{
    const fs::path file = DeltaBasis::IndexFor(basis);
    boost::system::error_code error;
    if (!fs::is_regular_file(file, error))
    {
        reason = "it has no index";
        return false;
    }
    // The basis's own size bounds both the kept index's file length and what Parse accepts, and
    // the index must describe exactly that size.
    const std::uintmax_t basisSize = fs::file_size(basis, error);
    if (error)
    {
        reason = "it cannot be measured";
        return false;
    }
    const auto bound = static_cast<std::int64_t>(basisSize);
    const std::uintmax_t length = fs::file_size(file, error);
    std::string text;
    // The file length is checked against MaxIndexSize before anything is read, so an oversized
    // file is never loaded; ReadFile then requires exactly that length.
    if (error || length > DeltaIndex::MaxIndexSize(bound) ||
        !ReadFile(file.string(), static_cast<std::size_t>(length), text))
    {
        reason = "its index cannot be read";
        return false;
    }
    std::string parseError;
    if (!kept.Parse(text, bound, parseError))
    {
        reason = "its index cannot be read: " + parseError;
        return false;
    }
    if (kept.mSize != bound)
    {
        reason = "its index is of another image";
        return false;
    }
    return true;
}

bool DeltaDownload::ScanBasis(const std::string& basis,
                              const std::unordered_set<std::string>& wanted, std::string& reason)
{
    std::string readError;
    const bool cut = DeltaChunker::CutFile(
        basis,
        [this, &wanted](std::int64_t offset, const unsigned char* data, std::size_t length)
        {
            // Each basis chunk, cut with the maker's constants, is hashed, and only hashes in
            // wanted are recorded, at the first offset where they occur.
            const std::string hash = DeltaIndex::SHA256(data, length);
            if (wanted.count(hash) != 0)
            {
                mBasisChunks.emplace(hash, Place{offset, static_cast<std::uint32_t>(length)});
            }
            // The stop is polled after each chunk; returning false makes CutFile fail, and Run
            // reads mStopped to report kStopped.
            mStopped = mStopRequested && mStopRequested();
            return !mStopped;
        },
        readError);
    if (!cut)
    {
        reason = "the previous image cannot be read (" + readError + ")";
        return false;
    }
    return true;
}

DeltaDownload::Result DeltaDownload::FetchMissing(const std::string& base, const std::string& parts,
                                                  std::string& reason)
{
    // create_directories takes no error_code, so a folder that cannot be made throws, and Run
    // catches it as a fallback.
    fs::create_directories(parts);
    std::vector<const DeltaIndex::Chunk*> missing;
    std::unordered_set<std::string> seen;
    for (const DeltaIndex::Chunk& chunk : mIndex.mChunks)
    {
        // Skips chunks the basis holds and repeats of a hash already listed, so a chunk used twice
        // in the image is fetched once.
        if (mBasisChunks.count(chunk.mHash) != 0 || !seen.insert(chunk.mHash).second)
        {
            continue;
        }
        boost::system::error_code error;
        const fs::path part = fs::path(parts) / chunk.mHash;
        // A kept part of the exact chunk length counts as present, and a missing part fails this
        // test; either way, Assemble checks the bytes again.
        if (fs::file_size(part, error) == chunk.mLength && !error)
        {
            continue;
        }
        missing.push_back(&chunk);
        // mToFetch sums stored lengths, the bytes actually transferred, so progress reaches 1 with
        // the last chunk.
        mToFetch += chunk.mStoredLength;
    }
    Log(ELogLevel::kInfo, "Delta: ", mIndex.mChunks.size(), " chunks, ", missing.size(),
        " to fetch (", mToFetch, " bytes of ", mIndex.mSize, ")");
    // With nothing to fetch, progress shows complete at once; mProgressBase leaves out the index
    // and signature bytes already counted in mFetched.
    mProgress = mToFetch > 0 ? 0.0 : 1.0;
    mProgressBase = mFetched;

    std::string stored;
    std::string data;
    for (const DeltaIndex::Chunk* chunk : missing)
    {
        // The stored length serves as the size cap here and, below, as the exact size the body
        // must have.
        const int status =
            Fetch(base + DeltaIndex::kChunkFolder + chunk->mHash, chunk->mStoredLength, stored);
        if (status == -2)
        {
            return Result::kStopped;
        }
        if (status == -1)
        {
            // A lost connection, as a full download meets it: paused, resumed by the next order
            // from the parts kept so far.
            reason = "the connection was lost";
            return Result::kStopped;
        }
        // Any other status, such as an HTTP error or -3 for an oversized body, or a body of
        // another length, ends in a fallback.
        if (status != 0 || stored.size() != chunk->mStoredLength)
        {
            reason = "chunk " + chunk->mHash + " cannot be fetched (" + std::to_string(status) +
                     ", " + std::to_string(stored.size()) + " bytes)";
            return Result::kFallback;
        }
        // Unstore turns the stored form back into mLength bytes, and their SHA-256 must be the
        // chunk's hash in the index.
        if (!DeltaIndex::Unstore(stored, chunk->mLength, data) ||
            DeltaIndex::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
                chunk->mHash)
        {
            reason = "chunk " + chunk->mHash + " is not the chunk of that hash";
            return Result::kFallback;
        }
        const std::string part = (fs::path(parts) / chunk->mHash).string();
        // The part is written under a .new name and then renamed, so a file under the hash name
        // was written in full; a stop mid-write leaves only the .new file for the next run to
        // overwrite.
        if (!WriteFile(part + ".new", data))
        {
            reason = "cannot write " + part;
            return Result::kFallback;
        }
        fs::rename(part + ".new", part);
    }
    return Result::kRebuilt;
}

bool DeltaDownload::Assemble(const std::string& basis, const std::string& parts,
                             const std::string& output, const std::string& file,
                             std::string& reason)
{
    const int source = ::open(basis.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
    {
        reason = "the previous image cannot be opened";
        return false;
    }
    boost::system::error_code error;
    // A rebuild file left by an earlier run is removed before the sink opens its own.
    fs::remove(output, error);
    // Reports the sink's errno, or EIO when the sink recorded none.
    const auto writeError = [this, &output]
    {
        return "cannot write " + output + ": " +
               std::strerror(mOutput.Error() != 0 ? mOutput.Error() : EIO);
    };
    bool good = mOutput.Open(output, 0);
    if (!good)
    {
        reason = writeError();
    }
    std::string data;
    for (std::size_t i = 0; good && i < mIndex.mChunks.size(); ++i)
    {
        const DeltaIndex::Chunk& chunk = mIndex.mChunks[i];
        const auto place = mBasisChunks.find(chunk.mHash);
        // A basis chunk is read only if its place has the length the index gives; any other chunk
        // comes from its part file, which must be exactly mLength bytes.
        const bool read =
            place != mBasisChunks.end()
                ? place->second.mLength == chunk.mLength &&
                      ReadAt(source, place->second.mOffset, chunk.mLength, data)
                : ReadFile((fs::path(parts) / chunk.mHash).string(), chunk.mLength, data);
        // Every chunk is checked as it is copied: the previous image or a kept part may have
        // changed since it was looked at, and a kept index only says where a chunk was. The
        // signed index binds each chunk's SHA-256 and their order, so the bytes handed to the
        // sink are the maker's image; the sink's MD5, size and identity then cover the file.
        if (!read || DeltaIndex::SHA256(reinterpret_cast<const unsigned char*>(data.data()),
                                        data.size()) != chunk.mHash)
        {
            reason =
                place != mBasisChunks.end() ? "the previous image changed" : "a kept chunk changed";
            good = false;
            break;
        }
        const auto length = static_cast<std::streamsize>(data.size());
        // A short sputn means the sink could not take the bytes; the loop then ends at its next
        // test of good.
        if (mOutput.sputn(data.data(), length) != length)
        {
            reason = writeError();
            good = false;
        }
    }
    ::close(source);
    // The sink's descriptors follow the file: its flush, size check and identity are taken where
    // the image now lies, as for a full download.
    bool renamed = false;
    if (good)
    {
        fs::rename(output, file, error);
        renamed = !error;
        if (!renamed)
        {
            reason = "cannot rename " + output + ": " + error.message();
            good = false;
        }
    }
    if (good && !mOutput.Finish())
    {
        reason = writeError();
        good = false;
    }
    if (!good)
    {
        mOutput.Close();
        // renamed tells which path now holds the partial image, so that path is the one removed.
        fs::remove(renamed ? file : output, error);
    }
    return good;
}

}  // namespace Norvane::UpdateManager
