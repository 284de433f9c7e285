// Control commands against real PKCS#12, root-certificate and key-pair files.
#include "SoftEngineFixture.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace softtest {
namespace {

using ControlTest = CSoftEngineTest;

// Each command goes out with a null argument, so the table holds only answers that need no record;
// TSE_LOGOUT is the one row expecting 1.
TEST_F(ControlTest, FixedAnswersAndUnknownNumbers)
{
    const struct {
        int cmd;
        int expected;
    } cases[] = {{TSE_LOGOUT, 1},  {TSE_GET_PASSWORD, 0},      {TSE_READ_BINFILE, 0},  {TSE_WRITE_BINFILE, 0},
                 {TSE_GET_DEVICE_SERIAL, 0}, {TSE_SET_RM_HANDLER, 0}, {300, 0}, {321, 0}, {325, 0}, {999, 0}};
    // EXPECT lets the loop go on after a mismatch, and the streamed command number tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(c.expected, Ctrl(c.cmd, nullptr)) << c.cmd;
}

// Takes one key-pair file through a refused login, a good login, a replaced PKCS#12 file and a
// deleted one. Each stage relies on the files the stage before it left, so the order matters.
TEST_F(ControlTest, LoginAlignsTheKeyPairFileWithTheCertificate)
{
    EXPECT_EQ(-2, Login("wrong"));
    // access() fails while the path is absent: the refused login must not have created a key-pair
    // file.
    EXPECT_NE(0, access(kKeyPair, F_OK));
    EXPECT_EQ(1, Login(kDefaultPw));
    struct stat st;
    // lstat looks at the path itself, so a symlink left here would show its own size and mode and
    // fail the checks below.
    ASSERT_EQ(0, lstat(kKeyPair, &st));
    // 968 bytes are the 708-byte private record plus the 260-byte public record of a 1024-bit key.
    EXPECT_EQ(968, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The record borrows the PEM string's buffer, so m_pem must stay alive and unresized while
    // check is in use.
    check_pub_key_st check{static_cast<int>(m_user->m_pem.size()),
                           reinterpret_cast<unsigned char*>(&m_user->m_pem[0])};
    EXPECT_EQ(1, Ctrl(TSE_CHECK_PUB_KEY, &check));

    // A new file with another key: the pair follows the file on login.
    auto other = MakeRsaCert(1024, "Other");
    WriteFile(kP12, MakeP12(*other, kDefaultPw));
    // The PKCS#12 file has changed but nobody has logged in since, so the stored pair still
    // belongs to the first certificate and the new one gives -5. The login that follows turns the
    // same check into 1.
    EXPECT_EQ(-5, Ctrl(TSE_CHECK_PUB_KEY, &(check = {static_cast<int>(other->m_pem.size()),
                                                      reinterpret_cast<unsigned char*>(&other->m_pem[0])})));
    EXPECT_EQ(1, Login(kDefaultPw));
    EXPECT_EQ(1, Ctrl(TSE_CHECK_PUB_KEY, &check));

    // With the file gone, a login with the right password and a null login record both expect -1,
    // so that code alone does not tell the two apart.
    unlink(kP12);
    EXPECT_EQ(-1, Login(kDefaultPw));
    EXPECT_EQ(-1, Ctrl(TSE_LOGIN, nullptr));
}

TEST_F(ControlTest, OversizedOrUntrustedPkcs12IsRefused)
{
    // The padding takes a good file to 71680 bytes, past the 65536 of SOFT_P12_MAX_SIZE, while its
    // leading bytes stay intact; the size is what has to cause the refusal.
    std::string big = MakeP12(*m_user, kDefaultPw);
    big.resize(70 * 1024, 'x');
    WriteFile(kP12, big);
    EXPECT_EQ(-1, Login(kDefaultPw));
    // Same content and password at the normal size, but mode 0666 lets group and others write the
    // file, and that alone must bring -1.
    WriteFile(kP12, MakeP12(*m_user, kDefaultPw), 0666);
    EXPECT_EQ(-1, Login(kDefaultPw));
}

TEST_F(ControlTest, CertificatesByType)
{
    std::vector<char> buf(8192);
    struct {
        int type;
        int expected;
        std::string text;
    } cases[] = {{UIS_CERT_USER_PUBLIC, 1, m_user->m_pem},
                 {UIS_CERT_USER_VERIFY, 1, m_user->m_pem},
                 {UIS_CERT_ROOT_VERIFY, 1, TestCa().m_pem},
                 {7, -3, ""}};
    for (const auto& c : cases) {
        // nCertLen goes in as the buffer's capacity and comes back as the certificate's length, so
        // each row needs a fresh record.
        get_cert_st rec{c.type, buf.data(), static_cast<int>(buf.size())};
        // Clearing the queue on each pass means that the error read after the loop can only come
        // from the last row, type 7.
        ERR_clear_error();
        ASSERT_EQ(c.expected, Ctrl(TSE_GET_CERT, &rec)) << c.type;
        if (c.expected == 1) {
            EXPECT_EQ(c.text, std::string(buf.data(), static_cast<size_t>(rec.nCertLen)));
        }
    }
    // The last case raised the engine's own error.
    unsigned long err = ERR_peek_last_error();
    // Both lookups return null for unregistered codes, so these checks also show that the engine's
    // strings were loaded.
    EXPECT_STREQ("TSESoft GetCert type is incorrect!", ERR_reason_error_string(err));
    EXPECT_STREQ("TvnSoftEngine", ERR_lib_error_string(err));

    // 100 bytes cannot hold the PEM root certificate; the answer is -6 rather than a shortened
    // text.
    get_cert_st small{UIS_CERT_ROOT_VERIFY, buf.data(), 100};
    EXPECT_EQ(-6, Ctrl(TSE_GET_CERT, &small));
    // A root file over the engine's file limit is refused whole, never
    // handed out cut at the limit, however large the caller's buffer.
    std::vector<char> large(256 * 1024);
    // The sizes straddle the limit: 65536 bytes is still accepted, 65537 is the first refused and
    // 71680 lies well beyond. The 256 KiB buffer has room for all three, so the caller's capacity
    // cannot explain a -6.
    for (size_t size : {size_t(64 * 1024), size_t(64 * 1024 + 1), size_t(70 * 1024)}) {
        // A run of 'r' is no certificate, so expecting success at 65536 bytes means that the root
        // file is handed out without being parsed.
        WriteFile(kRoot, std::string(size, 'r'));
        get_cert_st rec{UIS_CERT_ROOT_VERIFY, large.data(), static_cast<int>(large.size())};
        int rc = Ctrl(TSE_GET_CERT, &rec);
        if (size <= 64 * 1024) {
            EXPECT_EQ(1, rc) << size;
            EXPECT_EQ(static_cast<int>(size), rec.nCertLen);
        } else {
            EXPECT_EQ(-6, rc) << size;
        }
    }
    // A missing root file has its own code, -4, apart from the -6 of one that does not fit.
    unlink(kRoot);
    get_cert_st root{UIS_CERT_ROOT_VERIFY, buf.data(), static_cast<int>(buf.size())};
    EXPECT_EQ(-4, Ctrl(TSE_GET_CERT, &root));
}

// The failed login changes what later commands can open: a certificate request that worked before
// it gives -3 after it, until a good login puts the right password back.
TEST_F(ControlTest, FailedLoginLeavesItsPasswordRemembered)
{
    std::vector<char> buf(8192);
    get_cert_st rec{UIS_CERT_USER_PUBLIC, buf.data(), static_cast<int>(buf.size())};
    EXPECT_EQ(1, Ctrl(TSE_GET_CERT, &rec));
    EXPECT_EQ(-2, Login("bad"));
    // The earlier successful call left the certificate's length here, so the full capacity has to
    // be restored before the record is used again.
    rec.nCertLen = static_cast<int>(buf.size());
    EXPECT_EQ(-3, Ctrl(TSE_GET_CERT, &rec));
    EXPECT_EQ(1, Login(kDefaultPw));
    rec.nCertLen = static_cast<int>(buf.size());
    EXPECT_EQ(1, Ctrl(TSE_GET_CERT, &rec));
}

TEST_F(ControlTest, DefaultPasswordComesFromTheSettingsFile)
{
    WriteFile(kP12, MakeP12(*m_user, "Zq81-other"));
    // The comment line and the spaces around the equals sign are part of the test, since the
    // setting must be found in spite of them.
    WriteFile(kSettings, "# soft engine\nP12Password = Zq81-other\n");
    // The fixture's engine was loaded before the settings existed, so it is loaded anew.
    // ENGINE_finish gives up the functional reference and ENGINE_free the structural one, both
    // before the pointer is overwritten.
    ENGINE_finish(m_engine);
    ENGINE_free(m_engine);
    m_engine = LoadEngine();
    ASSERT_NE(nullptr, m_engine);
    std::vector<char> buf(8192);
    get_cert_st rec{UIS_CERT_USER_PUBLIC, buf.data(), static_cast<int>(buf.size())};
    // No login comes first, so the password that opens the file has to be the one from the
    // settings.
    EXPECT_EQ(1, Ctrl(TSE_GET_CERT, &rec));
}

TEST_F(ControlTest, PasswordChange)
{
    // Whole-file snapshots show that a refused change leaves the PKCS#12 file as it was, byte for
    // byte.
    std::string before = ReadFile(kP12);
    // The records take writable pointers with explicit lengths, hence arrays instead of literals;
    // the 4 and 8 passed below leave out the terminator.
    char wrong[] = "nope", shorter[] = "1234", def[] = "40718253";
    change_password_st bad{wrong, 4, shorter, 4};
    EXPECT_EQ(0, Ctrl(TSE_CHANGE_PASSWORD, &bad));
    EXPECT_TRUE(before == ReadFile(kP12));

    std::string huge(1024, 'p');
    // The old password is right here, so the -6 can only be about the 1024-byte new one.
    change_password_st tooLong{def, 8, &huge[0], 1024};
    EXPECT_EQ(-6, Ctrl(TSE_CHANGE_PASSWORD, &tooLong));
    EXPECT_TRUE(before == ReadFile(kP12));

    change_password_st ok{def, 8, shorter, 4};
    EXPECT_EQ(1, Ctrl(TSE_CHANGE_PASSWORD, &ok));
    EXPECT_FALSE(before == ReadFile(kP12));
    std::vector<char> buf(8192);
    get_cert_st rec{UIS_CERT_USER_PUBLIC, buf.data(), static_cast<int>(buf.size())};
    // Read before any new login: the engine must have taken over the new password itself when the
    // change succeeded.
    EXPECT_EQ(1, Ctrl(TSE_GET_CERT, &rec));
    EXPECT_EQ(1, Login("1234"));

    change_password_st none{nullptr, 0, shorter, 4};
    EXPECT_EQ(-1, Ctrl(TSE_CHANGE_PASSWORD, &none));
    unlink(kP12);
    // ok now carries an outdated old password, yet the missing file is what gets reported: -3, not
    // the 0 of a wrong password.
    EXPECT_EQ(-3, Ctrl(TSE_CHANGE_PASSWORD, &ok));
}

TEST_F(ControlTest, KeyPairGenerationAndBasicKey)
{
    // Before a pair exists, the existence check gives -1 and a key request -6, the same codes that
    // the symlink case at the end expects.
    EXPECT_EQ(-1, Ctrl(TSE_KEY_IS_EXIST, nullptr));
    basickey_st basic{1, 0, nullptr};
    EXPECT_EQ(-6, Ctrl(TSE_GET_BASICKEY, &basic));
    EXPECT_EQ(1, Ctrl(TSE_GEN_KEY_PAIR, nullptr));
    std::string first = ReadFile(kKeyPair);
    EXPECT_EQ(968u, first.size());
    // Generating again succeeds but must keep the existing pair, so the file has to stay
    // identical.
    EXPECT_EQ(1, Ctrl(TSE_GEN_KEY_PAIR, nullptr));
    EXPECT_TRUE(first == ReadFile(kKeyPair));
    EXPECT_EQ(1, Ctrl(TSE_KEY_IS_EXIST, nullptr));

    for (int type : {1, 2}) {
        basic = {type, 0, nullptr};
        ASSERT_EQ(1, Ctrl(TSE_GET_BASICKEY, &basic));
        EXPECT_EQ(1024, EVP_PKEY_get_bits(basic.evpBasicKey));
        EXPECT_EQ(1, Ctrl(TSE_DESTROY_BASICKEY, &basic));
        // The destroy command also clears the caller's pointer, which keeps the record from being
        // used or freed twice.
        EXPECT_EQ(nullptr, basic.evpBasicKey);
    }
    basic = {5, 0, nullptr};
    EXPECT_EQ(-8, Ctrl(TSE_GET_BASICKEY, &basic));

    // A symlink in the key file's place is not followed.
    ASSERT_EQ(0, rename(kKeyPair, "/opt/velmar/authclient/real.tvn"));
    ASSERT_EQ(0, symlink("/opt/velmar/authclient/real.tvn", kKeyPair));
    EXPECT_EQ(-1, Ctrl(TSE_KEY_IS_EXIST, nullptr));
    basic = {1, 0, nullptr};
    EXPECT_EQ(-6, Ctrl(TSE_GET_BASICKEY, &basic));
}

TEST_F(ControlTest, KeySynchronisation)
{
    ASSERT_EQ(1, Login(kDefaultPw));
    std::string stored = ReadFile(kKeyPair);
    auto other = MakeRsaCert(1024, "Other");
    // The last field is the force flag. With 0, a key that differs from the stored pair is refused
    // with -6 and the file stays unchanged.
    synkey_st syn{other->m_key, reinterpret_cast<unsigned char*>(&other->m_pem[0]),
                  static_cast<int>(other->m_pem.size()), 0};
    EXPECT_EQ(-6, Ctrl(TSE_SYN_KEY, &syn));
    EXPECT_TRUE(stored == ReadFile(kKeyPair));

    // A key that is not the certificate's is refused, even when forced.
    syn = {m_user->m_key, reinterpret_cast<unsigned char*>(&other->m_pem[0]), static_cast<int>(other->m_pem.size()),
           1};
    EXPECT_EQ(-7, Ctrl(TSE_SYN_KEY, &syn));
    EXPECT_TRUE(stored == ReadFile(kKeyPair));

    // Key and certificate now belong together and the flag is set, which is the combination that
    // may replace the stored pair.
    syn = {other->m_key, reinterpret_cast<unsigned char*>(&other->m_pem[0]), static_cast<int>(other->m_pem.size()), 1};
    EXPECT_EQ(1, Ctrl(TSE_SYN_KEY, &syn));
    EXPECT_FALSE(stored == ReadFile(kKeyPair));

    auto big = MakeRsaCert(2048, "Big");
    // Forcing does not help a 2048-bit key either, although it matches its certificate: it gets
    // -3.
    syn = {big->m_key, reinterpret_cast<unsigned char*>(&big->m_pem[0]), static_cast<int>(big->m_pem.size()), 1};
    EXPECT_EQ(-3, Ctrl(TSE_SYN_KEY, &syn));
    syn.pkey = nullptr;
    EXPECT_EQ(-1, Ctrl(TSE_SYN_KEY, &syn));
}

TEST_F(ControlTest, FilePaths)
{
    std::string longPath(1025, 'a');
    set_p12_file_st p12{1025, &longPath[0]};
    set_rootcer_file_st root{1025, &longPath[0]};
    // The same 1025-character path gives -1 from one command and -2 from the other, where -1
    // stands for an empty length instead.
    EXPECT_EQ(-1, Ctrl(TSE_SET_P12_FILE, &p12));
    EXPECT_EQ(-2, Ctrl(TSE_SET_ROOTCER_FILE, &root));
    root.nLen = 0;
    EXPECT_EQ(-1, Ctrl(TSE_SET_ROOTCER_FILE, &root));

    std::string moved = "/opt/velmar/authclient/moved.p12";
    ASSERT_EQ(0, rename(kP12, moved.c_str()));
    // This login must fail first; otherwise the later success would not prove that the new path is
    // in use.
    EXPECT_EQ(-1, Login(kDefaultPw));
    p12 = {static_cast<int>(moved.size()), &moved[0]};
    EXPECT_EQ(1, Ctrl(TSE_SET_P12_FILE, &p12));
    EXPECT_EQ(1, Login(kDefaultPw));
}

TEST_F(ControlTest, WorkKeysTravelPlainOrUnderTheKey)
{
    const EVP_CIPHER* cipher = EVP_aes_128_cbc();
    gen_key_iv_st gen{cipher, nullptr, nullptr};
    ASSERT_EQ(1, Ctrl(TSE_GEN_KEY_WITH_IV, &gen));
    // Copies of the generated key and IV, 16 bytes each for AES-128-CBC, to compare with what
    // comes back from the import.
    std::string key(reinterpret_cast<char*>(gen.key), 16), iv(reinterpret_cast<char*>(gen.iv), 16);

    for (unsigned mode : {TSE_SYM_KEK_NULL, TSE_SYM_KEK_PK}) {
        export_key_with_iv_st ex{cipher, mode, gen.key, gen.iv, m_user->m_key, nullptr, 0, nullptr, 0};
        ASSERT_EQ(1, Ctrl(TSE_EXPORT_KEY_WITH_IV, &ex)) << mode;
        EXPECT_EQ(16, ex.nIvLen);
        // Under the RSA key the block is as long as the modulus, 1024 / 8 = 128 bytes; in plain
        // mode it is the 16-byte key itself.
        EXPECT_EQ(mode == TSE_SYM_KEK_PK ? 128 : 16, ex.nKeK);
        // The import reads the buffers that the export allocated, so it has to run before
        // TSE_DESTROY_KEK_WITH_IV releases them.
        import_key_with_iv_st im{cipher,   mode, m_user->m_key, ex.kek, static_cast<unsigned>(ex.nKeK),
                                 ex.keiv, 16,   nullptr,       nullptr};
        ASSERT_EQ(1, Ctrl(TSE_IMPORT_KEY_WITH_IV, &im)) << mode;
        EXPECT_EQ(key, std::string(reinterpret_cast<char*>(im.wk), 16));
        EXPECT_EQ(iv, std::string(reinterpret_cast<char*>(im.iv), 16));
        EXPECT_EQ(1, Ctrl(TSE_DESTROY_IMPORTKEY_WITH_IV, &im));
        EXPECT_EQ(nullptr, im.wk);
        EXPECT_EQ(1, Ctrl(TSE_DESTROY_KEK_WITH_IV, &ex));
        EXPECT_EQ(nullptr, ex.kek);
    }

    const struct {
        unsigned mode;
        int expected;
    } refused[] = {{TSE_SYM_KEK_MK, -10}, {7, -30}};
    // Export and import must refuse a mode with the same code: -10 for TSE_SYM_KEK_MK and -30 for
    // the unknown 7.
    for (const auto& c : refused) {
        export_key_with_iv_st ex{cipher, c.mode, gen.key, gen.iv, m_user->m_key, nullptr, 0, nullptr, 0};
        EXPECT_EQ(c.expected, Ctrl(TSE_EXPORT_KEY_WITH_IV, &ex));
        import_key_with_iv_st im{cipher, c.mode, m_user->m_key, gen.key, 16, gen.iv, 16, nullptr, nullptr};
        EXPECT_EQ(c.expected, Ctrl(TSE_IMPORT_KEY_WITH_IV, &im));
    }
    export_key_with_iv_st noKey{cipher, TSE_SYM_KEK_NULL, nullptr, gen.iv, nullptr, nullptr, 0, nullptr, 0};
    EXPECT_EQ(-21, Ctrl(TSE_EXPORT_KEY_WITH_IV, &noKey));

    // A key block that is no encryption under the key does not import.
    std::string junk(128, '\x5a');
    import_key_with_iv_st im{cipher, TSE_SYM_KEK_PK, m_user->m_key, reinterpret_cast<unsigned char*>(&junk[0]),
                             128,    gen.iv,         16,            nullptr,
                             nullptr};
    // Any negative code will do here. What matters is that no work key is left in the record.
    EXPECT_GT(0, Ctrl(TSE_IMPORT_KEY_WITH_IV, &im));
    EXPECT_EQ(nullptr, im.wk);

    EXPECT_EQ(1, Ctrl(TSE_DESTROY_KEY_WITH_IV, &gen));
    EXPECT_EQ(nullptr, gen.key);
    EXPECT_EQ(nullptr, gen.iv);
}

// A work key or IV shorter than the cipher needs is refused: the caller
// would read the cipher's lengths from them.
TEST_F(ControlTest, ShortWorkKeysAndIvsAreRefused)
{
    const EVP_CIPHER* cipher = EVP_aes_128_cbc();
    // Encrypts with OpenSSL directly, so that the plaintext can have a length the export would not
    // produce. The sealed block is 128 bytes whatever len is, so a short key shows only after
    // decryption.
    auto seal = [&](size_t len) {
        std::vector<unsigned char> plain(len, 0x3c), out(512);
        size_t outLen = out.size();
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_user->m_key, nullptr);
        EXPECT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_encrypt(ctx, out.data(), &outLen, plain.data(), plain.size()) == 1);
        EVP_PKEY_CTX_free(ctx);
        out.resize(outLen);
        return out;
    };
    struct SCase {
        const char* what;
        unsigned mode;
        std::vector<unsigned char> kek;
        size_t ivLen;  // bytes of IV given; SIZE_MAX: none
        // -3 is for a key that turns out too short once decrypted, -1 for an IV that is short or
        // absent.
        int expected;
    } cases[] = {
        {"sealed key of 16 bytes", TSE_SYM_KEK_PK, seal(16), 16, 1},
        {"sealed key of 8 bytes", TSE_SYM_KEK_PK, seal(8), 16, -3},
        {"sealed key of 15 bytes", TSE_SYM_KEK_PK, seal(15), 16, -3},
        {"sealed key, IV of 8 bytes", TSE_SYM_KEK_PK, seal(16), 8, -1},
        {"plain key, IV of 15 bytes", TSE_SYM_KEK_NULL, std::vector<unsigned char>(16, 1), 15, -1},
        {"plain key, no IV", TSE_SYM_KEK_NULL, std::vector<unsigned char>(16, 1), SIZE_MAX, -1},
    };
    for (SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The IV in a buffer of exactly its length, so a read past it shows.
        std::vector<unsigned char> iv(c.ivLen == SIZE_MAX ? 0 : c.ivLen, 0x77);
        import_key_with_iv_st im{cipher,
                                 c.mode,
                                 m_user->m_key,
                                 c.kek.data(),
                                 static_cast<unsigned>(c.kek.size()),
                                 c.ivLen == SIZE_MAX ? nullptr : iv.data(),
                                 static_cast<unsigned>(iv.size()),
                                 nullptr,
                                 nullptr};
        EXPECT_EQ(c.expected, Ctrl(TSE_IMPORT_KEY_WITH_IV, &im));
        if (c.expected == 1) {
            EXPECT_EQ(std::string(16, '\x3c'), std::string(reinterpret_cast<char*>(im.wk), 16));
            EXPECT_EQ(std::string(16, '\x77'), std::string(reinterpret_cast<char*>(im.iv), 16));
        } else {
            // A refusal must leave both outputs null, even when the key itself was good and only
            // the IV failed.
            EXPECT_EQ(nullptr, im.wk);
            EXPECT_EQ(nullptr, im.iv);
        }
        // Runs for refused rows too, where the command meets null pointers; its result is not
        // checked.
        Ctrl(TSE_DESTROY_IMPORTKEY_WITH_IV, &im);
    }
}

}  // namespace
}  // namespace softtest
