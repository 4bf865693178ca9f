/*
 * Turns an id, flags and dictionary into a length-prefixed frame, and reads a body back. A reader
 * takes the four-byte header, learns from BodySize how many bytes follow, and passes exactly those
 * to Decode.
 */
#include "IPCFrame.h"

namespace Norvane::IPC
{

std::string IPCFrame::Encode(std::uint64_t id, std::uint8_t flags, const IPCDictionary& dictionary)
{
    // The header starts as zeros because the body's length is known only once the dictionary is
    // serialized.
    std::string frame(kHeaderSize, '\0');
    for (int shift = 56; shift >= 0; shift -= 8)
    {
        frame.push_back(static_cast<char>((id >> shift) & 0xFFu));
    }
    frame.push_back(static_cast<char>(flags));
    dictionary.Serialize(frame);
    const std::uint32_t bodySize = static_cast<std::uint32_t>(frame.size() - kHeaderSize);
    for (std::size_t i = 0; i < kHeaderSize; ++i)
    {
        // Big-endian: a 300-byte body gives header bytes 00 00 01 2C.
        frame[i] = static_cast<char>((bodySize >> (24 - 8 * i)) & 0xFFu);
    }
    return frame;
}

std::uint32_t IPCFrame::BodySize(const unsigned char* header)
{
    return (static_cast<std::uint32_t>(header[0]) << 24) |
           (static_cast<std::uint32_t>(header[1]) << 16) |
           (static_cast<std::uint32_t>(header[2]) << 8) | static_cast<std::uint32_t>(header[3]);
}

bool IPCFrame::Decode(const std::string& body, IPCFrame& frame)
{
    // kMinBodySize covers the id, flags and the dictionary's count, so the fixed reads below stay
    // in bounds.
    if (body.size() < kMinBodySize)
    {
        return false;
    }
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < 8; ++i)
    {
        id = (id << 8) | static_cast<unsigned char>(body[i]);
    }
    const auto flags = static_cast<std::uint8_t>(body[8]);
    // Any flag bit besides the two known ones is refused; the dictionary starts after the 8-byte
    // id and the flags byte, and mId and mFlags change only when it parses.
    if ((flags & ~(kExpectsReply | kIsReply)) != 0 ||
        !IPCDictionary::Parse(body.data() + 9, body.size() - 9, frame.mDictionary))
    {
        return false;
    }
    frame.mId = id;
    frame.mFlags = flags;
    return true;
}

}  // namespace Norvane::IPC
