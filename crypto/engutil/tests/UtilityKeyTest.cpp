// Signatures, SM2 encryption, public-key conversion, key pairs and requests
// through the utility, checked with OpenSSL where the result is portable.
#include "UtilityFixture.h"

#include <CertUtils.h>
#include <qg_testing/Sandbox.h>
#include <qg_testing/Sm2Cipher.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

namespace skftest {
namespace {

using Bytes = std::vector<unsigned char>;

// Each test here starts logged in, because the cached signing key, decryption on the device and
// certificate requests depend on a session. Tests that check the logged-out answers do so last,
// since nothing logs in again.
class UtilityKeyTest : public CUtilityTest {
protected:
    // The base setup comes first, then the key, then the login that needs both. A failed login is
    // fatal here, so googletest skips the test body instead of running it without a session.
    void SetUp() override
    {
        CUtilityTest::SetUp();
        StartWithKey();
        ASSERT_EQ(0, m_util->Login("12345678", 8));
    }
    // Type 1 is the signing certificate and 0 the encryption one. The length goes in as the
    // buffer's capacity and comes back as the certificate's size, which cuts the string. The check
    // is an EXPECT because a fatal assertion cannot be used in a function that returns a value.
    std::string Cert(int type)
    {
        std::vector<char> buf(10240);
        int len = static_cast<int>(buf.size());
        EXPECT_EQ(0, m_util->GetCert(type, buf.data(), &len));
        return std::string(buf.data(), static_cast<size_t>(len));
    }
};

// Returns OpenSSL's own result, where 1 means the signature matches. A failed setup gives -100, so
// it can be told from a signature that was checked and refused.
int OpenSslVerify(EVP_PKEY* key, const Bytes& sig, const std::string& msg)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The SM2 signer ID must be set after the init, which creates pctx, and before the message is
    // hashed, because SM2 mixes the ID and the public key into the digest first. A different ID
    // would make good signatures fail. pctx belongs to md and is not freed separately.
    int rc = EVP_DigestVerifyInit(md, &pctx, EVP_sm3(), nullptr, key) == 1 &&
                     EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1
                 ? EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                    msg.size())
                 : -100;
    EVP_MD_CTX_free(md);
    return rc;
}

TEST_F(UtilityKeyTest, SignaturesVerifyWithOpenSsl)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    std::string sign = Cert(1);
    EVP_PKEY* pub = GetCertEvpPubKey(sign.data(), static_cast<int>(sign.size()));
    ASSERT_NE(nullptr, pub);
    // The lengths are 5, 0 and 5000 bytes: a short message, an empty one, and one that spans many
    // 64-byte SM3 blocks.
    for (const std::string& msg : {std::string("hello"), std::string(), std::string(5000, 'x')}) {
        Bytes sig(128);
        int len = static_cast<int>(sig.size());
        ASSERT_EQ(0, m_util->Signature(msg.data(), static_cast<int>(msg.size()), sig.data(), &len)) << msg.size();
        // The signature is DER and its length varies, so the unused tail of the 128 bytes has to
        // go before OpenSSL parses it.
        sig.resize(static_cast<size_t>(len));
        EXPECT_EQ(1, OpenSslVerify(pub, sig, msg)) << msg.size();
        EXPECT_EQ(0, m_util->Verify(const_cast<char*>(msg.data()), static_cast<int>(msg.size()), sig.data(),
                                    static_cast<int>(sig.size()), pub));
        // With no key given, the utility must fall back to the session's signing key and reach the
        // same answer as with the certificate's key.
        EXPECT_EQ(0, m_util->Verify(const_cast<char*>(msg.data()), static_cast<int>(msg.size()), sig.data(),
                                    static_cast<int>(sig.size()), nullptr));
        // Appending a byte changes the empty message too, which becomes "!", so the mismatch is
        // tested for all three lengths.
        std::string other = msg + "!";
        EXPECT_EQ(-324, m_util->Verify(const_cast<char*>(other.data()), static_cast<int>(other.size()), sig.data(),
                                       static_cast<int>(sig.size()), pub));
    }
    EVP_PKEY_free(pub);
}

TEST_F(UtilityKeyTest, Sm2EncryptionRoundTrips)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string plain = "session secret 0123456789";
    Bytes enc(512), dec(512);
    int encLen = static_cast<int>(enc.size()), decLen = static_cast<int>(dec.size());
    // The last argument picks the direction: 1 encrypts and 0 decrypts. This form takes no
    // certificate, so it works with the session's own key.
    ASSERT_EQ(0, m_util->SM2Enc(plain.data(), static_cast<int>(plain.size()), enc.data(), &encLen, 1));
    ASSERT_EQ(0, m_util->SM2Enc(reinterpret_cast<char*>(enc.data()), encLen, dec.data(), &decLen, 0));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(dec.data()), static_cast<size_t>(decLen)));
    // Encrypted to the encryption certificate, decrypted on the device.
    std::string encCert = Cert(0);
    // Both lengths now hold the sizes of the first round, for example 25 for the decrypted text,
    // and must be set back to the full capacity before they are passed again.
    encLen = static_cast<int>(enc.size());
    decLen = static_cast<int>(dec.size());
    ASSERT_EQ(0, m_util->SM2Enc(encCert.data(), encCert.size(), plain.data(), static_cast<int>(plain.size()),
                                enc.data(), &encLen));
    ASSERT_EQ(0, m_util->SM2Enc(reinterpret_cast<char*>(enc.data()), encLen, dec.data(), &decLen, 0));
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(dec.data()), static_cast<size_t>(decLen)));
    EXPECT_EQ(-180, m_util->SM2Enc(nullptr, 0, plain.data(), 3, enc.data(), &encLen));
    m_util->Logout();
    // Even encryption needs the login in this form, as the key comes from the session.
    EXPECT_EQ(-318, m_util->SM2Enc(plain.data(), 3, enc.data(), &encLen, 1));
}

TEST_F(UtilityKeyTest, PublicKeyBlobAndDer)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    std::string sign = Cert(1);
    QG_ECCPUBLICKEYBLOB blob;
    ASSERT_EQ(0, m_util->ExtraPubkey(sign.data(), sign.size(), &blob));
    EXPECT_EQ(256u, blob.BitLen);
    // The coordinate fields are wider than a 256-bit value, which sits right-aligned: 32 zero
    // bytes, then the 32 that count. That is why the copies below start at offset 32.
    EXPECT_EQ(Bytes(32, 0), Bytes(blob.XCoordinate, blob.XCoordinate + 32));
    EXPECT_EQ(-180, m_util->ExtraPubkey(sign.data(), 0, &blob));
    EXPECT_EQ(-317, m_util->ExtraPubkey("junk", 4, &blob));
    // The converter takes the bare point, X then Y at 32 bytes each, without the 0x04 prefix of an
    // uncompressed point.
    char raw[64];
    memcpy(raw, blob.XCoordinate + 32, 32);
    memcpy(raw + 32, blob.YCoordinate + 32, 32);
    char der[128];
    int len = 0;
    ASSERT_EQ(0, m_util->PubKeyToPem(raw, 64, der, &len));
    // The result is binary DER, not PEM text. Its size is fixed for this curve: 2 bytes of outer
    // header, 21 of algorithm identifier, 3 of bit string header, the 0x04 prefix and the 64-byte
    // point make 91.
    ASSERT_EQ(91, len);
    EXPECT_EQ(Bytes({0x30, 0x59, 0x30, 0x13}), Bytes(der, der + 4));
    // The same point as the certificate's key.
    EVP_PKEY* fromCert = GetCertEvpPubKey(sign.data(), static_cast<int>(sign.size()));
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it gets a separate one.
    const unsigned char* p = reinterpret_cast<unsigned char*>(der);
    EVP_PKEY* fromDer = d2i_PUBKEY(nullptr, &p, len);
    ASSERT_TRUE(fromCert && fromDer);
    EXPECT_EQ(1, EVP_PKEY_eq(fromCert, fromDer));
    EVP_PKEY_free(fromCert);
    EVP_PKEY_free(fromDer);
}

TEST_F(UtilityKeyTest, KeyPairAndRequest)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    char pub[64];
    int pubLen = 0;
    EXPECT_EQ(-180, m_util->GenKeyPair(nullptr, &pubLen));
    ASSERT_EQ(0, m_util->GenKeyPair(pub, &pubLen));
    EXPECT_EQ(64, pubLen);
    PKCS10Req req;
    // Subject fields the test does not fill must read as empty strings, not as stack contents.
    memset(&req, 0, sizeof(req));
    snprintf(req.szCountryName, sizeof(req.szCountryName), "CN");
    snprintf(req.szCommonName, sizeof(req.szCommonName), "alice");
    std::vector<char> out(8192);
    int outLen = static_cast<int>(out.size());
    ASSERT_EQ(0, m_util->CreatePKCS10(&req, out.data(), &outLen));
    // The BIO reads straight from out without copying, so the buffer has to stay unchanged until
    // the request is parsed.
    BIO* bio = BIO_new_mem_buf(out.data(), outLen);
    X509_REQ* x = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, x) << std::string(out.data(), static_cast<size_t>(outLen));
    char cn[64] = {0};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(x), NID_commonName, cn, sizeof(cn));
    EXPECT_STREQ("alice", cn);
    X509_REQ_free(x);
    m_util->Logout();
    outLen = static_cast<int>(out.size());
    EXPECT_EQ(-318, m_util->CreatePKCS10(&req, out.data(), &outLen));
}

// OpenSSL's SM2 ciphertext of data for key, in the raw form the engine takes.
Bytes OpenSslEncrypt(EVP_PKEY* key, const std::string& data)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    unsigned char out[512];
    size_t len = sizeof(out);
    // A null context stops the chain before it is used, and freeing null is harmless. len enters
    // as the room in out and leaves as the ciphertext's size.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_encrypt(ctx, out, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? qg_testing::Sm2CipherRaw(out, static_cast<long>(len)) : Bytes();
}

// Reverses the conversion first, since OpenSSL expects DER. Failure returns a marker text that
// differs from the secret, so it shows up in the caller's comparison.
std::string OpenSslDecrypt(EVP_PKEY* key, const Bytes& raw)
{
    Bytes der = qg_testing::Sm2CipherDer(raw);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    unsigned char out[512];
    size_t len = sizeof(out);
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, out, &len, der.data(), der.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? std::string(reinterpret_cast<char*>(out), len) : std::string("<failed>");
}

// The public-key and private-key calculations the command service will use:
// the engine's key method encrypts for any SM2 key (OpenSSL decrypts it),
// and the device decrypts what OpenSSL encrypts to the encryption key.
TEST_F(UtilityKeyTest, KeyCalculationsAgainstOpenSsl)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string secret = "0123456789abcdef0123456789abcdef";
    // A software key unrelated to the device, so that OpenSSL holds the private half and can open
    // what the engine encrypts.
    EVP_PKEY* theirs = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(nullptr, theirs);
    Bytes out(512);
    int outLen = static_cast<int>(out.size());
    ASSERT_EQ(0, m_util->PublicKeyCalc(const_cast<char*>(secret.data()), static_cast<int>(secret.size()), out.data(),
                                       &outLen, theirs));
    // The raw form adds a fixed 100 bytes to the data, so the 32-byte secret gives 132.
    ASSERT_EQ(static_cast<int>(secret.size()) + 100, outLen);
    out.resize(static_cast<size_t>(outLen));
    EXPECT_EQ(secret, OpenSslDecrypt(theirs, out));

    std::string encCert = Cert(0);
    EVP_PKEY* encKey = GetCertEvpPubKey(encCert.data(), static_cast<int>(encCert.size()));
    ASSERT_NE(nullptr, encKey);
    Bytes sealed = OpenSslEncrypt(encKey, secret);
    ASSERT_FALSE(sealed.empty());
    Bytes plain(256);
    int plainLen = static_cast<int>(plain.size());
    ASSERT_EQ(0, m_util->PrivateKeyCalc(sealed.data(), static_cast<int>(sealed.size()), plain.data(), &plainLen));
    EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(plain.data()), static_cast<size_t>(plainLen)));
    // The cached signing key encrypts when no key is given.
    outLen = 512;
    // The buffer was cut to 132 bytes above, so it is grown again to match the 512 announced in
    // outLen.
    out.assign(512, 0);
    EXPECT_EQ(0, m_util->PublicKeyCalc(const_cast<char*>(secret.data()), static_cast<int>(secret.size()), out.data(),
                                       &outLen, nullptr));
    // Only the size is checked, because the private half of the signing key is not available to
    // OpenSSL here.
    EXPECT_EQ(static_cast<int>(secret.size()) + 100, outLen);

    Bytes tampered = sealed;
    // Flipping one bit keeps the length intact, so the refusal must come from decryption itself
    // and not from a size check.
    tampered.back() ^= 1;
    Bytes shortRoom(4);
    // The calls run in order while the table is being built, and the loop only compares results.
    // Lengths are reset inside the arguments, as in (plainLen = 256), because earlier calls share
    // the same variables. Bad arguments give -1, a calculation that fails or lacks room gives -2.
    const struct {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"private, no input", m_util->PrivateKeyCalc(nullptr, 10, plain.data(), &plainLen), -1},
        {"private, no output length", m_util->PrivateKeyCalc(sealed.data(), 10, plain.data(), nullptr), -1},
        {"private, tampered", m_util->PrivateKeyCalc(tampered.data(), static_cast<int>(tampered.size()), plain.data(),
                                                     &(plainLen = 256)), -2},
        {"public, no output", m_util->PublicKeyCalc(const_cast<char*>(secret.data()), 4, nullptr, &outLen, theirs),
         -1},
        {"public, no room", m_util->PublicKeyCalc(const_cast<char*>(secret.data()), 4, shortRoom.data(),
                                                  &(outLen = 4), theirs), -2},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
    // Without a cached signing key there is no key to calculate with.
    m_util->Logout();
    plainLen = 256;
    EXPECT_EQ(-1, m_util->PrivateKeyCalc(sealed.data(), static_cast<int>(sealed.size()), plain.data(), &plainLen));
    EVP_PKEY_free(encKey);
    EVP_PKEY_free(theirs);
}

// The software key pair behind the basic keys (whose keys the hub's test
// checks in OpenSSL): the utility's results for it.
TEST_F(UtilityKeyTest, SoftwareKeyPairAndBasicKeys)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // A key file left by an earlier run would make the "no pair yet" check fail.
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/data && rm -f /opt/velmar/data/111.key"));
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    EXPECT_EQ(-1, m_util->GetBasicKey(TSE_BASIC_PUBLIC_KEY, 0, &pub));  // no pair yet
    ASSERT_EQ(0, m_util->GenKeyPair());
    ASSERT_EQ(0, m_util->GetBasicKey(TSE_BASIC_PUBLIC_KEY, 0, &pub));
    ASSERT_EQ(0, m_util->GetBasicKey(TSE_BASIC_PRIVATE_KEY, 0, &priv));
    // An unknown key type must also leave pub alone, since the next line still needs the key
    // fetched before.
    EXPECT_EQ(-1, m_util->GetBasicKey(3, 0, &pub));
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(1, EVP_PKEY_eq(pub, priv));  // the two halves of one pair
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    // Release comes last because it unloads the engine that both calls below depend on.
    m_util->Release();
    EXPECT_EQ(V4_E_ENGINE_NOT_LOADED, m_util->GenKeyPair());
    EXPECT_EQ(V4_E_ENGINE_NOT_LOADED, m_util->GetBasicKey(TSE_BASIC_PUBLIC_KEY, 0, &pub));
}

// The location and container setters refuse bad arguments themselves and
// otherwise pass the hub's result on: the SM2 engine answers none of them.
TEST_F(UtilityKeyTest, LocationAndContainerSetters)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    char name[32] = {0};
    int len = sizeof(name);
    int zero = 0;
    // Plain integers serve as non-null pointers, so the null path is the only reason left to
    // refuse the call.
    int env = 0, context = 0;
    // Refused and unanswered calls both give -1, so the result alone does not show which happened;
    // the label names the case.
    const struct {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"p12 null", m_util->SetP12Location(nullptr, 4), -1},
        {"p12 empty", m_util->SetP12Location("/x", 0), -1},
        {"root null", m_util->SetRootcertLocation(nullptr, 4), -1},
        {"root empty", m_util->SetRootcertLocation("/x", -1), -1},
        {"container null", m_util->SetContainerName(1, nullptr, 4), -1},
        {"container empty", m_util->SetContainerName(1, "CONT", 0), -1},
        {"get container no room", m_util->GetContainerName(1, name, &zero), -1},
        {"issuer null", m_util->SetCertIssue(nullptr, 2), -1},
        {"android null path", m_util->SetAndroidContext(&env, &context, nullptr), -1},
        {"p12 unanswered", m_util->SetP12Location("/opt/velmar/etc/a.p12", 1), -1},
        {"root unanswered", m_util->SetRootcertLocation("/opt/velmar/etc/root.pem", 1), -1},
        {"container unanswered", m_util->SetContainerName(1, "CONT", 4), -1},
        {"get container unanswered", m_util->GetContainerName(1, name, &len), -1},
        {"issuer unanswered", m_util->SetCertIssue("Alpha CA", 8), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
    // A failed query must not touch its outputs: the length is still 32 and the name still empty.
    EXPECT_EQ(static_cast<int>(sizeof(name)), len);
    EXPECT_STREQ("", name);
}

}  // namespace
}  // namespace skftest
