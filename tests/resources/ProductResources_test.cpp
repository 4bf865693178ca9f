#include "updatemanager/src/resources/ProductResources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "support/LogCapture.h"

namespace
{

using Norvane::Testing::LogCapture;
using Norvane::UpdateManager::ProductResources;
using ::testing::HasSubstr;

boost::property_tree::ptree Json(const std::string& text)
{
    std::istringstream stream(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

TEST(ProductResources, CreatePathPutsTypeFirst)
{
    EXPECT_EQ(ProductResources::CreatePath("myproduct", "soft", "mac", "latest"),
              "/api/resources/soft/myproduct/mac/latest");
}

TEST(ProductResources, Envelopes)
{
    const struct
    {
        const char* json;
        bool valid;
        const char* log;  // expected message text, empty for none
    } cases[] = {
        {R"({"total": 1, "resources": [{"name": "first"}]})", true, ""},
        {R"({"total": "1", "resources": [{"name": "first"}]})", true, ""},
        {R"({"total": 2, "resources": [{"name": "first"}, {"name": "second"}]})", true, ""},
        {R"({"total": 1, "resources": {"a": {"name": "first"}}})", true, ""},
        {R"({"total": 2, "resources": [{"name": "first"}]})", false,
         "| Invalid resources: got 1 while total indicates 2\n"},
        {R"({"total": -1, "resources": [{"name": "first"}]})", false,
         "| Invalid resources: got 1 while total indicates -1\n"},
        {R"({"total": 0, "resources": []})", false, "| warning | Resource is empty\n"},
        {R"({"total": 3, "resources": []})", false, "| warning | Resource is empty\n"},
        {R"({"resources": [{"name": "first"}]})", false,
         "| Error in resource parsing: No such node (total)\n"},
        {R"({"total": 1})", false, "| Error in resource parsing: No such node (resources)\n"},
        {R"({"total": "one", "resources": [{"name": "first"}]})", false,
         "| Error in resource parsing: conversion of data to type"},
    };
    for (const auto& c : cases)
    {
        LogCapture capture({"update_manager"});
        const ProductResources resources(Json(c.json));
        const std::string log = capture.Stop();
        EXPECT_EQ(resources.IsValidResources(), c.valid) << c.json;
        if (c.valid)
        {
            EXPECT_EQ(resources.GetProductProperties().get<std::string>("name"), "first") << c.json;
            EXPECT_EQ(log.find("update_manager"), std::string::npos) << log;
        }
        else
        {
            EXPECT_TRUE(resources.GetProductProperties().empty()) << c.json;
            EXPECT_THAT(log, HasSubstr(c.log)) << c.json;
        }
    }
}

TEST(ProductResources, InitJudgesEachAnswerAlone)
{
    ProductResources resources(Json(R"({"total": 1, "resources": [{"name": "first"}]})"));
    ASSERT_TRUE(resources.IsValidResources());
    resources.Init(Json(R"({"total": 0, "resources": []})"));
    EXPECT_FALSE(resources.IsValidResources());
    EXPECT_TRUE(resources.GetProductProperties().empty());
}

TEST(ProductResources, ShowWritesIndentedTree)
{
    const ProductResources resources(
        Json(R"({"total": 1, "resources": [{"name": "n", "links": {"href": "h"}}]})"));
    testing::internal::CaptureStdout();
    resources.Show();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "+ :  {\n"
              " +name : n {\n"
              " }\n"
              " +links :  {\n"
              "  +href : h {\n"
              "  }\n"
              " }\n"
              "}\n");
}

}  // namespace
