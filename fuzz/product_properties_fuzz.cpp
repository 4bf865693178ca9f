// Turns one resource's product properties (JSON) into a product description, as the update
// manager does for the product "demo" at version 1.0.0.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductDescriptionFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream body(std::string(reinterpret_cast<const char*>(data), size));
    boost::property_tree::ptree properties;
    try
    {
        boost::property_tree::read_json(body, properties);
    }
    catch (const boost::property_tree::json_parser_error&)
    {
        return 0;
    }
    Norvane::UpdateManager::ProductDescriptionFactory factory;
    Norvane::UpdateManager::ProductDescription description;
    if (factory.Create("demo", "application", "1.0.0", properties, description) &&
        description.mSku != "demo")
    {
        std::abort();
    }
    return 0;
}
