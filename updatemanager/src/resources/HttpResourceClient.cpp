#include "HttpResourceClient.h"

#include <Poco/Exception.h>

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "RedactUrl.h"
#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& tree,
                             const ProgressCallback& /*callback*/)
{
    CLog* log = CSingleton<CLog>::getInstance();
    std::stringstream body;
    try
    {
        Setup(url);
    }
    catch (const Poco::SyntaxException& error)
    {
        // An address the URI parser rejects is reported like a failed connection.
        log->buildLog("web", ELogLevel::kError, "Error connecting to ", RedactUrl(url), ": ",
                      error.displayText());
        SetResult(kResultConnectionError);
        return false;
    }
    if (!HasSetupSucceeded())
    {
        return false;
    }
    while (HasBytesToRead())
    {
        Read(body);
    }
    if (GetResult() != kResultFinished)
    {
        return false;
    }
    try
    {
        boost::property_tree::read_json(body, tree);
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        log->buildLog("web", ELogLevel::kError, "Invalid json format Response: ", error.message());
        return false;
    }
    return true;
}

}  // namespace Norvane::UpdateManager
