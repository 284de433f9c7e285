// Control commands of the RSA device engine against the software device.
#include "RsaEngineFixture.h"

#include <EngineTool.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace rsatest {
namespace {

using RsaControlTest = CRsaEngineTest;

// Goes through the openssl command-line tool, so it covers loading the engine from outside the
// test process's own calls.
TEST_F(RsaControlTest, OpensslToolLoadsTheEngine)
{
    std::string out = qgtest::TestEngineWithTool(QG_RSA_ENGINE_PATH, "TvnRsaSKFEngine", QG_TOOL_PRELOAD);
    EXPECT_NE(std::string::npos, out.find("(TvnRsaSKFEngine) TvnRsaSKFEngine")) << out;
    EXPECT_NE(std::string::npos, out.find("[ available ]")) << out;
}

// Pins down the commands whose answer does not depend on the device. TSE_QUERY_IF_LOGINED gives 0
// because nobody has logged in, while 299 and 999 have no case in engine_ctrl and fall to its
// default, 0.
TEST_F(RsaControlTest, FixedAnswers)
{
    AddRsaContainer();
    Start();
    const struct {
        int cmd;
        int expected;
    } cases[] = {{TSE_GET_PASSWORD, 0}, {TSE_READ_BINFILE, 0}, {TSE_GET_BASICKEY, 1},  {TSE_SYN_KEY, -1},
                 {TSE_CHECK_PUB_KEY, -1}, {TSE_GEN_KEY_PAIR, -1}, {TSE_DESTROY_BASICKEY, 0}, {TSE_QUERY_IF_LOGINED, 0},
                 {TSE_SET_P12_FILE, 0}, {299, 0},             {999, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, Ctrl(c.cmd)) << c.cmd;
}

TEST_F(RsaControlTest, LibraryRules)
{
    // A library without required entry points is refused, at the engine's
    // next init too (nothing of it stays loaded): the engine still
    // initialises and reports the library as not loaded.
    Start("libsoftskf_lacking.so");
    for (int init = 0; init < 2; ++init) {
        if (init) {
            // Finish and init again on the same engine, so the second pass shows that a refused
            // library is still refused on a new attempt.
            ENGINE_finish(m_engine);
            ASSERT_EQ(1, ENGINE_init(m_engine));
        }
        // Login stops at the Loaded check, before the PIN is looked at, so a right PIN makes no
        // difference.
        EXPECT_EQ(TSE_RESULT_NOT_LOADED, Login("12345678")) << init;
        EXPECT_EQ(TSE_RESULT_NOT_LOADED, Ctrl(TSE_KEY_IS_EXIST)) << init;
    }
    qgtest::StopEngine(m_engine);
    m_engine = nullptr;
    // Nor is a library outside the library folder.
    Start("/tmp/libsoftskf.so");
    EXPECT_EQ(TSE_RESULT_NOT_LOADED, Login("12345678"));
}

// Follows one PIN through its counter: wrong, right, then wrong until locked.
TEST_F(RsaControlTest, LoginResultsAndHandles)
{
    AddRsaContainer(1024, 4);
    Start();
    // The PIN starts with 4 tries; one wrong login leaves 3, which MapPinResult adds to the base.
    EXPECT_EQ(TSE_RESULT_PIN_TRIES_BASE + 3, Login("00000000"));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
    // Asks the software device itself, so the engine's own flag is not the only evidence.
    EXPECT_EQ(0, s_dev->IsLoggedIn("dev1", "app", USER_TYPE));
    EXPECT_EQ(1, Login("12345678"));
    EXPECT_EQ(1, Ctrl(TSE_QUERY_IF_LOGINED));
    EXPECT_EQ(1, Ctrl(TSE_LOGOUT));
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
    // The right PIN before this restored the count, so it takes all 4 wrong logins to lock it.
    // After that even the right PIN is refused.
    for (int i = 0; i < 4; ++i) Login("00000000");
    EXPECT_EQ(TSE_RESULT_PIN_LOCKED, Login("12345678"));
}

// A PIN check the device could not carry out reports the device: the
// callers read -302 as a wrong PIN.
TEST_F(RsaControlTest, FailedPinCheckIsADeviceFailure)
{
    AddRsaContainer(1024, 4);
    Start();
    for (ULONG code : {SAR_FAIL, SAR_UNKNOWNERR, SAR_DEVICE_REMOVED}) {
        // The error applies to one call only, so each code in the loop meets a fresh failure and
        // the login after the loop succeeds.
        s_dev->InjectError("SKF_VerifyPIN", code, 1);
        EXPECT_EQ(TSE_RESULT_NO_DEVICE, Login("12345678")) << std::hex << code;
        EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED)) << std::hex << code;
    }
    EXPECT_EQ(1, Login("12345678"));
}

// The device is added after the engine has started. Presence checks and logins enumerate anew when
// no handles are open, so both succeed without a restart.
TEST_F(RsaControlTest, NoDevice)
{
    Start();
    EXPECT_EQ(-303, Ctrl(TSE_KEY_IS_EXIST));
    // The -303 comes from open_container, which found no device names, and Cmd_Login passes it on
    // unchanged.
    EXPECT_EQ(-303, Login("12345678"));
    AddRsaContainer();
    EXPECT_EQ(1, Ctrl(TSE_KEY_IS_EXIST));
    EXPECT_EQ(1, Login("12345678"));
}

// Checks which certificate each type yields in double (0) and single (1) mode, then the root file
// and the error codes.
TEST_F(RsaControlTest, CertificatesByTypeAndMode)
{
    AddRsaContainer();
    std::vector<char> buf(8192);
    for (int mode : {0, 1}) {
        Start("libsoftskf.so", mode);
        const struct {
            int type;
            // Only the public type depends on the mode: 0 expects the encryption certificate, 1
            // the signing one.
            const std::string* pem;
        } cases[] = {{UIS_CERT_USER_PUBLIC, mode == 1 ? &m_sign->m_pem : &m_enc->m_pem},
                     {UIS_CERT_USER_VERIFY, &m_sign->m_pem}};
        for (const auto& c : cases) {
            get_cert_st rec{c.type, buf.data(), static_cast<int>(buf.size())};
            ASSERT_EQ(1, Ctrl(TSE_GET_CERT, &rec)) << mode << "/" << c.type;
            EXPECT_EQ(*c.pem, std::string(buf.data(), static_cast<size_t>(rec.nCertLen)));
        }
        // The PEM text is far longer than 63 characters, so it cannot fit in 64 bytes with its
        // NUL.
        get_cert_st tiny{UIS_CERT_USER_VERIFY, buf.data(), 64};
        EXPECT_EQ(-11, Ctrl(TSE_GET_CERT, &tiny));
        // The engine is released by hand in each pass, so that the next Start can bring one up
        // with the other mode.
        ENGINE_finish(m_engine);
        ENGINE_free(m_engine);
        m_engine = nullptr;
    }
    Start();
    get_cert_st root{UIS_CERT_ROOT_VERIFY, buf.data(), static_cast<int>(buf.size())};
    // The root file has not been written yet, hence -10; the same request succeeds once the file
    // exists.
    EXPECT_EQ(-10, Ctrl(TSE_GET_CERT, &root));
    skftest::WriteFile(std::string(skftest::kCfgDir) + "tvnrootcer.pem", m_sign->m_pem, 0644);
    EXPECT_EQ(1, Ctrl(TSE_GET_CERT, &root));
    EXPECT_EQ(m_sign->m_pem, std::string(buf.data(), static_cast<size_t>(root.nCertLen)));
    // The record is rebuilt because the successful call replaced nCertLen with the text length. A
    // limit of 100 bytes is too small for the file.
    root = {UIS_CERT_ROOT_VERIFY, buf.data(), 100};
    EXPECT_EQ(-11, Ctrl(TSE_GET_CERT, &root));

    s_dev->InjectError("SKF_ExportCertificate", SAR_FAIL, 1);
    get_cert_st failed{UIS_CERT_USER_VERIFY, buf.data(), static_cast<int>(buf.size())};
    // The device code comes back as it is, not mapped to a TSE result.
    EXPECT_EQ(static_cast<int>(SAR_FAIL), Ctrl(TSE_GET_CERT, &failed));
}

// Covers both paths of Cmd_ResetSKF: the same library name, where the library stays loaded, and a
// changed name, where it is freed first.
TEST_F(RsaControlTest, ResetReportsItsResult)
{
    AddRsaContainer();
    Start();
    ASSERT_EQ(1, Login("12345678"));
    EXPECT_EQ(1, Ctrl(TSE_ENGINE_RESET));
    // A reset ends the login even if the library did not change.
    EXPECT_EQ(0, Ctrl(TSE_QUERY_IF_LOGINED));
    EXPECT_EQ(1, Login("12345678"));
    skftest::SetSkfSettings("libmissing.so");
    // The old library is already freed when loading the new one fails, so logins are refused until
    // a later reset finds a usable name.
    EXPECT_EQ(TSE_RESULT_NOT_LOADED, Ctrl(TSE_ENGINE_RESET));
    EXPECT_EQ(TSE_RESULT_NOT_LOADED, Login("12345678"));
    skftest::SetSkfSettings("libsoftskf.so");
    EXPECT_EQ(1, Ctrl(TSE_ENGINE_RESET));
    EXPECT_EQ(1, Login("12345678"));
}

// Changes the PIN without logging in first.
TEST_F(RsaControlTest, PinChange)
{
    AddRsaContainer();
    Start();
    char oldPin[] = "12345678", newPin[] = "87654321", wrong[] = "00000000";
    change_password_st bad{wrong, 8, newPin, 8};
    // A wrong old PIN costs a try, just as a wrong login does, and leaves 3.
    EXPECT_EQ(static_cast<int>(TSE_RESULT_PIN_TRIES_BASE) + 3, Ctrl(TSE_CHANGE_PASSWORD, &bad));
    change_password_st ok{oldPin, 8, newPin, 8};
    EXPECT_EQ(1, Ctrl(TSE_CHANGE_PASSWORD, &ok));
    // Logging in with the new PIN shows that the device really took the change.
    EXPECT_EQ(1, Login("87654321"));
}

// Takes a generated SM4 key and IV through an import without a key-encryption key, which must hand
// back the same 16 bytes of each.
TEST_F(RsaControlTest, WorkKeyInPlain)
{
    AddRsaContainer();
    Start();
    const EVP_CIPHER* cipher = EVP_sm4_cbc();
    gen_key_iv_st gen{cipher, nullptr, nullptr};
    ASSERT_EQ(1, Ctrl(TSE_GEN_KEY_WITH_IV, &gen));
    import_key_with_iv_st im{cipher, TSE_SYM_KEK_NULL, nullptr, gen.key, 16, gen.iv, 16, nullptr, nullptr};
    ASSERT_EQ(1, Ctrl(TSE_IMPORT_KEY_WITH_IV, &im));
    // Compared before the destroy command, while im.wk and im.iv are still valid.
    EXPECT_EQ(0, memcmp(im.wk, gen.key, 16));
    EXPECT_EQ(0, memcmp(im.iv, gen.iv, 16));
    EXPECT_EQ(1, Ctrl(TSE_DESTROY_IMPORTKEY_WITH_IV, &im));
    export_key_with_iv_st ex{cipher, TSE_SYM_KEK_MK, gen.key, gen.iv, nullptr, nullptr, 0, nullptr, 0};
    EXPECT_EQ(-10, Ctrl(TSE_EXPORT_KEY_WITH_IV, &ex));
    // Changes only the mode, to a value the import does not support, so the -30 comes from the
    // mode.
    im.nMode = 7;
    EXPECT_EQ(-30, Ctrl(TSE_IMPORT_KEY_WITH_IV, &im));
    // Destroyed last, because im and ex both point at gen's key and IV.
    EXPECT_EQ(1, Ctrl(TSE_DESTROY_KEY_WITH_IV, &gen));
}

}  // namespace
}  // namespace rsatest
