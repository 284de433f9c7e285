// Requests an SSL gateway session makes outside the login: the AD server
// list, the identity token, the password change and the PIN-change report,
// and the session services built on them.
#include <fstream>
#include <sstream>

#include "GetADServiceAddr.h"
#include "IdentityToken.h"
#include "SSLSessionFixture.h"
#include "TerminalCMD.h"

namespace {

using ssltest::SSLAuthServerTest;

std::string FileText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(SSLAuthServerTest, AdServerListIsKeptAndStored)
{
    const std::string list = "<?xml version=\"1.0\"?><ADServerList><ADServer name=\"" + std::string(240, 'a') +
                             "\" ip=\"10.0.0.1\"/></ADServerList>";
    Start(R"({"34": [{"list": ")" + std::string("<?xml version=\\\"1.0\\\"?><ADServerList><ADServer name=\\\"") +
          std::string(240, 'a') + R"(\" ip=\"10.0.0.1\"/></ADServerList>"},
                     {"status": "0xFFDDEEF8", "text": "no AD here"},
                     {"list": ")" + std::string(3000, 'x') + R"("}]})");
    unlink("/opt/velmar/etc/ADServerList.xml");
    CGetADServiceAddr none;
    EXPECT_EQ(none.ReadADServiceAddrList(), -1);

    CGetADServiceAddr ad;
    ad.SetOwner(m_session);
    ASSERT_EQ(ad.ReadADServiceAddrList(), 0);
    EXPECT_EQ(std::string(ad.GetADList()), list);
    EXPECT_EQ(FileText("/opt/velmar/etc/ADServerList.xml"), list);
    EXPECT_EQ(m_session->GetAuthType(), 3);
    EXPECT_EQ(CSSLSessionMg::Instance()->GetSession(m_gw.Host().c_str()), nullptr);

    // A refusal keeps the gateway's text and writes no file.
    unlink("/opt/velmar/etc/ADServerList.xml");
    CGetADServiceAddr refused;
    refused.SetOwner(m_session);
    TrustCa();
    EXPECT_EQ(refused.ReadADServiceAddrList(), 0);
    EXPECT_STREQ(refused.GetError(), "no AD here");
    EXPECT_STREQ(refused.GetADList(), "");
    EXPECT_TRUE(FileText("/opt/velmar/etc/ADServerList.xml").empty());

    // A list longer than the kept field: the file gets it whole, the field what it holds.
    CGetADServiceAddr longer;
    longer.SetOwner(m_session);
    TrustCa();
    ASSERT_EQ(longer.ReadADServiceAddrList(), 0);
    EXPECT_EQ(std::string(longer.GetADList()), std::string(1023, 'x'));
    EXPECT_EQ(FileText("/opt/velmar/etc/ADServerList.xml"), std::string(3000, 'x'));
}

TEST_F(SSLAuthServerTest, IdentityTokenByLoginType)
{
    Start(R"({"32": [{"user": {"account": "alice"}}, {"token": "tok-2"}, {"errno": "0xFFFF0101", "text": "bad"},
                     {"length": 0, "token": ""}, {"length": 102401, "token": "x"}]})");
    CIdentityToken token(m_session);
    char buf[8192];
    EXPECT_EQ(token.GetToken(buf, sizeof(buf)), -2);
    EXPECT_EQ(token.ClearToken(), -1);

    // A token login asks without a key: 12 bytes, 1, 1, 0.
    m_session->SetAuthType(5);
    ASSERT_EQ(token.GetIdentityToken(), 0);
    int len = token.GetToken(buf, sizeof(buf));
    ASSERT_GT(len, 0);
    EXPECT_EQ(CIdentityToken::ParserTokenXml(buf, len), 0);
    EXPECT_EQ(token.GetToken(buf, (unsigned long)len - 1), -1);
    std::string rec = Records();
    EXPECT_EQ(Count(rec, "\"command\": 1,"), 1) << rec;
    EXPECT_EQ(Count(rec, "\"command\": 2,"), 0);

    // A password login sends the software key's public key.
    m_session->SetAuthType(2);
    TrustCa();
    ASSERT_EQ(token.GetIdentityToken(), 0);
    ASSERT_EQ(token.GetToken(buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "tok-2");
    EXPECT_EQ(Count(Records(), "\"command\": 2,"), 1);

    // Refusal and lengths out of range keep the token before.
    m_session->SetAuthType(5);
    for (int expected : {-7, -5, -5}) {
        TrustCa();
        EXPECT_EQ(token.GetIdentityToken(), expected);
        EXPECT_EQ(token.GetToken(buf, sizeof(buf)), 5);
    }
    EXPECT_EQ(token.ClearToken(), 0);
    EXPECT_EQ(token.GetToken(buf, sizeof(buf)), -2);

    EXPECT_EQ(CIdentityToken::ParserTokenXml("<other/>", 8), -4);
    EXPECT_EQ(CIdentityToken::ParserTokenXml("not xml", 7), -2);
    EXPECT_EQ(CIdentityToken::ParserTicketXml("<identityticket><userinfo/></identityticket>", 44), -6);
}

TEST_F(SSLAuthServerTest, PasswordChangeAndPinReport)
{
    Start(R"({"1": {"password": "s3cret"},
              "12": [{"status": 0}, {"status": "0xFFDDEEF4", "text": "old password wrong"}, {"raw": "FFDDEEF4", "close_after": true}],
              "38": [{"status": 0}, {"status": "0xFFDDEEFC", "text": "refused"}]})");
    CAuthClientService::Instance()->AddAuthServer(m_session);
    m_session->AddRef();
    stChangePwd change;
    snprintf(change.szName, sizeof(change.szName), "%s", "al&ice<x>");
    snprintf(change.szOldPwd, sizeof(change.szOldPwd), "%s", "old]]>pwd");
    snprintf(change.szNewPwd, sizeof(change.szNewPwd), "%s", "new<&>pwd");
    snprintf(change.szServerUid, sizeof(change.szServerUid), "%s", "nosuch");
    change.nLoginType = 2;
    EXPECT_EQ(CTerminalCMD::Instance()->SendTerminalCMD(2, &change), -101);

    // Logged in with a password: the change goes out with the texts escaped, then the session logs out.
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    snprintf(change.szServerUid, sizeof(change.szServerUid), "%s", m_session->server_id().c_str());
    TrustCa();
    EXPECT_EQ(m_session->ChangePwd(change), 0);
    EXPECT_FALSE(m_session->IsAuthed());
    std::string rec = Records();
    EXPECT_NE(rec.find("<UserName>al&amp;ice&lt;x&gt;</UserName>"), std::string::npos) << rec;
    EXPECT_NE(rec.find("<NewPassword>new&lt;&amp;&gt;pwd</NewPassword>"), std::string::npos);
    EXPECT_NE(rec.find("<OldPassword>old]]&gt;pwd</OldPassword>"), std::string::npos);
    EXPECT_EQ(rec.find("CDATA"), std::string::npos);

    // Refused with a text, and a reply cut after the status.
    TrustCa();
    EXPECT_EQ(CTerminalCMD::Instance()->SendTerminalCMD(2, &change), -621);
    EXPECT_EQ(CTerminalCMD::Instance()->GetErrorInfo(), "old password wrong");
    TrustCa();
    EXPECT_EQ(CTerminalCMD::Instance()->SendTerminalCMD(2, &change), V4_E_RECV_DATA_FAILED);
    EXPECT_EQ(CTerminalCMD::Instance()->GetErrorInfo(), "Change pwd failed：server disconnect");

    // A certificate login has no gateway password: nothing is sent and no success is claimed.
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    const int changesBefore = Count(Records(), "\"change_pwd\"");
    change.nLoginType = 1;
    EXPECT_EQ(m_session->ChangePwd(change), V4_E_NOT_SUPPORT);
    change.nLoginType = 3;
    EXPECT_EQ(m_session->ChangePwd(change), V4_E_NOT_SUPPORT);
    change.nLoginType = 9;
    EXPECT_EQ(m_session->ChangePwd(change), V4_E_INNER_DATA_ERROR);
    EXPECT_TRUE(m_session->IsAuthed());
    EXPECT_EQ(Count(Records(), "\"change_pwd\""), changesBefore);

    // PIN-change report: 8 bytes without a text, the text after them otherwise.
    sTerminalCMDChangePwd who;
    snprintf(who.szServerUid, sizeof(who.szServerUid), "%s", m_session->server_id().c_str());
    who.nLoginType = 2;
    ST_KeyChangePinResult result;
    result.nResult = -2;
    TrustCa();
    EXPECT_EQ(CKeyPinChangeCMD::Instance()->SendTerminalCMD(3, &who, &result), 0) << CKeyPinChangeCMD::Instance()->GetErrorInfo();
    result.nErrorLen = 5;
    memcpy(result.sError, "wrong", 5);
    TrustCa();
    EXPECT_EQ(CKeyPinChangeCMD::Instance()->SendTerminalCMD(3, &who, &result), -505);
    EXPECT_EQ(CKeyPinChangeCMD::Instance()->GetErrorInfo(), "refused");
    EXPECT_EQ(CKeyPinChangeCMD::Instance()->SendTerminalCMD(4, &who, &result), V4_E_PARAMETER_INVALID);
    rec = Records();
    // The frames as the gateway took them apart: length, result, two zero bytes, the text.
    EXPECT_NE(rec.find("\"hex\": \"00000004fffe0000\""), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"hex\": \"00000009fffe000077726f6e67\""), std::string::npos);
}

TEST_F(SSLAuthServerTest, SessionServicesOfALoggedInSession)
{
    Start(R"({"1": {"password": "s3cret"}})");
    VirtualNetInterfaceCardInfo vnic;
    memset(&vnic, 0, sizeof(vnic));
    EXPECT_FALSE(m_session->GetVnicInfo(&vnic));
    char tok[16];
    int tokLen = sizeof(tok), expLen = 0;
    EXPECT_EQ(m_session->GetToken(tok, tokLen, nullptr, expLen), -1);
    EXPECT_EQ(m_session->GetSession(), "");
    ASSERT_EQ(Login(Password()), 0) << ErrorText();
    EXPECT_EQ(m_session->GetSession().size(), 32u);
    // The policies give no virtual address yet.
    EXPECT_FALSE(m_session->GetVnicInfo(&vnic));
}

}  // namespace
