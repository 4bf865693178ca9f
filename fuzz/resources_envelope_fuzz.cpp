// Reads the server's resources envelope as the resource client does (JSON text into a tree),
// then judges it. A valid envelope hands out the first resource's properties.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "updatemanager/src/resources/ProductResources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream body(std::string(reinterpret_cast<const char*>(data), size));
    boost::property_tree::ptree tree;
    try
    {
        boost::property_tree::read_json(body, tree);
    }
    catch (const boost::property_tree::json_parser_error&)
    {
        return 0;
    }
    const Norvane::UpdateManager::ProductResources resources(tree);
    if (resources.IsValidResources() && tree.get_child("resources").empty())
    {
        std::abort();  // an empty resource list is never valid
    }
    return 0;
}
