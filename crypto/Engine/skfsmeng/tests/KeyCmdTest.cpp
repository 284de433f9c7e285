// Key commands through the engine and the software device: device key
// pairs and PKCS#10 requests checked by the openssl tool, certificate and
// enveloped key import, device session keys and the software key pair.
#include "SkfEngineFixture.h"

#include <qg_testing/Sandbox.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace skftest {
namespace {

using Bytes = std::vector<unsigned char>;

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller. Binary mode keeps every byte, including the closing NUL one test looks
// for.
std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Given a null pointer, i2d_X509 allocates the buffer itself, so it is released here with
// OPENSSL_free. A failed encoding has n at or below zero and yields an empty string.
std::string Der(X509* x)
{
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    std::string s(reinterpret_cast<char*>(p), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(p);
    return s;
}

// A certificate for a given public key from a throw-away SM2 CA; padding
// bytes in a comment make it as large as asked.
X509* IssueFor(EVP_PKEY* pub, size_t padding = 0)
{
    EVP_PKEY* ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* x = X509_new();
    // The value 2 stands for X.509 v3, the version that may carry extensions such as the padding
    // comment below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("issued"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    // The certificate takes its own reference to pub, so the caller still frees the key it passed
    // in.
    X509_set_pubkey(x, pub);
    if (padding) {
        std::string comment(padding, 'p');
        // With padding 3000 this one extension brings the DER encoding above 3072 bytes.
        // X509_add_ext stores a copy, which is why ext is freed right after.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above. The CA key is then
    // dropped, so the certificate serves to carry a key and not to be verified. The caller frees
    // it.
    X509_sign(x, ca, EVP_sm3());
    EVP_PKEY_free(ca);
    return x;
}

// The returned ASN1_TYPE owns the bit string and is freed in turn by Encode, once it has been
// pushed into a sequence.
ASN1_TYPE* BitString(const unsigned char* p, int len)
{
    ASN1_BIT_STRING* b = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set(b, const_cast<unsigned char*>(p), len);
    // Fixes the count of unused bits at zero. Without the flag the encoder drops trailing zero
    // bits, so a 32-byte ciphertext ending in 0x00 would be written one byte short.
    b->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    b->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_BIT_STRING, b);
    return t;
}

// OpenSSL keeps a SEQUENCE inside an ASN1_TYPE as its complete encoding, so der must already
// include its own tag and length; nothing is added here.
ASN1_TYPE* Sequence(const Bytes& der)
{
    ASN1_STRING* s = ASN1_STRING_new();
    ASN1_STRING_set(s, der.data(), static_cast<int>(der.size()));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_SEQUENCE, s);
    return t;
}

// Consumes its argument: the stack and its elements are freed after encoding, so callers can nest
// Sequence(Encode(...)) and must not touch seq again.
Bytes Encode(ASN1_SEQUENCE_ANY* seq)
{
    unsigned char* p = nullptr;
    int n = i2d_ASN1_SEQUENCE_ANY(seq, &p);
    Bytes b(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return b;
}

// A GM/T 0009 SM2EnvelopedKey of newKey: an SM4 key under the receiver's
// public key, newKey's private number SM4-ECB under that key.
Bytes Envelope(EVP_PKEY* receiver, EVP_PKEY* newKey)
{
    unsigned char sym[16];
    RAND_bytes(sym, sizeof(sym));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(receiver, nullptr);
    unsigned char wrapped[256];
    size_t wrappedLen = sizeof(wrapped);
    EVP_PKEY_encrypt_init(ctx);
    // wrappedLen goes in as the buffer size and comes back as the length used. The SM2 result is
    // itself a DER SEQUENCE, which is what lets it go through Sequence below.
    EVP_PKEY_encrypt(ctx, wrapped, &wrappedLen, sym, sizeof(sym));
    EVP_PKEY_CTX_free(ctx);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(newKey, "priv", &d);
    unsigned char dBytes[32], keyCipher[32];
    // Pads on the left to a fixed 32 bytes; a private number with a leading zero byte would
    // otherwise come out shorter and shift the plaintext.
    BN_bn2binpad(d, dBytes, 32);
    BN_free(d);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, sym, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    // 32 bytes are exactly two SM4 blocks, so this call alone writes the whole ciphertext and no
    // final call is needed.
    EVP_EncryptUpdate(c, keyCipher, &n, dBytes, 32);
    EVP_CIPHER_CTX_free(c);
    unsigned char pub[65];
    size_t pubLen = 0;
    EVP_PKEY_get_octet_string_param(newKey, "encoded-pub-key", pub, sizeof(pub), &pubLen);
    ASN1_SEQUENCE_ANY* alg = sk_ASN1_TYPE_new_null();
    ASN1_TYPE* oid = ASN1_TYPE_new();
    ASN1_TYPE_set(oid, V_ASN1_OBJECT, OBJ_txt2obj("1.2.156.10197.1.104", 1));
    sk_ASN1_TYPE_push(alg, oid);
    ASN1_SEQUENCE_ANY* env = sk_ASN1_TYPE_new_null();
    // The order of these four pushes is the structure's field order: algorithm, wrapped SM4 key,
    // public key, encrypted private number. Each push hands its element over to env.
    sk_ASN1_TYPE_push(env, Sequence(Encode(alg)));
    sk_ASN1_TYPE_push(env, Sequence(Bytes(wrapped, wrapped + wrappedLen)));
    sk_ASN1_TYPE_push(env, BitString(pub, static_cast<int>(pubLen)));
    sk_ASN1_TYPE_push(env, BitString(keyCipher, 32));
    return Encode(env);
}

// Gives each test a running engine, logged in to the container CONT of application APP on KEY-1.
// The tests create the keys they need, mostly through GenerateSignKey, and DeviceCert reads
// results back past the engine.
class SkfKeyCmdTest : public CEngineTest {
protected:
    void SetUp() override
    {
        CEngineTest::SetUp();
        AddBareContainer("KEY-1", "APP", "CONT");
        StartEngine();
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // without a login.
        ASSERT_EQ(1, Login("12345678"));
    }

    // Command 333: the device's new sign key as an OpenSSL public key.
    EVP_PKEY* GenerateSignKey()
    {
        // The command fills in the bare X and Y coordinates, 32 bytes each. The fixed 27-byte
        // prefix goes in front, making 91 bytes for the parser.
        unsigned char xy[64];
        if (Ctrl(TSE_GEN_KEY_PAIR_CARD, xy) != 1) return nullptr;
        // SubjectPublicKeyInfo of an SM2 point.
        static const unsigned char prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
                                               0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55,
                                               0x01, 0x82, 0x2d, 0x03, 0x42, 0x00, 0x04};
        Bytes spki(prefix, prefix + sizeof(prefix));
        spki.insert(spki.end(), xy, xy + 64);
        const unsigned char* p = spki.data();
        // The caller owns the new key. Null means either that the command failed or that the bytes
        // did not parse, so callers assert on it first.
        return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    }

    int Import(QG_CertImportInfo* info) { return Ctrl(TSE_MAKE_IMPORT_CERT, info); }

    // Calls the library's own entry points through dlsym, so what the engine claims to have stored
    // is compared with what the device really returns.
    std::string DeviceCert(bool sign)
    {
        auto exportCert = reinterpret_cast<ULONG (*)(HCONTAINER, BOOL, BYTE*, ULONG*)>(
            dlsym(s_dev->m_handle, "SKF_ExportCertificate"));
        auto connect = reinterpret_cast<ULONG (*)(LPSTR, DEVHANDLE*)>(dlsym(s_dev->m_handle, "SKF_ConnectDev"));
        auto openApp = reinterpret_cast<ULONG (*)(DEVHANDLE, LPSTR, HAPPLICATION*)>(
            dlsym(s_dev->m_handle, "SKF_OpenApplication"));
        auto openCont = reinterpret_cast<ULONG (*)(HAPPLICATION, LPSTR, HCONTAINER*)>(
            dlsym(s_dev->m_handle, "SKF_OpenContainer"));
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER cont = nullptr;
        std::vector<BYTE> buf(16384);
        ULONG len = static_cast<ULONG>(buf.size());
        char d[] = "KEY-1", a[] = "APP", c[] = "CONT";
        // Each call needs the handle produced by the one before, and the short circuit stops at
        // the first nonzero status. The empty string then fails the caller's comparison with a
        // real certificate.
        if (connect(d, &dev) || openApp(dev, a, &app) || openCont(app, c, &cont) ||
            exportCert(cont, sign ? TRUE : FALSE, buf.data(), &len))
            return "";
        return std::string(reinterpret_cast<char*>(buf.data()), len);
    }
};

TEST_F(SkfKeyCmdTest, DeviceKeyPairAndRequestAcceptedByTheOpenSslTool)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EVP_PKEY* pub = GenerateSignKey();
    ASSERT_NE(nullptr, pub);
    PKCS10Req subject;
    // Zeroing leaves every name field except the common name empty, which is why the parsed
    // request must hold exactly one name entry.
    memset(&subject, 0, sizeof(subject));
    strcpy(subject.szCommonName, "device user");
    std::vector<char> pem(4096, 0);
    // The buffer really holds 4096 bytes but is declared as 100, so the refusal has to come from
    // the stated size.
    CMDMakeP10REQ small{&subject, pem.data(), 100};
    EXPECT_EQ(-8, Ctrl(TSE_MAKE_P10_REQ, &small));
    CMDMakeP10REQ req{&subject, pem.data(), static_cast<int>(pem.size())};
    ASSERT_EQ(1, Ctrl(TSE_MAKE_P10_REQ, &req));
    std::string text(pem.data(), static_cast<size_t>(req.p10len));
    EXPECT_EQ(0u, text.find("-----BEGIN CERTIFICATE REQUEST-----"));
    // "-----\n" is 6 characters long, so the reported length must stop right at the final line
    // break, with no terminator counted.
    EXPECT_EQ(text.size() - 6, text.rfind("-----\n"));
    const std::string path = "/tmp/skfreq.pem";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(path) << text;
    // The signer's Z uses the GM/T 0009 default identity, which the tool
    // takes as a verification option (it has no default of its own).
    std::string cmd = "env -u LD_PRELOAD openssl req -verify -noout -vfyopt distid:1234567812345678 -in " + path +
                      " > /tmp/skfreq.log 2>&1";
    EXPECT_EQ(0, system(cmd.c_str()));
    EXPECT_NE(std::string::npos, ReadAll("/tmp/skfreq.log").find("verify OK")) << ReadAll("/tmp/skfreq.log");
    unlink("/tmp/skfreq.log");
    unlink(path.c_str());
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509_REQ* x = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(0, X509_REQ_get_version(x));
    // A borrowed pointer that lives as long as x, so it is not freed on its own.
    EVP_PKEY* reqKey = X509_REQ_get0_pubkey(x);
    EXPECT_EQ(1, EVP_PKEY_eq(reqKey, pub));
    EXPECT_TRUE(EVP_PKEY_is_a(reqKey, "SM2"));
    X509_NAME* name = X509_REQ_get_subject_name(x);
    ASSERT_EQ(1, X509_NAME_entry_count(name));
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(NID_commonName, OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)));
    EXPECT_EQ(V_ASN1_UTF8STRING, ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)));
    X509_REQ_free(x);
    EVP_PKEY_free(pub);
}

TEST_F(SkfKeyCmdTest, CertificateImportChecksTheSignKeyAndKeepsLargeCertificatesWhole)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EVP_PKEY* pub = GenerateSignKey();
    ASSERT_NE(nullptr, pub);
    auto info = std::make_unique<QG_CertImportInfo>();
    // A sign certificate of another key is refused and nothing is written.
    EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* wrong = IssueFor(other);
    std::string der = Der(wrong);
    // The structure is cleared before each new case, so no certificate or length from an earlier
    // import carries over into the next.
    memset(info.get(), 0, sizeof(*info));
    memcpy(info->szSignCert, der.data(), der.size());
    info->nSignCertlen = static_cast<int>(der.size());
    // An unchanged call count afterwards shows that the refusal came before the certificate
    // reached the device.
    int before = s_dev->CallCount("SKF_ImportCertificate");
    EXPECT_EQ(-7, Import(info.get()));
    EXPECT_EQ(before, s_dev->CallCount("SKF_ImportCertificate"));
    // Over 3 KB, wrapped in PEM because a work key is present: imported whole.
    X509* sign = IssueFor(pub, 3000);
    // This certificate holds a key other than the device's sign key, yet the import below is
    // expected to succeed: only the sign certificate must match.
    X509* enc = IssueFor(other);
    std::string signDer = Der(sign), encDer = Der(enc);
    // Guards the test itself: if the padding stopped producing a large certificate, the size case
    // would no longer be exercised.
    ASSERT_GT(signDer.size(), 3072u);
    memset(info.get(), 0, sizeof(*info));
    memcpy(info->szSignCert, signDer.data(), signDer.size());
    info->nSignCertlen = static_cast<int>(signDer.size());
    memcpy(info->szEncCert, encDer.data(), encDer.size());
    info->nEncCertlen = static_cast<int>(encDer.size());
    // Only the length is set; the structure holds no work key bytes.
    info->nEncWorkKey = 20;
    ASSERT_EQ(1, Import(info.get()));
    EXPECT_EQ(signDer, DeviceCert(true));
    EXPECT_EQ(encDer, DeviceCert(false));
    std::string encCopy = ReadAll("/opt/velmar/data/userenc.cer");
    EXPECT_EQ(0u, encCopy.find("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ('\0', encCopy.back());
    // The length field is in and out: it went in as the DER size and comes back as the size of the
    // PEM copy, including its closing NUL.
    EXPECT_EQ(static_cast<int>(encCopy.size()), info->nEncCertlen);
    std::string signCopy = ReadAll("/opt/velmar/data/usersig.cer");
    BIO* bio = BIO_new_mem_buf(signCopy.data(), static_cast<int>(signCopy.size()));
    X509* copy = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0, X509_cmp(copy, sign));
    X509_free(copy);
    // A device refusing the import is a failure, not a success.
    memset(info.get(), 0, sizeof(*info));
    memcpy(info->szEncCert, encDer.data(), encDer.size());
    // With no sign certificate given, the injected failure falls on the encryption certificate's
    // import.
    info->nEncCertlen = static_cast<int>(encDer.size());
    s_dev->InjectError("SKF_ImportCertificate", SAR_FAIL, 1);
    EXPECT_EQ(-2, Import(info.get()));
    for (X509* x : {wrong, sign, enc}) X509_free(x);
    EVP_PKEY_free(other);
    EVP_PKEY_free(pub);
}

TEST_F(SkfKeyCmdTest, EnvelopedEncryptionKeyImportsAndDecrypts)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    EVP_PKEY* signPub = GenerateSignKey();
    ASSERT_NE(nullptr, signPub);
    EVP_PKEY* encKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* sign = IssueFor(signPub);
    X509* enc = IssueFor(encKey);
    std::string signDer = Der(sign), encDer = Der(enc);
    // Wrapped for the device's sign key, because the device holds that private half and can open
    // the envelope, while encKey was made outside it.
    Bytes env = Envelope(signPub, encKey);
    auto info = std::make_unique<QG_CertImportInfo>();
    memset(info.get(), 0, sizeof(*info));
    info->type = 2;
    memcpy(info->szSignCert, signDer.data(), signDer.size());
    info->nSignCertlen = static_cast<int>(signDer.size());
    memcpy(info->szEncCert, encDer.data(), encDer.size());
    info->nEncCertlen = static_cast<int>(encDer.size());
    memcpy(info->szEncPriKey, env.data(), env.size());
    info->nEncPriKey = static_cast<int>(env.size());
    ASSERT_EQ(1, Import(info.get()));
    // What OpenSSL encrypts to the new key, the device now decrypts.
    const std::string secret = "enveloped secret";
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(encKey, nullptr);
    unsigned char der[256];
    size_t derLen = sizeof(der);
    ASSERT_TRUE(EVP_PKEY_encrypt_init(ctx) == 1 &&
                EVP_PKEY_encrypt(ctx, der, &derLen, reinterpret_cast<const unsigned char*>(secret.data()),
                                 secret.size()) == 1);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der;
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(derLen));
    ASSERT_NE(nullptr, seq);
    // OpenSSL's ciphertext is a DER sequence of x, y, hash and ciphertext, while the engine takes
    // a flat layout: x at 0, y at 32, hash at 64, a 4-byte length at 96, data from 100. The
    // 16-byte secret therefore gives 116 bytes.
    Bytes raw(100, 0);
    for (int i = 0; i < 2; ++i) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        // DER integers drop leading zeros, so each coordinate is padded back to its full 32 bytes.
        BN_bn2binpad(bn, raw.data() + 32 * i, 32);
        BN_free(bn);
    }
    memcpy(raw.data() + 64, ASN1_STRING_get0_data(sk_ASN1_TYPE_value(seq, 2)->value.octet_string), 32);
    ASN1_OCTET_STRING* c2 = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    uint32_t l = static_cast<uint32_t>(ASN1_STRING_length(c2));
    // The length is copied in the machine's own byte order.
    memcpy(raw.data() + 96, &l, 4);
    raw.insert(raw.end(), ASN1_STRING_get0_data(c2), ASN1_STRING_get0_data(c2) + l);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    EVP_PKEY* engineEnc = ENGINE_load_private_key(m_engine, "1", nullptr, nullptr);
    ASSERT_NE(nullptr, engineEnc);
    // Naming the engine here makes the decryption run through it, and so on the device's private
    // key.
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(engineEnc, m_engine);
    unsigned char plain[64];
    size_t plainLen = sizeof(plain);
    ASSERT_TRUE(dctx && EVP_PKEY_decrypt_init(dctx) == 1);
    ASSERT_EQ(1, EVP_PKEY_decrypt(dctx, plain, &plainLen, raw.data(), raw.size()));
    EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(plain), plainLen));
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(engineEnc);
    // An envelope whose public key is off the curve is not taken apart.
    Bytes bad = env;
    // Finds the public key's bit string by its length byte 66 (one unused-bits byte plus a 65-byte
    // point), the 0x00 and the leading 0x04. Flipping the lowest bit of the point's last byte
    // takes it off the curve and keeps the encoding well formed. The two bounds keep i - 2 and i +
    // 64 inside the buffer.
    for (size_t i = 0; i + 65 <= bad.size(); ++i)
        if (bad[i] == 0x04 && i > 3 && bad[i - 1] == 0x00 && bad[i - 2] == 66) bad[i + 64] ^= 1;
    memcpy(info->szEncPriKey, bad.data(), bad.size());
    // Without a sign certificate the altered envelope is the only thing left to refuse; the
    // encryption certificate and type remain from the successful import.
    memset(info->szSignCert, 0, sizeof(info->szSignCert));
    info->nSignCertlen = 0;
    int calls = s_dev->CallCount("SKF_ImportECCKeyPair");
    EXPECT_EQ(-5, Import(info.get()));
    EXPECT_EQ(calls, s_dev->CallCount("SKF_ImportECCKeyPair"));
    X509_free(sign);
    X509_free(enc);
    EVP_PKEY_free(encKey);
    EVP_PKEY_free(signPub);
}

TEST_F(SkfKeyCmdTest, SessionKeyEncryptsLikeSm4AndIsReleased)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    // The container needs an encryption key to wrap the session key under.
    auto kc = MakeKeyCert("Alpha CA", "enc");
    SetContainerKey("KEY-1", "APP", "CONT", 0, *kc);
    unsigned char key[32];
    // All 32 bytes differ (0xA0 to 0xBF), so a key taken from the wrong half would give another
    // ciphertext.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
    key_to_skfsessionkey_st s;
    memset(&s, 0, sizeof(s));
    s.pkey = key;
    s.nkey_len = sizeof(key);
    s.sessionKey.bFlag = 1;
    ASSERT_EQ(1, Ctrl(TSE_KEY_TO_SKFSESSIONKEY, &s));
    ASSERT_NE(nullptr, s.sessionKey.hSessionKey);
    // The handle is used directly in the library with no cipher setup here, so the engine must
    // have returned it ready to encrypt.
    auto encrypt = reinterpret_cast<ULONG (*)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*)>(
        dlsym(s_dev->m_handle, "SKF_EncryptUpdate"));
    unsigned char data[32], out[64], want[64];
    // Both plaintext blocks are equal, so without chaining both ciphertext blocks would be equal
    // too; matching the CBC result shows that the mode is right.
    memset(data, 0x5A, sizeof(data));
    ULONG outLen = sizeof(out);
    ASSERT_EQ(SAR_OK, encrypt(s.sessionKey.hSessionKey, data, sizeof(data), out, &outLen));
    // Only the first 16 key bytes are the key; the IV is all zero.
    unsigned char iv[16] = {0};
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, want, &n, data, sizeof(data));
    EVP_CIPHER_CTX_free(c);
    ASSERT_EQ(32u, outLen);
    EXPECT_EQ(0, memcmp(want, out, 32));
    int closes = s_dev->CallCount("SKF_CloseHandle");
    EXPECT_EQ(1, Ctrl(TSE_FREE_SKFSESSIONKEY, &s.sessionKey));
    EXPECT_EQ(nullptr, s.sessionKey.hSessionKey);
    EXPECT_EQ(0, s.sessionKey.bFlag);
    EXPECT_EQ(closes + 1, s_dev->CallCount("SKF_CloseHandle"));
    // Freeing a second time succeeds without another close, since the first call cleared the
    // handle. The count stays at closes + 1.
    EXPECT_EQ(1, Ctrl(TSE_FREE_SKFSESSIONKEY, &s.sessionKey));
    EXPECT_EQ(closes + 1, s_dev->CallCount("SKF_CloseHandle"));
    // A key shorter than 16 bytes is refused.
    s.nkey_len = 8;
    EXPECT_EQ(-1, Ctrl(TSE_KEY_TO_SKFSESSIONKEY, &s));
    EXPECT_EQ(-1, Ctrl(TSE_FREE_SKFSESSIONKEY, nullptr));
}

TEST_F(SkfKeyCmdTest, SoftwareKeyPairFile)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    const std::string path = "/opt/velmar/data/111.key";
    // Removes any leftover file, so the first command has to create the pair.
    unlink(path.c_str());
    ASSERT_EQ(1, Ctrl(TSE_GEN_KEY_PAIR));
    std::string first = ReadAll(path);
    ASSERT_EQ(96u, first.size());
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A second run reports success but must keep the existing pair, so the file has to stay byte
    // for byte the same.
    EXPECT_EQ(1, Ctrl(TSE_GEN_KEY_PAIR));
    EXPECT_EQ(first, ReadAll(path));
    // The first member selects the half: 2 for the private key, 1 for the public key, and 3 is
    // refused. A returned key belongs to the caller, hence the two frees at the end.
    basickey_st pri{2, 0, nullptr}, pub{1, 0, nullptr}, bad{3, 0, nullptr};
    ASSERT_EQ(1, Ctrl(TSE_GET_BASICKEY, &pri));
    ASSERT_EQ(1, Ctrl(TSE_GET_BASICKEY, &pub));
    // EVP_PKEY_eq compares the public parts, so a private key and its public half count as equal.
    EXPECT_EQ(1, EVP_PKEY_eq(pri.evpBasicKey, pub.evpBasicKey));
    // Empties the error queue, so the reason read below can only come from the refused request.
    ERR_clear_error();
    EXPECT_EQ(-3, Ctrl(TSE_GET_BASICKEY, &bad));
    EXPECT_EQ(196, ERR_GET_REASON(ERR_peek_last_error()));
    EXPECT_EQ(-1, Ctrl(TSE_GET_BASICKEY, nullptr));
    EVP_PKEY_free(pri.evpBasicKey);
    EVP_PKEY_free(pub.evpBasicKey);
}

}  // namespace
}  // namespace skftest
