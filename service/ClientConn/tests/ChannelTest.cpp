// Channel factory, domain handshake and plain and direct channels, against
// the simulated gateway on loopback.
#include <gtest/gtest.h>
#include <qg_testing/GatewaySim.h>

#include <cstring>
#include <memory>
#include <string>

#include "ChannelTestKit.h"
#include "CommFactory.h"
#include "DirectCommClient.h"
#include "ServerErrorHandler.h"
#include "DomainType.h"
#include "SSLSessionMg.h"
#include "SessionMgr.h"
#include "TvnSimpleClient.h"
#include "TvnTlsClient.h"

namespace {

// Types 0, 1 and 7 give the direct, plain and TLS channel, and -1 gives none. The casts check the
// real class behind the base pointer, and the calls after them fix what each channel answers
// before it is connected.
TEST(CommFactoryTest, ChoosesTheChannelByType)
{
    CCommFactory* f = CCommFactory::Instance();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->CreateByType(-1, nullptr), nullptr);
    // The caller owns the channel that the factory returns, so it goes straight into a unique_ptr.
    std::unique_ptr<CChannelBase> direct(f->CreateByType(0, nullptr));
    std::unique_ptr<CChannelBase> plain(f->CreateByType(1, nullptr));
    std::unique_ptr<CChannelBase> tls(f->CreateByType(7, nullptr));
    ASSERT_NE(dynamic_cast<CDirectCommClient*>(direct.get()), nullptr);
    ASSERT_NE(dynamic_cast<CTvnSimpleClient*>(plain.get()), nullptr);
    ASSERT_NE(dynamic_cast<CTvnTlsClient*>(tls.get()), nullptr);
    EXPECT_EQ(direct->GetAuthType(), 0);
    EXPECT_EQ(tls->GetAuthType(), 2);
    char buf[4] = {0};
    EXPECT_EQ(direct->ReadNData(buf, 4), -1);
    EXPECT_EQ(direct->WriteNData(buf, 4), -1);
    // On direct and plain channels the four-argument WriteData and the two error calls do nothing
    // and report 0, even without a connection.
    for (CChannelBase* c : {direct.get(), plain.get()}) {
        int outLen = 0;
        EXPECT_EQ(c->WriteData(buf, 1, buf, &outLen), 0);
        EXPECT_EQ(c->ReadErrInfo(buf, 4), 0);
        EXPECT_EQ(c->HandleError(-1), 0);
    }
    // Unconnected channels refuse data and report no socket.
    EXPECT_EQ(tls->WriteData("x", 1), -1);
    EXPECT_EQ(tls->WriteData("x", 0), -1);
    EXPECT_EQ(tls->ReadErrInfo(buf, 0), -1);
    EXPECT_EQ(tls->GetFd(), -1);
    EXPECT_EQ(tls->IsTimeout(), 1);
    EXPECT_EQ(plain->ReadData(buf, 4), -1);
    // A null host or a port of 0 has its own code, -180, distinct from the -103 that a refused
    // connection gives.
    EXPECT_EQ(tls->Init(nullptr, 443, 1, false), -180);
    EXPECT_EQ(tls->Init("127.0.0.1", 0, 1, false), -180);
}

// The table takes samples from each range of statuses, with values beside the ranges that must
// fall back to -600. For example 0xFFDDED01 to 0xFFDDED07 run from -521 to -527, but 0xFFDDED08 is
// one past the end and gives -600, not -528.
TEST(DomainStatusTest, GatewayStatusesMapToServiceCodes)
{
    const struct {
        uint32_t status;
        int code;
    } cases[] = {
        {0x00FF00FF, -564}, {0xDDEEFFFE, -601}, {0xEEDDCB04, -573}, {0xEEDDCC01, -807}, {0xEEDDCCB9, -581},
        {0xEEDDCCBB, -571}, {0xFFDDEC02, -551}, {0xFFDDEC07, -556}, {0xFFDDED01, -521}, {0xFFDDED07, -527},
        {0xFFDDEEEB, -630}, {0xFFDDEEF3, -622}, {0xFFDDEEF4, -621}, {0xFFDDEEF5, -510}, {0xFFDDEEF7, -562},
        {0xFFDDEEFA, -501}, {0xFFDDEEFF, -507}, {0xFFFF0001, -531}, {0xFFFF0006, -536}, {0xFFFF0105, -545},
        {0xFFFFAAA0, -1100}, {0xFFFFAAA7, -1107}, {0xFFFFFFFF, -554}, {0x12345678, -600}, {0xFFDDED08, -600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CServerErrorHandler::V4Error(c.status), c.code) << std::hex << c.status;
    }
    EXPECT_EQ(CDomainType::StrDomainType(34), "DOMAIN_AD_SERVICEADDR_REQUEST");
    EXPECT_EQ(CDomainType::StrDomainType(33), "DOMAIN_PROBE_SERVER_PERFORMACE");
    // A number without a name gives a fixed text instead of an empty one.
    EXPECT_EQ(CDomainType::StrDomainType(5), "Unknown Domain Type");
}

// An id is exactly 32 bytes, stored under the address text. GetSession returns -1 for unusable
// arguments and -2 when the address has no id.
TEST(SessionMgrTest, KeepsOneIdPerAddress)
{
    CSessionMgr* m = CSessionMgr::Instance();
    char buf[64] = {0};
    std::string id(32, 'k');
    m->SetSession("10.0.0.1", id.c_str(), 32);
    // A second id for the same address replaces the first.
    m->SetSession("10.0.0.1", std::string(32, 'm').c_str(), 32);
    EXPECT_EQ(m->GetSession("10.0.0.1", buf, 31), -1);
    EXPECT_EQ(m->GetSession(nullptr, buf, 36), -1);
    ASSERT_EQ(m->GetSession("10.0.0.1", buf, 36), 0);
    EXPECT_EQ(std::string(buf), std::string(32, 'm'));
    // Addresses are compared as text, so another spelling of the same number is another key.
    EXPECT_EQ(m->GetSession("10.0.0.01", buf, 36), -2);
    m->SetSession("10.0.0.2", id.c_str(), 31);  // too short an id: ignored
    EXPECT_EQ(m->GetSession("10.0.0.2", buf, 36), -2);
    m->DeleteSession("10.0.0.1");
    EXPECT_EQ(m->GetSession("10.0.0.1", buf, 36), -2);

    // Zero bytes are part of an id, wherever they are.
    for (const std::string& bin : {std::string("\0\x01\x02", 3) + std::string(29, 'z'), std::string(15, 'a') + '\0' + std::string(16, 'b'),
                                   std::string(31, 'c') + '\0'}) {
        // The length is passed explicitly because a zero byte inside the id would end a C string
        // early.
        m->SetSession("10.0.0.3", bin.data(), static_cast<int>(bin.size()));
        int len = 0;
        // The buffer is filled with a non-zero byte first, so the zero found at buf[32] must have
        // been written by GetSession.
        memset(buf, 0x55, sizeof(buf));
        ASSERT_EQ(m->GetSession("10.0.0.3", buf, 36, &len), 0);
        EXPECT_EQ(32, len);
        EXPECT_EQ(bin, std::string(buf, static_cast<size_t>(len)));
        EXPECT_EQ('\0', buf[32]);
    }
    // One unprintable byte turns the whole text into hex: 0x01 and 'z' (0x7a) become 017a.
    // Printable ids are logged as they are.
    EXPECT_EQ(CSessionMgr::LogText("\x01z", 2), "hex:017a");
    EXPECT_EQ(CSessionMgr::LogText("kz", 2), "kz");
    m->DeleteSession("10.0.0.3");
}

// Gives each test its own simulated gateway. The proxy settings and the session store are shared
// by the whole process, so SetUp resets both and no test starts with what an earlier one left.
class PlainGatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpstreamProxy(0, "", 0, "", "");
        CSessionMgr::Instance()->ClearSession();
    }
    int Open(CChannelBase& c, int domain) { return c.Init(m_gw.Host().c_str(), m_gw.Port(), domain, false); }
    qg_testing::CGatewaySim m_gw;
};

// The gateway serves the scripted connections in order, so the n-th Open gets the n-th entry and
// ReceivedBytes(n) belongs to it, counted from 0. An entry added in the middle shifts every later
// index. One channel object is reused throughout.
TEST_F(PlainGatewayTest, HandshakeConfirmsRepeatsAndRefuses)
{
    const std::string idA(32, 'A');
    std::string hexA;
    // 'A' is 0x41, so 32 repeats of "41" spell idA in the hex form that the scenario takes.
    for (int i = 0; i < 32; i++) hexA += "41";
    ASSERT_EQ(m_gw.Start(R"({"listeners": [{"name": "main", "transport": "plain"}],
        "connections": [
          {"handshake": {"session": ")" + hexA + R"("}},
          {"handshake": {"session": "keep"}},
          {"handshake": {"status": "0xFFDDEEF3", "text": "bad"}},
          {"handshake": {"status": "0x12345678", "text": "odd"}},
          {"handshake": {"status": "0xFFDDEEFC", "length": 0}},
          {"handshake": {"status": "0xEEDDCCB9", "text": "timed out"}},
          {"fault": {"split": true}, "handshake": {"session": ")" + hexA + R"("}},
          {}
        ]})"),
              0)
        << m_gw.LastError();
    const std::string host = m_gw.Host();
    CTvnSimpleClient c;
    char buf[40] = {0};

    // A new id is stored for the address and presented next time.
    ASSERT_EQ(Open(c, CDomainType::DOMAIN_TERMINAL_AUTH), 0);
    ASSERT_EQ(CSessionMgr::Instance()->GetSession(host.c_str(), buf, 36), 0);
    EXPECT_EQ(std::string(buf), idA);
    // No id was stored before the first connection, so the request carries 32 zero bytes in its
    // place.
    EXPECT_EQ(SentSessionId(m_gw.ReceivedBytes(0)), std::string(32, '\0'));
    char ip[64] = {0};
    EXPECT_EQ(c.GetServerIP(ip, sizeof(ip)), 0);
    EXPECT_EQ(std::string(ip), host);
    // Four bytes cannot hold the address. The call still returns 0 but leaves the buffer alone, so
    // the return value does not show that it was filled.
    char small[4] = {'z', 0, 0, 0};
    EXPECT_EQ(c.GetServerIP(small, sizeof(small)), 0);
    EXPECT_EQ(small[0], 'z');

    ASSERT_EQ(Open(c, CDomainType::DOMAIN_TERMINAL_POLICY), 0);
    EXPECT_EQ(SentSessionId(m_gw.ReceivedBytes(1)), idA);
    EXPECT_NE(m_gw.RecordJson(1).find("\"repeated\": true"), std::string::npos);

    // Refusals: the mapped code, a channel that can be opened again.
    EXPECT_EQ(Open(c, CDomainType::DOMAIN_TERMINAL_AUTH), -622);
    // The refused Init has already closed its socket, which lets the next Open use the same
    // object.
    EXPECT_EQ(c.GetFd(), -1);
    EXPECT_EQ(Open(c, CDomainType::DOMAIN_TERMINAL_AUTH), -600);
    EXPECT_EQ(Open(c, CDomainType::DOMAIN_TERMINAL_AUTH), -505);  // no error text: still refused

    // An expired gateway session forgets the id: the next request sends zeros.
    EXPECT_EQ(Open(c, CDomainType::DOMAIN_TERMINAL_AUTH), -581);
    EXPECT_EQ(CSessionMgr::Instance()->GetSession(host.c_str(), buf, 36), -2);

    // A reply arriving a byte at a time is put together.
    ASSERT_EQ(Open(c, CDomainType::DOMAIN_TERMINAL_AUTH), 0);
    // The request went out before the reply with the new id came in. That reply stores idA again,
    // which is why connection 7 presents it below.
    EXPECT_EQ(SentSessionId(m_gw.ReceivedBytes(6)), std::string(32, '\0'));

    // Logout channels read no reply.
    ASSERT_EQ(Open(c, CDomainType::DOMAIN_LOGOUT_AUTH), 0);
    // WriteNData returns 1 for success, not a byte count as WriteData does on the direct channel.
    EXPECT_EQ(c.WriteNData("bye!", 4), 1);
    c.Close();
    // Waiting for the close makes sure the gateway has recorded everything before its bytes are
    // compared.
    ASSERT_TRUE(m_gw.WaitClosed(7));
    // The domain request takes 35 bytes: 2 in front, 32 of id and 1 for the domain. Channel data
    // starts right after it.
    EXPECT_EQ(m_gw.ReceivedBytes(7).substr(35), "bye!");
    EXPECT_EQ(m_gw.ReceivedBytes(7).substr(2, 32), idA);
}

TEST_F(PlainGatewayTest, FaultModesEndWithoutHanging)
{
    ASSERT_EQ(m_gw.Start(R"({"listeners": [{"name": "main", "transport": "plain"},
                                           {"name": "closed", "transport": "plain", "closed": true}],
        "connections": [{"fault": {"close_at": "domain"}}, {"fault": {"stall_at": "domain"}},
                        {"fault": {"cut_after": 10}}]})"),
              0)
        << m_gw.LastError();
    // The limit is static and so applies to every channel in the process. It is saved here and put
    // back at the end.
    const int savedLimit = CChannelBase::ExchangeLimitMs();
    CChannelBase::SetExchangeLimitMs(1000);
    CTvnSimpleClient c;
    // A connection closed before the reply and one cut after 10 bytes give the same code, -591.
    // Only the stall has its own, -595.
    EXPECT_EQ(Open(c, 1), -591);
    EXPECT_EQ(Open(c, 1), -595);  // stalled reply: the exchange's limit ends the wait
    EXPECT_EQ(Open(c, 1), -591);  // reply cut short
    EXPECT_EQ(c.Init(m_gw.Host("closed").c_str(), m_gw.Port("closed"), 1, false), -103);
    CChannelBase::SetExchangeLimitMs(savedLimit);
}

TEST_F(PlainGatewayTest, DirectChannelMovesWholeWrites)
{
    ASSERT_EQ(m_gw.Start(R"({"listeners": [{"name": "main", "transport": "plain"}]})"), 0) << m_gw.LastError();
    int echo = m_gw.TargetPort("echo");
    ASSERT_GT(echo, 0);
    CDirectCommClient d;
    // The direct channel sends no domain request. If it did, the echo would return those bytes too
    // and the comparison below would fail.
    ASSERT_EQ(d.Init("127.0.0.1", echo, 3, false), 0);
    std::string data(70000, 'q');
    EXPECT_EQ(d.WriteData(data.data(), (int)data.size()), (int)data.size());
    std::string back;
    char buf[8192];
    // A read may return fewer bytes than were written, and 70000 bytes need at least 9 reads of
    // 8192. The assertion inside ends the loop on a close or an error.
    while (back.size() < data.size()) {
        int n = d.ReadData(buf, sizeof(buf));
        ASSERT_GT(n, 0);
        back.append(buf, n);
    }
    EXPECT_EQ(back, data);
    d.Close();
    EXPECT_EQ(d.GetFd(), -1);
    EXPECT_EQ(d.WriteData("x", 1), -1);
    // Port 1 is expected to have no listener. Port 2 stands in if the gateway itself got port 1.
    EXPECT_EQ(d.Init("127.0.0.1", m_gw.Port() == 1 ? 2 : 1, 3, false), -103);
}

}  // namespace
