#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "interprocess/src/IPCDictionary.h"

namespace Norvane::IPC
{

// One message on a link socket: a 32-bit big-endian length, then that many bytes of body:
// the message id (64-bit big-endian), a flags byte and the serialized dictionary.
class IPCFrame
{
public:
    // The sender waits for a reply carrying the same id.
    static constexpr std::uint8_t kExpectsReply = 1;
    // The frame answers the request of the same id.
    static constexpr std::uint8_t kIsReply = 2;
    static constexpr std::size_t kHeaderSize = 4;
    // Bodies above this size are refused; the link carries short commands and answers.
    static constexpr std::uint32_t kMaxBodySize = 1u << 20;
    static constexpr std::uint32_t kMinBodySize = 8 + 1 + 4;

    // The whole frame, header included.
    static std::string Encode(std::uint64_t id, std::uint8_t flags,
                              const IPCDictionary& dictionary);
    // The body length announced by a header of kHeaderSize bytes.
    static std::uint32_t BodySize(const unsigned char* header);
    // Reads a body; false when it is malformed.
    static bool Decode(const std::string& body, IPCFrame& frame);

    std::uint64_t mId = 0;
    std::uint8_t mFlags = 0;
    IPCDictionary mDictionary;
};

}  // namespace Norvane::IPC
