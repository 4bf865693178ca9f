#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace Norvane::UpdateManager
{

// The resources server's answer envelope {"total", "resources"}: checks it and keeps the first
// resource, the product properties. Never throws; failures are logged and leave it invalid.
class ProductResources
{
public:
    explicit ProductResources(const boost::property_tree::ptree& answer);

    // "/api/resources/" + type + "/" + sku + "/" + platform + "/" + selector, unencoded.
    static std::string CreatePath(const std::string& sku, const std::string& type,
                                  const std::string& platform, const std::string& selector);

    // Valid when "resources" has at least one element and "total" equals their number.
    void Init(const boost::property_tree::ptree& answer);

    bool IsValidResources() const { return mValid; }
    const boost::property_tree::ptree& GetProductProperties() const { return mProductProperties; }

    // Writes the product properties to standard output as an indented tree (diagnostics).
    void Show() const;
    void Show(const std::string& name, const boost::property_tree::ptree& tree, int depth) const;

private:
    bool mValid = false;
    boost::property_tree::ptree mProductProperties;
};

}  // namespace Norvane::UpdateManager
