#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "DeltaIndex.h"
#include "HashingFileSink.h"

namespace Norvane::UpdateManager
{

class HttpClient;

// Rebuilds a new installer image from the previous one (the basis) and the chunks it lacks,
// fetched as static files beside the image on the server (see DeltaIndex). Runs on the download
// worker, before and instead of the full download; whatever goes wrong (no index, a signature
// that no trusted key made, another image's index, no basis, a chunk whose hash is wrong, a
// rebuilt image that differs) ends as kFallback with one log line saying why, and the caller
// downloads the whole image. Nothing that fails a check is ever left at the download's path.
//
// Chunks fetched are kept, verified, in "<file>.parts/" until the image is rebuilt, so that a
// stopped run, or one whose connection was lost while fetching chunks (kStopped, as a full
// download pauses), resumes without fetching them again. The image is written to
// "<file>.rebuild" through the download's hashing sink, which takes its MD5 from the bytes
// written as they reach the file; it is renamed to the download's path once every byte is written
// and flushed. Each chunk is checked against its SHA-256 in the signed index before it is
// written, so the image needs no whole-image hash of its own: the caller checks the sink's size
// and MD5 against the server's description, as for a full download.
class DeltaDownload
{
public:
    enum class Result
    {
        kRebuilt,
        kStopped,
        kFallback
    };

    static constexpr const char* kPartsSuffix = ".parts";
    static constexpr const char* kRebuildSuffix = ".rebuild";

    // The trusted keys (PEM) that index signatures must match: the keys built into the program,
    // unless a test replaced them. Empty: no delta.
    static std::string TrustedKeys();
    static void SetTrustedKeysForTesting(const std::string& pem);

    // client: the worker's HTTP client. progress: set to the fraction of the bytes to fetch
    // that have come. stopRequested: asked between reads; true ends the run as kStopped.
    DeltaDownload(HttpClient& client, std::atomic<double>& progress,
                  std::function<bool()> stopRequested);

    // url: the full image's URL (with its scheme); file: the download's path; basis: the
    // previous image of the product (may be missing); size and md5: the server's description
    // of the image, which the index must match.
    Result Run(const std::string& url, const std::string& file, const std::string& basis,
               std::int64_t size, const std::string& md5);

    // Bytes fetched by the last Run: the index, its signature and the chunks (bodies only).
    std::int64_t FetchedBytes() const { return mFetched; }
    // Bytes that the last Run had to fetch after its basis and kept parts.
    std::int64_t BytesToFetch() const { return mToFetch; }
    // Whether the last Run found the basis's chunks through the index kept beside it (true) or
    // by cutting the basis.
    bool UsedKeptIndex() const { return mUsedKeptIndex; }
    // The signed index of the image that the last Run fetched and verified (also when it fell
    // back afterwards), as its bytes and parsed; empty bytes when there was none.
    const std::string& VerifiedIndexText() const { return mIndexText; }
    const DeltaIndex& VerifiedIndex() const { return mIndex; }

    // After kRebuilt: the sink that wrote the image, finished, whose MD5, size and identity
    // describe the file at the download's path; the caller checks them and closes it.
    HashingFileSink& Output() { return mOutput; }

    // Removes the parts folder, the rebuild file and the index beside a download's path.
    static void RemoveLeftovers(const std::string& file);

private:
    struct Place
    {
        std::int64_t mOffset = 0;
        std::uint32_t mLength = 0;
    };

    // Fetches url into body (at most maxSize bytes); 0 on success, else the HTTP status (-1 for
    // no answer or a body cut short, -2 for a stop, -3 for a body over maxSize).
    int Fetch(const std::string& url, std::size_t maxSize, std::string& body);
    bool LoadIndex(const std::string& url, std::int64_t size, const std::string& md5,
                   std::string& reason);
    // Finds where the basis holds the chunks of the index: through the index kept beside it when
    // that one is readable and of the basis's size, else by cutting and hashing the basis.
    bool LocateBasisChunks(const std::string& basis, std::string& reason);
    bool ReadKeptIndex(const std::string& basis, DeltaIndex& kept, std::string& reason) const;
    bool ScanBasis(const std::string& basis, const std::unordered_set<std::string>& wanted,
                   std::string& reason);
    Result FetchMissing(const std::string& base, const std::string& parts, std::string& reason);
    // Writes the image to output through mOutput, checking every chunk on its way in, renames it
    // to file and flushes it; on failure neither output nor file is left.
    bool Assemble(const std::string& basis, const std::string& parts, const std::string& output,
                  const std::string& file, std::string& reason);

    HttpClient& mClient;
    std::atomic<double>& mProgress;
    std::function<bool()> mStopRequested;
    DeltaIndex mIndex;
    // The bytes of mIndex as fetched, once its signature and description are checked; empty
    // before.
    std::string mIndexText;
    bool mUsedKeptIndex = false;
    HashingFileSink mOutput;
    // Where the basis holds each chunk hash.
    std::unordered_map<std::string, Place> mBasisChunks;
    std::int64_t mFetched = 0;
    std::int64_t mToFetch = 0;
    // mFetched when the chunks began: progress counts the chunks' bytes only.
    std::int64_t mProgressBase = 0;
    bool mStopped = false;
};

}  // namespace Norvane::UpdateManager
