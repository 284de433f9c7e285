// The load-balancing server list read from its XML text.
#include <gtest/gtest.h>

#include <cstring>

#include "LoadServerList.h"

namespace {

struct Parsed {
    int ret;
    std::list<_st_LoadServerInfo> list;
};

Parsed Parse(CLoadServerList& l, const std::string& xml)
{
    Parsed p;
    l.SetLoadServerXml(xml.c_str(), static_cast<int>(xml.size()));
    p.ret = l.ParseData();
    l.GetLoadServerList(p.list);
    return p;
}

std::string Summary(const std::list<_st_LoadServerInfo>& list)
{
    std::string s;
    for (const _st_LoadServerInfo& i : list) {
        s += std::to_string(i.nLoad) + ":" + i.szIntraIp + ":" + std::to_string(i.nIntraPort) + "/" + i.szExtraIp +
             ":" + std::to_string(i.nExtraPort) + " ";
    }
    return s;
}

TEST(LoadServerListTest, ParsesSortsAndCarriesValuesOver)
{
    struct Row {
        const char* xml;
        int ret;
        std::string summary;
    } rows[] = {
        {"<info><Probe load=\"50\"><Addr type=\"Lan\" ip=\"10.0.0.1\" port=\"1\"/></Probe>"
         "<Probe load=\"10\"><Addr type=\"Lan\" ip=\"10.0.0.2\" port=\"2\"/></Probe>"
         "<Probe load=\"50\"><Addr type=\"Lan\" ip=\"10.0.0.3\" port=\"3\"/></Probe></info>",
         0, "10:10.0.0.2:2/:0 50:10.0.0.1:1/:0 50:10.0.0.3:3/:0 "},
        // Out-of-range loads are left out; a probe without a load takes the one before.
        {"<info><Probe><Addr type=\"Lan\" ip=\"a\"/></Probe><Probe load=\"100\"/><Probe load=\"-1\"/>"
         "<Probe load=\"65541\"><Addr ip=\"b\"/></Probe></info>",
         0, "0:a:0/:0 5:b:0/:0 "},
        // An Addr without a type uses the type before it, across probes; a
        // probe listing only a Lan address keeps the internet address before.
        {"<info><Probe load=\"1\"><Addr type=\"Internet\" ip=\"x\" port=\"9\"/></Probe>"
         "<Probe load=\"2\"><Addr ip=\"y\"/><Addr type=\"Lan\" ip=\"l\"/></Probe></info>",
         0, "1::0/x:9 2:l:0/y:9 "},
        {"<other/>", -3, ""},
        {"not xml", -2, ""},
    };
    for (const Row& r : rows) {
        CLoadServerList l;
        Parsed p = Parse(l, r.xml);
        EXPECT_EQ(r.ret, p.ret) << r.xml;
        EXPECT_EQ(r.summary, Summary(p.list)) << r.xml;
        if (r.ret == 0) {
            EXPECT_EQ(static_cast<int>(p.list.size()), l.GetLoadServerNum());
        }
    }
}

TEST(LoadServerListTest, FailuresKeepWhatWasThere)
{
    CLoadServerList l;
    EXPECT_EQ(-1, l.ParseData());
    ASSERT_EQ(0, Parse(l, "<info><Probe load=\"3\"><Addr type=\"Lan\" ip=\"k\"/></Probe></info>").ret);
    EXPECT_EQ(-1, l.SetLoadServerXml(nullptr, 4));
    EXPECT_EQ(0, l.ParseData());
    Parsed bad = Parse(l, "<root/>");
    EXPECT_EQ(-3, bad.ret);
    EXPECT_EQ("3:k:0/:0 ", Summary(bad.list));

    std::string longIp(300, 'i');
    Parsed cut = Parse(l, "<info><Probe load=\"1\"><Addr type=\"Lan\" ip=\"" + longIp + "\"/></Probe></info>");
    ASSERT_EQ(1u, cut.list.size());
    EXPECT_EQ(255u, strlen(cut.list.front().szIntraIp));

    l.SetServerLoadFlag(true);
    l.SetLastTime(42);
    EXPECT_TRUE(l.GetServerLoadFlag());
    EXPECT_EQ(42, l.GetLastTime());
    EXPECT_EQ(CLoadServerList::Instance(), CLoadServerList::Instance());
}

}  // namespace
