/*
 * Checks how commandParams turns a POST body into the parameters of a command. One helper runs it
 * on a body, the other lets httplib's own query parser read the same text, and the two results
 * must match. Further tests fix which of several equal names counts, and that parameters already
 * in the request put the body aside.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/command_parser.h"
#include "web/traffic_dump.h"

namespace lumivane {
namespace {

httplib::Params bodyParamsOf(const std::string& body) {
    httplib::Request request;
    request.method = "POST";
    request.body = body;
    httplib::Params kept;
    // commandParams may hand back a reference to kept, so returning by value copies the result
    // before kept goes out of scope.
    return commandParams(request, kept);
}

// The library's own reading of the body, cut down to the names a command reads.
httplib::Params libraryReading(const std::string& body) {
    httplib::Params all;
    httplib::detail::parse_query_text(body, all);
    httplib::Params commandNames;
    for (const auto& [name, value] : all) {
        if (name == "InitDLL" || name == "DLLToken" || name == "ExecMethod" || isParamName(name)) {
            commandNames.emplace(name, value);
        }
    }
    return commandNames;
}

TEST(CommandParams, ABodyIsReadAsTheLibraryReadsAQuery) {
    for (const std::string body : {
             "InitDLL=TPM",
             "DLLToken=5&ExecMethod=GetVersion&Param1=a+b%21&Param9=%E4%B8%AD",
             "Param%31=encoded+name&ExecMethod=sign",
             " DLLToken = 7 &\tExecMethod=x=y=z& Param2 &Param3=",
             "=no+name&&&DLLToken=1&other=ignored&_=1700000000",
             "Param10=not+a+param&Param0=neither&param1=nor&DLLToken=2",
         }) {
        SCOPED_TRACE(body);
        EXPECT_EQ(bodyParamsOf(body), libraryReading(body));
    }
}

TEST(CommandParams, OneEntryPerNameAsTheCommandReadsIt) {
    const httplib::Params expected{
        {"DLLToken", "1"}, {"ExecMethod", "second"}, {"InitDLL", "TPM"}, {"Param1", "c"}};
    // InitDLL and DLLToken keep their first value, ExecMethod and Param1 their last.
    EXPECT_EQ(bodyParamsOf("InitDLL=TPM&DLLToken=1&ExecMethod=first&Param1=a&InitDLL=CAPI&DLLToken=2&Param1=b&"
                           "ExecMethod=second&Param1=c"),
              expected);
}

TEST(CommandParams, ManyPairsCostNoEntries) {
    std::string body;
    for (int i = 0; body.size() < (size_t{4} << 20); ++i) body += "&a" + std::to_string(i) + "=&Param1=" + std::to_string(i);
    body += "&ExecMethod=GetVersion";
    const auto params = bodyParamsOf(body);
    ASSERT_EQ(params.size(), 2U);
    EXPECT_EQ(params.find("ExecMethod")->second, "GetVersion");
    // The last Param1 ends at the & before ExecMethod: in Param1=42&ExecMethod the 7 skips the
    // name and its =, and 42 remains.
    EXPECT_EQ(params.find("Param1")->second, body.substr(body.rfind("Param1=") + 7, body.rfind('&') - body.rfind("Param1=") - 7));
}

TEST(CommandParams, TheRequestsOwnParametersComeFirst) {
    httplib::Request request;
    request.params.emplace("DLLToken", "3");
    request.body = "DLLToken=4";
    httplib::Params kept;
    // Equal addresses show that the request's own map is returned, not a copy.
    EXPECT_EQ(&commandParams(request, kept), &request.params);
    EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace lumivane
