#include "ProductResources.h"

#include <exception>
#include <iostream>

#include "basictools/logger/CLog.h"

namespace Norvane::UpdateManager
{

namespace
{

const char* const kCategory = "update_manager";

}  // namespace

ProductResources::ProductResources(const boost::property_tree::ptree& answer)
{
    Init(answer);
}

std::string ProductResources::CreatePath(const std::string& sku, const std::string& type,
                                         const std::string& platform, const std::string& selector)
{
    return "/api/resources/" + type + "/" + sku + "/" + platform + "/" + selector;
}

void ProductResources::Init(const boost::property_tree::ptree& answer)
{
    CLog* log = CSingleton<CLog>::getInstance();
    // A second Init judges the new answer alone.
    mValid = false;
    mProductProperties.clear();
    try
    {
        const int total = answer.get<int>("total");
        const boost::property_tree::ptree resources = answer.get_child("resources");
        const std::size_t count = resources.size();
        if (count == 0)
        {
            log->buildLog(kCategory, ELogLevel::kWarning, "Resource is empty");
        }
        else if (total >= 0 && static_cast<std::size_t>(total) == count)
        {
            mValid = true;
            mProductProperties = resources.front().second;
        }
        else
        {
            log->buildLog(kCategory, ELogLevel::kError, "Invalid resources: ", "got ", count,
                          " while ", "total indicates ", total);
        }
    }
    catch (const std::exception& error)
    {
        log->buildLog(kCategory, ELogLevel::kError, "Error in resource parsing: ", error.what());
    }
    catch (...)
    {
        log->buildLog(kCategory, ELogLevel::kError, "Unknown error in resource parsing");
    }
}

void ProductResources::Show() const
{
    Show("", mProductProperties, 0);
}

void ProductResources::Show(const std::string& name, const boost::property_tree::ptree& tree,
                            int depth) const
{
    const std::string indent(static_cast<std::size_t>(depth), ' ');
    std::cout << indent << "+" << name << " : " << tree.data() << " {\n";
    for (const auto& child : tree)
    {
        Show(child.first, child.second, depth + 1);
    }
    std::cout << indent << "}\n";
}

}  // namespace Norvane::UpdateManager
