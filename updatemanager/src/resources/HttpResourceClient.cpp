/*
 * Fetches a URL through the inherited HttpClient calls in their required order (Setup, the success
 * check, a Read loop, then GetResult) into a string stream. It then parses that stream as JSON,
 * and turns the stage that failed into the one-line text of mFailure.
 */
#include "HttpResourceClient.h"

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
    // Cleared first, so that a successful Get leaves GetFailure empty and a failed one reports
    // only this call's cause.
    mFailure.clear();
    Setup(url);
    if (!HasSetupSucceeded())
    {
        // A nonzero status means the server answered but Setup did not accept the answer; zero
        // means no response came, so the error text says why.
        if (GetResponseStatus() != 0)
        {
            mFailure =
                "server answered " + std::to_string(GetResponseStatus()) + " for " + RedactUrl(url);
            log->buildLog("web", ELogLevel::kError, mFailure);
        }
        else
        {
            mFailure = "cannot reach " + RedactUrl(url) + ": " + GetErrorText();
        }
        return false;
    }
    while (HasBytesToRead())
    {
        Read(body);
    }
    // HasBytesToRead has set the final code by now; any code but finished means the body is
    // incomplete, and it is not parsed.
    if (GetResult() != kResultFinished)
    {
        mFailure = "the answer from " + RedactUrl(url) + " was cut short";
        return false;
    }
    try
    {
        boost::property_tree::read_json(body, tree);
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        log->buildLog("web", ELogLevel::kError, "Invalid json format Response: ", error.message());
        mFailure = "invalid answer from " + RedactUrl(url) + ": " + error.message();
        return false;
    }
    return true;
}

}  // namespace Norvane::UpdateManager
