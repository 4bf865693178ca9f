// Decodes the body of one frame of the helper link. A body that decodes re-encodes to the same
// number of bytes with the same id and flags, and that encoding decodes and re-encodes to itself.
// (Members may arrive in any key order; the encoder writes them sorted by key.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "interprocess/src/IPCFrame.h"

using Norvane::IPC::IPCFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    if (size >= IPCFrame::kHeaderSize)
    {
        // The length prefix is read from any four bytes; it must never exceed what it says.
        (void)IPCFrame::BodySize(data);
    }
    IPCFrame frame;
    if (!IPCFrame::Decode(body, frame))
    {
        return 0;
    }
    const std::string encoded = IPCFrame::Encode(frame.mId, frame.mFlags, frame.mDictionary);
    const std::string encodedBody = encoded.substr(IPCFrame::kHeaderSize);
    IPCFrame again;
    if (encodedBody.size() != body.size() || encodedBody.compare(0, 9, body, 0, 9) != 0 ||
        IPCFrame::BodySize(reinterpret_cast<const unsigned char*>(encoded.data())) != body.size() ||
        !IPCFrame::Decode(encodedBody, again) ||
        IPCFrame::Encode(again.mId, again.mFlags, again.mDictionary) != encoded)
    {
        std::abort();
    }
    return 0;
}
