// The library exports its C calls and classes, and none of its internals.
#include "NetfilterTestUtil.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include "qg_testing/TestPaths.h"

namespace {

// Reads the library's dynamic symbol table with nm, reduces each line to its demangled name, and
// checks the resulting set twice: the listed interface names must be in it, and names from the
// internal namespace must not. The first check also guards the second, which would pass on an
// empty set if nm gave no output.
TEST(TnfeExports, InterfaceOnly)
{
    std::string symbols = tnfe_test::Shell(std::string("nm -D --defined-only -C ") + TNFE_LIB);
    std::istringstream in(symbols);
    std::string line;
    std::set<std::string> names;
    while (std::getline(in, line)) {
        // A line reads "address type name", so the name starts after the second space. Cutting
        // there and not at the last space keeps "CNetDataProxy::CNetDataProxy(short, char const*)"
        // whole.
        size_t b = line.find(' ', line.find(' ') + 1);
        if (b != std::string::npos) names.insert(line.substr(b + 1));
    }
    // Matches are exact: a function with C linkage shows as a bare name, while one with C++
    // linkage carries its parameter types, so changing either breaks the match.
    for (const char* name : {"NC_NatInit",
                             "NC_NatClean",
                             "NC_NatUpdatePolicy",
                             "TNFE_Init",
                             "TNFE_AddNetRule",
                             "TNFE_AddNetRuleList",
                             "TNFE_AddNetRuleBatch",
                             "TNFE_DelNetRule",
                             "TNFE_CleanNetRule",
                             "TNFE_AddRedirectRule",
                             "TNFE_AddRedirectRuleList",
                             "TNFE_DelRedirectRule",
                             "TNFE_CleanRedirectRule",
                             "TNFE_DisableNetWork",
                             "TNFE_EnableNetWork",
                             "TNFE_Finish",
                             "TNFE_PermitDNS",
                             "TNFE_CreatRuleChain",
                             "gs_stTNFELock",
                             "NetCapRuleChain",
                             "daemon_init",
                             "already_running",
                             "lock_file",
                             "sigaction_reg",
                             "SigFunc",
                             "ReadNetcapPort",
                             "CNetCapRuleMgr::Instance()",
                             "CNetCapRuleMgr::StartCap(int)",
                             "CNetCapRuleMgr::StopCap()",
                             "CTask::Start()",
                             "CNetDataProxy::CNetDataProxy(short, char const*)",
                             "CNetConn::CNetConn(int, sockaddr_in)"}) {
        EXPECT_EQ(1u, names.count(name)) << "missing " << name;
    }
    for (const std::string& name : names) {
        // Searching the whole name also catches internal types used as parameters or template
        // arguments.
        EXPECT_EQ(std::string::npos, name.find("tnfe::")) << "internal symbol exported: " << name;
        EXPECT_NE(0u, name.compare(0, 4, "RunC")) << name;
    }
}

}  // namespace
