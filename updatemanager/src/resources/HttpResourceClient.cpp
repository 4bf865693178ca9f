#include "HttpResourceClient.h"

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& tree,
                             const ProgressCallback& /*callback*/)
{
    CLog* log = CSingleton<CLog>::getInstance();
    std::stringstream body;
    Setup(url);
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
