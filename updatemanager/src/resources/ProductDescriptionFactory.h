#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

#include "ProductDescription.h"

namespace Norvane::UpdateManager
{

// Turns the product properties of a resources-server answer into a ProductDescription.
class ProductDescriptionFactory
{
public:
    virtual ~ProductDescriptionFactory() = default;

    // Fills description from properties after checking that they describe sku; writes any
    // release notes to "<resources folder>temp/<sku>.html". True when the description was filled;
    // on false the caller discards it (it may be filled in part). Logs each failure once.
    virtual bool Create(const std::string& sku, const std::string& type,
                        const std::string& localVersion,
                        const boost::property_tree::ptree& properties,
                        ProductDescription& description);
    // Why the last Create failed, in one line; empty after a success.
    const std::string& GetFailure() const { return mFailure; }

protected:
    std::string mFailure;
};

}  // namespace Norvane::UpdateManager
