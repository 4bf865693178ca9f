// Parses a package statement. An accepted statement is exactly its fields written out again: the
// signed text is the statement's text up to the signature's line, followed by that line alone,
// and it never passes the size bound; a refused one always says why and keeps nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "interprocess/src/PackageSignature.h"
#include "interprocess/src/PackageStatement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Norvane::IPC::PackageSignature;
    using Norvane::IPC::PackageStatement;
    const std::string text(reinterpret_cast<const char*>(data), size);
    PackageStatement statement;
    std::string reason;
    if (!statement.Parse(text, reason))
    {
        if (reason.empty() || !statement.SignedText().empty() || !statement.Signature().empty())
        {
            std::abort();
        }
        return 0;
    }
    const std::string& signedText = statement.SignedText();
    if (text.size() > PackageStatement::kMaxSize ||
        signedText != PackageStatement::SignedTextFor(statement.Size(), statement.Digest()) ||
        text.compare(0, signedText.size(), signedText) != 0 ||
        text.size() != signedText.size() + 2 * PackageSignature::kSize + 1 ||
        statement.Digest().size() != PackageStatement::kDigestSize ||
        statement.Signature().size() != PackageSignature::kSize || text.back() != '\n')
    {
        std::abort();
    }
    return 0;
}
