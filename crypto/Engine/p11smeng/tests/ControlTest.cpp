// Control commands of the token engine against the software token.
#include "P11EngineFixture.h"

#include <EngineTool.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <openssl/err.h>
#include <unistd.h>
#include "qg_testing/TestPaths.h"

namespace p11test {
namespace {

using P11ControlTest = CP11EngineTest;

// Each row sets up a fresh token, logs in once and then checks three things: the code returned,
// whether a session really exists, and that a failed login left none open.
TEST_F(P11ControlTest, LoginResults)
{
    struct Case {
        const char* what;
        bool firstSlotMute;
        // Names the token call that is made to return rv during the login; null injects no
        // failure.
        const char* failing;
        CK_RV rv;
        // Tries left before the login. A wrong PIN that the token really checks uses one up, so 3
        // gives the base plus 2. An injected C_Login error uses none, so 7 gives the base plus 7.
        int tries;
        const char* pin;
        int expected;
        bool session;
    } cases[] = {
        {"right PIN", false, nullptr, 0, 10, "12345678", 1, true},
        {"first slot does not answer", true, nullptr, 0, 10, "12345678", 1, true},
        {"wrong PIN, two tries left", false, nullptr, 0, 3, "bad", TSE_RESULT_PIN_TRIES_BASE + 2, false},
        // The callers' own code for a locked PIN, as the other engines give it.
        {"locked PIN", false, nullptr, 0, 0, "12345678", TSE_RESULT_PIN_LOCKED, false},
        {"token says wrong PIN", false, "C_Login", CKR_PIN_INCORRECT, 7, "12345678", TSE_RESULT_PIN_TRIES_BASE + 7,
         false},
        {"token says malformed PIN", false, "C_Login", CKR_PIN_INVALID, 6, "12345678", TSE_RESULT_PIN_TRIES_BASE + 6,
         false},
        {"token says locked", false, "C_Login", CKR_PIN_LOCKED, 10, "12345678", TSE_RESULT_PIN_LOCKED, false},
        {"PIN length out of range", false, "C_Login", CKR_PIN_LEN_RANGE, 10, "12345678", TSE_RESULT_PIN_LEN_RANGE,
         false},
        {"no slot list", false, "C_GetSlotList", CKR_DEVICE_ERROR, 10, "12345678", -3, false},
        {"no token answers", false, "C_GetTokenInfo", CKR_DEVICE_ERROR, 10, "12345678", -2, false},
        {"session refused", false, "C_OpenSession", CKR_DEVICE_ERROR, 10, "12345678", -5, false},
        {"tries unreadable", false, "C_GetAttributeValue", CKR_DEVICE_ERROR, 3, "bad", -8, false},
        // Any other refusal is a failure, never a success without a session,
        // and never reported as a wrong PIN: the PIN may be right.
        {"other login error", false, "C_Login", CKR_USER_ALREADY_LOGGED_IN, 10, "12345678", TSE_RESULT_NO_DEVICE,
         false},
        {"device error on login", false, "C_Login", CKR_DEVICE_ERROR, 10, "12345678", TSE_RESULT_NO_DEVICE, false},
        {"token removed on login", false, "C_Login", CKR_DEVICE_REMOVED, 10, "12345678", TSE_RESULT_NO_DEVICE, false},
        {"module failure on login", false, "C_Login", CKR_GENERAL_ERROR, 10, "12345678", TSE_RESULT_NO_DEVICE, false},
    };
    for (const Case& c : cases) {
        // Slots, PIN and injected failures from the previous row must not reach this one.
        SoftP11_Reset();
        if (c.firstSlotMute) {
            SoftP11_Reset();
            // The mute slot is added ahead of the working one, so the login has to go past it to
            // succeed.
            SoftP11_AddSlot(0);
        }
        SoftP11_AddSlot(1);
        SoftP11_SetPin("12345678", c.tries);
        // The certificate is there for the session check below, which reads it back.
        Add(*s_sign, CALG_ECC_SIGN, "ExchContainer");
        if (c.failing) SoftP11_Fail(c.failing, c.rv);
        EXPECT_EQ(c.expected, Login(c.pin)) << c.what;
        // Injected failures are lifted before the certificate is read. Otherwise the read could
        // fail for the injected reason and say nothing about the session.
        SoftP11_Fail("C_GetTokenInfo", CKR_OK);
        // A session exists exactly when the certificate can be read.
        get_cert_st rec{UIS_CERT_USER_VERIFY, nullptr, 0};
        char buf[4096];
        rec.cert = buf;
        rec.nCertLen = sizeof(buf);
        SoftP11_Fail(c.failing ? c.failing : "none", CKR_OK);
        // The command answers -2 when there is no session, so the two outcomes cannot be confused
        // with a certificate that was merely not found.
        EXPECT_EQ(c.session ? 1 : -2, Ctrl(TSE_GET_CERT, &rec)) << c.what;
        // Failed logins leave no session open on the token.
        if (!c.session) {
            EXPECT_EQ(0, SoftP11_OpenSessions()) << c.what;
        }
        // Ends the session of a successful row before the token is reset for the next.
        Ctrl(TSE_LOGOUT);
    }
}

// Containers A and C hold the same signing certificate, B a different one and E the encryption
// certificate. The order in which they are added matters to the choice among A, B and C.
TEST_F(P11ControlTest, CertificateChoice)
{
    Add(*s_sign, CALG_ECC_SIGN, "A");
    Add(*s_other, CALG_ECC_SIGN, "B");
    Add(*s_sign, CALG_ECC_SIGN, "C");
    Add(*s_enc, CALG_ECC_KEYX, "E");
    ASSERT_EQ(1, Login("12345678"));
    char buf[4096];
    // Returns the PEM text on success and the code as decimal text otherwise, so that one
    // comparison covers both. The length field carries the buffer's room in and the text's length
    // out, hence a fresh record for each call.
    auto get = [&](int type) {
        get_cert_st rec{type, buf, static_cast<int>(sizeof(buf))};
        int rc = Ctrl(TSE_GET_CERT, &rec);
        return rc == 1 ? std::string(buf, static_cast<size_t>(rec.nCertLen)) : std::to_string(rc);
    };
    auto container = [&](int type) {
        char name[256];
        set_container_name_st rec{type, static_cast<int>(sizeof(name)), name};
        EXPECT_EQ(1, Ctrl(TSE_GET_CONTAINER_NAME, &rec));
        return std::string(name, static_cast<size_t>(rec.nLen));
    };
    // The container named wins among several.
    ASSERT_EQ(1, SetContainer(1, "B"));
    // B is not the first container and its certificate differs from A's, so taking the first match
    // would fail here.
    EXPECT_EQ(ToPem(s_other->m_cert), get(UIS_CERT_USER_VERIFY));
    EXPECT_EQ("B", container(1));
    // Otherwise the first of the chosen issuer, whose container is adopted.
    ASSERT_EQ(1, SetContainer(1, "X"));
    EXPECT_EQ(ToPem(s_sign->m_cert), get(UIS_CERT_USER_VERIFY));
    // The PEM text cannot tell A from C because they share a certificate; the adopted name shows
    // that the first was taken.
    EXPECT_EQ("A", container(1));
    // The only encryption certificate whatever the name was.
    EXPECT_EQ(ToPem(s_enc->m_cert), get(UIS_CERT_USER_PUBLIC));
    // Type 0 has a name of its own, separate from type 1, which is still A at this point.
    EXPECT_EQ("E", container(0));
    // No issuer matches.
    const char issuer[] = "nobody";
    set_cert_issue_st is{static_cast<int>(strlen(issuer)), const_cast<char*>(issuer)};
    ASSERT_EQ(1, Ctrl(TSE_SET_CERT_ISSUE, &is));
    // The name is set to X again because the earlier read adopted A. The choice then rests on the
    // issuer alone.
    ASSERT_EQ(1, SetContainer(1, "X"));
    EXPECT_EQ("-19", get(UIS_CERT_USER_VERIFY));
    const char talvern[] = "talvern";
    is = {static_cast<int>(strlen(talvern)), const_cast<char*>(talvern)};
    // A matching issuer is restored so that the errors below come from the type or the token and
    // not from an empty choice.
    ASSERT_EQ(1, Ctrl(TSE_SET_CERT_ISSUE, &is));
    // Bad types and token failures.
    EXPECT_EQ("-13", get(3));
    // A failing search gives -3 and a failing attribute read gives -6. Each failure is lifted
    // before the next is set, so the codes stay apart.
    SoftP11_Fail("C_FindObjectsInit", CKR_DEVICE_ERROR);
    EXPECT_EQ("-3", get(UIS_CERT_USER_VERIFY));
    SoftP11_Fail("C_FindObjectsInit", CKR_OK);
    SoftP11_Fail("C_GetAttributeValue", CKR_DEVICE_ERROR);
    EXPECT_EQ("-6", get(UIS_CERT_USER_VERIFY));
    SoftP11_Fail("C_GetAttributeValue", CKR_OK);
    // A buffer too small for the PEM text is refused, not filled with a cut text.
    get_cert_st small{UIS_CERT_USER_PUBLIC, buf, 100};
    EXPECT_EQ(-11, Ctrl(TSE_GET_CERT, &small));
    EXPECT_EQ(-1, Ctrl(TSE_GET_CERT, nullptr));
}

TEST_F(P11ControlTest, RootCertificateFile)
{
    Add(*s_sign, CALG_ECC_SIGN, "ExchContainer");
    // mkstemp replaces the X characters in the array itself, which is why the path is a writable
    // array and not a pointer to a literal.
    char path[] = "/tmp/p11root.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string pem = ToPem(s_sign->m_cert);
    // The text is written without a NUL, so the file size equals pem.size(), on which the exact
    // limits below rest.
    ASSERT_EQ(static_cast<ssize_t>(pem.size()), write(fd, pem.data(), pem.size()));
    close(fd);
    set_rootcer_file_st root{static_cast<int>(strlen(path)), path};
    // The path can be set before login; reading the file through the engine needs a session, as
    // the -2 below shows.
    ASSERT_EQ(1, Ctrl(TSE_SET_ROOTCER_FILE, &root));
    char buf[4096];
    get_cert_st rec{UIS_CERT_ROOT_VERIFY, buf, static_cast<int>(sizeof(buf))};
    EXPECT_EQ(-2, Ctrl(TSE_GET_CERT, &rec));  // no session
    ASSERT_EQ(1, Login("12345678"));
    ASSERT_EQ(1, Ctrl(TSE_GET_CERT, &rec));
    EXPECT_EQ(pem, std::string(buf, static_cast<size_t>(rec.nCertLen)));
    // The call before overwrote the length with the size of the text, so the room is set anew.
    // Room equal to the file size is enough, as no NUL is added; one byte less gives -11.
    rec.nCertLen = static_cast<int>(pem.size());  // exactly the file
    EXPECT_EQ(1, Ctrl(TSE_GET_CERT, &rec));
    rec.nCertLen = static_cast<int>(pem.size()) - 1;
    EXPECT_EQ(-11, Ctrl(TSE_GET_CERT, &rec));
    rec.nCertLen = 10;
    EXPECT_EQ(-11, Ctrl(TSE_GET_CERT, &rec));
    unlink(path);
    // Full room is restored so that the missing file is the one reason left for a failure.
    rec.nCertLen = sizeof(buf);
    EXPECT_EQ(-10, Ctrl(TSE_GET_CERT, &rec));
    // The array is far shorter than 1025 bytes, so the length has to be refused before the path is
    // read.
    root.nLen = 1025;
    EXPECT_EQ(-2, Ctrl(TSE_SET_ROOTCER_FILE, &root));
    // A path of 1024 characters leaves no room for its NUL: refused, and the
    // path set before stays (its file is gone: -10, not another file).
    std::string longPath(1024, 'p');
    set_rootcer_file_st full{1024, &longPath[0]};
    EXPECT_EQ(-2, Ctrl(TSE_SET_ROOTCER_FILE, &full));
    EXPECT_EQ(-10, Ctrl(TSE_GET_CERT, &rec));
    root.nLen = 0;
    EXPECT_EQ(-1, Ctrl(TSE_SET_ROOTCER_FILE, &root));
}

TEST_F(P11ControlTest, SettersAndFixedAnswers)
{
    // One byte longer than the 256-byte buffer used to read names back. The refusal must leave the
    // current name, ExchContainer, untouched.
    std::string long257(257, 'n');
    set_container_name_st rec{1, 257, &long257[0]};
    EXPECT_EQ(-2, Ctrl(TSE_SET_CONTAINER_NAME, &rec));
    char name[256];
    set_container_name_st get{1, static_cast<int>(sizeof(name)), name};
    ASSERT_EQ(1, Ctrl(TSE_GET_CONTAINER_NAME, &get));
    EXPECT_EQ("ExchContainer", std::string(name, static_cast<size_t>(get.nLen)));
    rec.nLen = 0;
    EXPECT_EQ(-1, Ctrl(TSE_SET_CONTAINER_NAME, &rec));
    get.nLen = 0;  // no room at all
    EXPECT_EQ(-1, Ctrl(TSE_GET_CONTAINER_NAME, &get));
    // The pointer is valid here, so the zero length alone causes the refusal.
    set_cert_issue_st noIssuer{0, &long257[0]};
    EXPECT_EQ(-1, Ctrl(TSE_SET_CERT_ISSUE, &noIssuer));
    // A name is taken whole or not at all: one that cannot keep its NUL in
    // the field is refused, not cut (a cut name names another container).
    const struct {
        // The order of the rows matters. 255 % 26 is 21, so the accepted name is all v, while the
        // refused one of 256 characters is all w. Both reads must therefore give 255 times v, the
        // second because the refusal changed nothing.
        size_t len;
        int expected;
    } names[] = {{255, 1}, {256, -2}};
    for (const auto& c : names) {
        std::string text(c.len, static_cast<char>('a' + c.len % 26));
        set_container_name_st set{1, static_cast<int>(c.len), &text[0]};
        EXPECT_EQ(c.expected, Ctrl(TSE_SET_CONTAINER_NAME, &set)) << c.len;
        // The buffer is larger than either name, so a name stored too long would show at its full
        // length.
        char back[512];
        set_container_name_st read{1, static_cast<int>(sizeof(back)), back};
        ASSERT_EQ(1, Ctrl(TSE_GET_CONTAINER_NAME, &read));
        EXPECT_EQ(c.expected == 1 ? text : std::string(255, 'v'), std::string(back, static_cast<size_t>(read.nLen)))
            << c.len;
    }
    // These commands are sent without an argument and before login, so their answers depend on
    // neither.
    struct Fixed {
        int cmd;
        int expected;
    } fixed[] = {{TSE_GET_PASSWORD, 0}, {TSE_READ_BINFILE, 0}, {TSE_EXPORT_KEY_WITH_IV, 1}, {TSE_SYN_KEY, -1},
                 {TSE_CHECK_PUB_KEY, -1}, {TSE_GEN_KEY_PAIR, -1}, {TSE_DESTROY_BASICKEY, 0},
                 {TSE_SET_ANDROID_CONTEXT, 0}, {9999, 0}};
    for (const Fixed& f : fixed) EXPECT_EQ(f.expected, Ctrl(f.cmd)) << f.cmd;
    ASSERT_EQ(1, Login("12345678"));
    EXPECT_EQ(1, Ctrl(TSE_KEY_IS_EXIST));
    // The login still stands when this failure is set. The answer drops to 0 because the command
    // asks the token again and does not rely on the earlier success.
    SoftP11_Fail("C_GetTokenInfo", CKR_DEVICE_REMOVED);
    EXPECT_EQ(0, Ctrl(TSE_KEY_IS_EXIST));
}

TEST_F(P11ControlTest, ChangePassword)
{
    char oldPin[] = "12345678", newPin[] = "87654321", wrong[] = "0000";
    change_password_st rec{oldPin, 8, newPin, 8};
    EXPECT_EQ(-1, Ctrl(TSE_CHANGE_PASSWORD, nullptr));
    // The PINs are right, but without a login the change is refused with -2; a wrong old PIN after
    // login gives -3.
    EXPECT_EQ(-2, Ctrl(TSE_CHANGE_PASSWORD, &rec));
    ASSERT_EQ(1, Login("12345678"));
    change_password_st bad{wrong, 4, newPin, 8};
    EXPECT_EQ(-3, Ctrl(TSE_CHANGE_PASSWORD, &bad));
    // Succeeds with the original PIN, which shows that the failed attempt before it changed
    // nothing.
    EXPECT_EQ(1, Ctrl(TSE_CHANGE_PASSWORD, &rec));
    // Logging out first makes the next login present the new PIN to the token, so it cannot pass
    // on the session already open.
    Ctrl(TSE_LOGOUT);
    EXPECT_EQ(1, Login("87654321"));
}

TEST_F(P11ControlTest, BasicKeysAreTheCertificateKeys)
{
    // Both certificates lie in one container, so the index alone has to pick between them: 0 for
    // signing, 1 for encryption.
    Add(*s_sign, CALG_ECC_SIGN, "ExchContainer");
    Add(*s_enc, CALG_ECC_KEYX, "ExchContainer");
    ASSERT_EQ(1, Login("12345678"));
    for (int index : {0, 1}) {
        basickey_st rec{0, index, nullptr};
        ASSERT_EQ(1, Ctrl(TSE_GET_BASICKEY, &rec));
        EXPECT_EQ(1, EVP_PKEY_eq(rec.evpBasicKey, (index == 1 ? s_enc : s_sign)->m_key)) << index;
        // The command hands over a key that the caller must free.
        EVP_PKEY_free(rec.evpBasicKey);
    }
    // With no container of that name the signing key is not found and the answer is -3, while a
    // search that the token itself fails gives -2.
    SetContainer(1, "none");
    basickey_st rec{0, 0, nullptr};
    EXPECT_EQ(-3, Ctrl(TSE_GET_BASICKEY, &rec));
    SoftP11_Fail("C_FindObjectsInit", CKR_DEVICE_ERROR);
    EXPECT_EQ(-2, Ctrl(TSE_GET_BASICKEY, &rec));
}

TEST_F(P11ControlTest, BuiltInLoaderAddsTheEngine)
{
    void* lib = dlopen(QG_P11_ENGINE_PATH, RTLD_NOW);
    ASSERT_NE(nullptr, lib);
    // The entry point is looked up by its plain name, so the library must export it with C linkage
    // and exactly this signature; the cast is not checked.
    auto load = reinterpret_cast<void (*)()>(dlsym(lib, "Engine_load_sm234_p11"));
    ASSERT_NE(nullptr, load);
    load();
    // Finding the engine by its id shows that the load function put it on OpenSSL's list. The call
    // also takes a reference, which ENGINE_free gives back below.
    ENGINE* e = ENGINE_by_id("tvn_234sdengine");
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("tvn_234sdengine", ENGINE_get_name(e));
    EXPECT_EQ(0u, ERR_peek_error());
    // The same commands answer through the built-in engine.
    Add(*s_sign, CALG_ECC_SIGN, "ExchContainer");
    login_st rec{};
    memcpy(rec.pwd, "12345678", 8);
    rec.nPwdLen = 8;
    EXPECT_EQ(1, ENGINE_ctrl(e, TSE_LOGIN, 0, &rec, nullptr));
    // The order matters: the methods are unregistered, the engine leaves the list, the reference
    // is dropped, and the library is closed last because the engine's functions are in it.
    ENGINE_unregister_pkey_meths(e);
    ENGINE_remove(e);
    ENGINE_free(e);
    dlclose(lib);
}

TEST_F(P11ControlTest, LoadsThroughTheOpensslTool)
{
    std::string out = qgtest::TestEngineWithTool(QG_P11_ENGINE_PATH, "tvn_234sdengine", QG_TOOL_PRELOAD);
    // The openssl tool prints this mark when an engine passes its initialisation test, so more
    // than a successful load is required.
    EXPECT_NE(std::string::npos, out.find("[ available ]")) << out;
    EXPECT_NE(std::string::npos, out.find("tvn_234sdengine")) << out;
}

}  // namespace
}  // namespace p11test
