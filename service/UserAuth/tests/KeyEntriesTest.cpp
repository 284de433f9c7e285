// The client service's uses of the USB key through the engine utility, with
// the software device behind the SM2 device engine: automatic login with the
// saved PIN, the key pulled out during a certificate login, and the key
// events at start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <UtilityFixture.h>

#include <cstring>

#include "AuthTestKit.h"
#include "BaseConfigStorage.h"
#include "SavedPinStore.h"
#include "v4_error.h"

namespace keyentries {

using namespace authtest;

const char kKeyPin[] = "12345678";

class KeyEntriesTest : public skftest::CUtilityTest {
protected:
    void SetUp() override
    {
        skftest::CUtilityTest::SetUp();
        StartWithKey();
        mkdir("/opt/velmar/etc", 0755);
        savedpin::Clear();
        CAuthServiceState::Instance()->SetCurWorkMode(QG_WM_NORMAL);
        svc->m_bEnableEventLoop = false;
        // The watcher thread would report the key's events on its own and
        // outlive the engine the fixture releases.
        CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCheckKeyEvent = false;
    }
    void TearDown() override
    {
        savedpin::Clear();
        svc->Stop();
        pushes.Drain(TAC_UI_UPDATE_STATUS);
        CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->nCheckKeyEvent = true;
        skftest::CUtilityTest::TearDown();
    }

    int PinTries() { return s_dev->CallCount("SKF_VerifyPIN"); }

    CAuthClientService* svc = CAuthClientService::Instance();
    PushReceiver pushes;
    FakeSessions fakes;
};

TEST_F(KeyEntriesTest, AutoLoginCases)
{
    AddGateway("first", SVC_SSL, {"127.0.0.1:1"});
    AddGateway("second", SVC_SSL, {"127.0.0.1:1"});
    struct Row {
        const char* uid;
        int authType;
        const char* credPin;
        const char* storedPin;
        int loginResult;
        int ret;
        const char* loggedIn;  // null: none
        bool keyTried;
    } rows[] = {
        {"missing", AUTH_PASSWORD, "", "", 0, 0, "first", false},
        {"second", AUTH_CERTIFICATE, "", "", 0, -2, nullptr, false},
        {"second", AUTH_CERTIFICATE, "", "000000", 0, V4_E_KEY_PIN_ERROR, nullptr, true},
        {"second", AUTH_CERTIFICATE, "", kKeyPin, 0, 0, "second", true},
        {"second", AUTH_CERTIFICATE, kKeyPin, "", 0, 0, "second", true},
        {"second", 16, "", "", 0, -2, nullptr, false},
        {"second", AUTH_PASSWORD, "", "", V4_E_NOT_SUPPORT, V4_E_NOT_SUPPORT, nullptr, false},
    };
    for (const Row& r : rows) {
        svc->ClearAllServer();
        m_util->Logout();
        savedpin::Save(r.storedPin);
        int triesBefore = PinTries();
        svc->SetAuthServerMaker(SVC_SSL, [&](AuthServerInfo* i) {
            auto* s = new FakeSession(i);
            s->m_nLoginResult = r.loginResult;
            return s;
        });
        UserCredentialPTR cred = Credential(r.uid, r.authType, r.credPin);
        EXPECT_EQ(r.ret, svc->AutoLogin(cred)) << r.uid << " " << r.authType << " " << r.storedPin;
        EXPECT_EQ(r.keyTried, PinTries() > triesBefore) << r.uid << " " << r.authType;
        for (const char* id : {"first", "second"}) {
            bool authed = svc->IsExistAuthServer(id) && svc->GetAuthServerByID(id)->IsAuthed();
            EXPECT_EQ(r.loggedIn != nullptr && std::string(r.loggedIn) == id, authed) << id;
        }
        if (r.ret == 0 && r.authType == AUTH_CERTIFICATE) {
            EXPECT_EQ(AUTH_CERTIFICATE, svc->nAuthType.load());
            EXPECT_EQ(1, s_dev->IsLoggedIn("KEY-1", "APP", 1));
        }
    }
    // Already logged in: the key is not tried again.
    svc->ClearAllServer();
    svc->SetAuthServerMaker(SVC_SSL, [](AuthServerInfo* i) { return new FakeSession(i); });
    UserCredentialPTR again = Credential("second", AUTH_CERTIFICATE, kKeyPin);
    ASSERT_EQ(0, svc->AutoLogin(again));
    int tries = PinTries();
    EXPECT_EQ(0, svc->AutoLogin(again));
    EXPECT_EQ(tries, PinTries());
}

// A PIN still in an older configuration moves to the private store and opens
// the key.
TEST_F(KeyEntriesTest, PinOfAnOlderConfigurationMovesToTheStore)
{
    AddGateway("g", SVC_SSL, {"127.0.0.1:1"});
    UserCredentialPTR cred = Credential("g", AUTH_CERTIFICATE, kKeyPin);
    EXPECT_EQ(0, svc->AutoLogin(cred));
    EXPECT_EQ(kKeyPin, savedpin::Load());
    EXPECT_TRUE(m_util->IsLogined());
}

TEST_F(KeyEntriesTest, KeyRemovalAndStart)
{
    AddGateway("a", SVC_SSL, {"127.0.0.1:1"});
    IAuthServer* a = svc->GetAuthServerByID("a");
    IAuthMethodPTR m = std::make_shared<CPwdAuthMethod>(nullptr);
    ASSERT_EQ(0, a->Login(m));
    ASSERT_EQ(0, m_util->Login(kKeyPin, static_cast<int>(strlen(kKeyPin))));
    pushes.Drain(TAC_UI_UPDATE_STATUS);
    // A password login only logs.
    svc->nAuthType = AUTH_PASSWORD;
    svc->NotifyStateChange(nullptr, AS_KEY_REMOVED, "USBKEY被拔出");
    EXPECT_TRUE(a->IsAuthed());
    EXPECT_TRUE(m_util->IsLogined());
    pushes.Drain(TAC_UI_UPDATE_STATUS);
    // A certificate login is ended and the key logged out.
    svc->nAuthType = AUTH_CERTIFICATE;
    svc->NotifyStateChange(nullptr, AS_KEY_REMOVED, "USBKEY被拔出");
    EXPECT_FALSE(a->IsAuthed());
    EXPECT_FALSE(m_util->IsLogined());
    EXPECT_EQ(0, s_dev->IsLoggedIn("KEY-1", "APP", 1));
    std::vector<std::string> texts = pushes.Drain(TAC_UI_UPDATE_STATUS);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ("{\"g_authevent\":12,\"g_authstatus\":0}", texts.back());

    // Start without a key pushes the full state only; with a key, the key
    // events first.
    ASSERT_EQ(0, s_dev->RemoveDevice("KEY-1"));
    svc->Start();
    texts = pushes.Drain(TAC_UI_UPDATE_STATUS);
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("svrlist"));
    ASSERT_EQ(0, s_dev->AddDevice("KEY-1"));
    svc->Start();
    texts = pushes.Drain(TAC_UI_UPDATE_STATUS);
    ASSERT_EQ(3u, texts.size());
    EXPECT_EQ("{\"g_authevent\":13,\"g_authstatus\":0}", texts[0]);
    EXPECT_EQ("{\"g_authevent\":-1,\"g_authstatus\":0}", texts[1]);
}

}  // namespace keyentries
