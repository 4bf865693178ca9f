/*
 * Builds the two-member dictionary for one message: the sender's name goes in as a string, and the
 * body goes in as data.
 */
#include "IPCCommon.h"

namespace Norvane::IPC
{

IPCDictionary CreateMessage(const std::string& source, const std::string& message)
{
    IPCDictionary dictionary;
    dictionary.SetString(kPropertySource, source);
    dictionary.SetData(kPropertyMessage, message);
    return dictionary;
}

}  // namespace Norvane::IPC
