// Certificates, root stores, chain verification and the SM2 operations,
// against keys and certificates made with the openssl tool and its answers.
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/cert/key.h"
#include "trace/ike_log.h"

#include "IkeCryptoFixture.h"

#include "IkeSm2CertDir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Tests certificate loading, root stores, chain verification and the SM2 operations against the
// openssl command-line tool. The suite creates one directory of keys and certificates, which the
// tests load through Path, while files made for a single test mostly go to the fixture's m_dir.
// For encryption and signatures the data travels both ways: what the library produces is given to
// the tool, and what the tool produces is given to the library. The verification switch and the
// host-key callback are library-wide settings, so TearDown restores them after each test.
class IkeCertKey : public IkeCryptoFixture {
protected:
    // Runs once, before the first test, because making the certificates means generating keys and
    // signing. An empty path means that this failed.
    static void SetUpTestSuite()
    {
        s_dir = IkeMakeSm2CertDir("ike_certs");
        ASSERT_FALSE(s_dir.empty());
    }

    // The removal is checked, so a directory that cannot be deleted fails the suite instead of
    // being left behind unnoticed.
    static void TearDownTestSuite() { EXPECT_EQ(0, IkeRemoveCertDir(s_dir)); }

    // A test that switched verification off would otherwise let later tests accept bad
    // certificates, and a callback left behind would point at a finished test's locals.
    void TearDown() override
    {
        crypto_cert_enable_verify(VKR_TRUE);
        crypto_pubkey_set_callback(nullptr, nullptr, nullptr, nullptr);
        IkeCryptoFixture::TearDown();
    }

    static std::string Path(const std::string& name) { return s_dir + "/" + name; }

    // Returns a key that the caller must free, or null if the certificate does not load.
    // X509_get_pubkey takes its own reference, so the certificate can be freed straight away, and
    // X509_free accepts null.
    static EVP_PKEY* PublicKey(const std::string& cert)
    {
        X509* x = crypto_cert_new_from_file(Path(cert).c_str());
        EVP_PKEY* k = x ? X509_get_pubkey(x) : nullptr;
        X509_free(x);
        return k;
    }

    // Static because SetUpTestSuite fills it before any test object exists.
    static std::string s_dir;
};

std::string IkeCertKey::s_dir;

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct CertDeleter {
    // Goes through the library's own delete, as a parsed certificate may be shared with the cache
    // and other holders; this gives up one reference.
    void operator()(X509* x) const { crypto_cert_delete(x); }
};
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// An SM2Cipher DER built here from a raw ciphertext (C2 under 128 bytes),
// independent of the library's encoder.
Bytes ReferenceDer(const Bytes& raw)
{
    // Encodes a 32-byte big-endian number as a DER INTEGER. Leading zeros are dropped, but at
    // least one byte stays. A zero byte is put in front when the top bit is set, because INTEGERs
    // are signed. A number ending in 0x85 with zeros before it becomes 02 02 00 85.
    auto integer = [](const unsigned char* v) {
        Bytes e;
        size_t i = 0;
        while (i < 31 && v[i] == 0) i++;
        if (v[i] & 0x80) e.push_back(0);
        e.insert(e.end(), v + i, v + 32);
        // The length is taken before the two header bytes go in, so it counts the value alone, at
        // most 33 bytes.
        e.insert(e.begin(), {0x02, static_cast<unsigned char>(e.size())});
        return e;
    };
    // The raw layout is X in bytes 0 to 31, Y in 32 to 63, the hash in 64 to 95, a four-byte C2
    // length in 96 to 99, then C2.
    Bytes body = integer(raw.data());
    Bytes y = integer(raw.data() + 32);
    body.insert(body.end(), y.begin(), y.end());
    // OCTET STRING header for the 32-byte hash, which is copied as it is, leading zeros included.
    body.insert(body.end(), {0x04, 0x20});
    body.insert(body.end(), raw.begin() + 64, raw.begin() + 96);
    // The C2 length comes from the total size, not from the stored length field. It fits one byte
    // because C2 is under 128.
    body.insert(body.end(), {0x04, static_cast<unsigned char>(raw.size() - 100)});
    body.insert(body.end(), raw.begin() + 100, raw.end());
    Bytes der = {0x30};
    // A DER length above 127 needs the 0x81 prefix. With a C2 of 16 bytes the body is at most 35 +
    // 35 + 34 + 18 = 122, so the short form is used. With 127 bytes it is at most 233, which still
    // fits one length byte.
    if (body.size() > 127) der.push_back(0x81);
    der.push_back(static_cast<unsigned char>(body.size()));
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

}

TEST_F(IkeCertKey, LoadsCertificatesAndKeys)
{
    CertPtr pem(crypto_cert_new_from_file(Path("sign.pem").c_str()));
    CertPtr der(crypto_cert_new_from_file(Path("sign.der").c_str()));  // after the PEM attempt failed
    ASSERT_NE(nullptr, pem);
    ASSERT_NE(nullptr, der);
    // X509_cmp gives 0 for equal certificates, so both encodings led to the same one.
    EXPECT_EQ(0, X509_cmp(pem.get(), der.get()));
    EXPECT_EQ(nullptr, crypto_cert_new_from_file(Path("missing.pem").c_str()));
    std::string pem_text = qgtest::ReadFile(Path("sign.pem"));
    std::string der_bytes = qgtest::ReadFile(Path("sign.der"));
    CertPtr from_pem(crypto_cert_new_from_blob(reinterpret_cast<const vkr_u8_t*>(pem_text.data()),
                                               static_cast<vkr_i32_t>(pem_text.size())));
    CertPtr from_der(crypto_cert_new_from_blob(reinterpret_cast<const vkr_u8_t*>(der_bytes.data()),
                                               static_cast<vkr_i32_t>(der_bytes.size())));
    ASSERT_NE(nullptr, from_pem);
    ASSERT_NE(nullptr, from_der);
    EXPECT_EQ(0, X509_cmp(pem.get(), from_der.get()));
    // a blob starting 0x30 is DER even when it is not
    const vkr_u8_t not_der[] = {0x30, '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N'};
    // The first byte alone selects the parser, and there is no second attempt as PEM.
    EXPECT_EQ(nullptr, crypto_cert_new_from_blob(not_der, sizeof(not_der)));
    EXPECT_EQ(nullptr, crypto_cert_new_from_blob(not_der, 0));

    CertPtr rsa(crypto_cert_new_from_file(Path("rsa.pem").c_str()));
    EXPECT_EQ(CRYPTO_CERT_TYPE_SM2, crypto_cert_get_type(pem.get()));
    EXPECT_EQ(CRYPTO_CERT_TYPE_RSA, crypto_cert_get_type(rsa.get()));
    // A null certificate has a type too, so callers may ask before checking the load.
    EXPECT_EQ(CRYPTO_CERT_TYPE_OTHER, crypto_cert_get_type(nullptr));

    // keys: PEM file, DER file, blobs
    std::string key_der = Path("sign.key.der");
    // The DER form of the key is made here with the tool, which must therefore be on the path.
    ASSERT_EQ(0, system(("openssl pkey -in " + Path("sign.key") + " -outform DER -out " + key_der).c_str()));
    KeyPtr k_pem(crypto_load_private_key_from_file(Path("sign.key").c_str()));
    KeyPtr k_der(crypto_load_private_key_from_file(key_der.c_str()));
    ASSERT_NE(nullptr, k_pem);
    ASSERT_NE(nullptr, k_der);
    // EVP_PKEY_eq returns 1 for a match, and 0 or a negative value otherwise, so the test asks for
    // exactly 1.
    EXPECT_EQ(1, EVP_PKEY_eq(k_pem.get(), k_der.get()));
    std::string key_bytes = qgtest::ReadFile(key_der);
    KeyPtr k_blob(crypto_load_private_key_from_blob(reinterpret_cast<const vkr_u8_t*>(key_bytes.data()),
                                                    static_cast<vkr_i32_t>(key_bytes.size())));
    ASSERT_NE(nullptr, k_blob);
    EXPECT_EQ(1, EVP_PKEY_eq(k_pem.get(), k_blob.get()));
    std::string key_pem = qgtest::ReadFile(Path("sign.key"));
    KeyPtr k_pem_blob(crypto_load_private_key_from_blob(reinterpret_cast<const vkr_u8_t*>(key_pem.data()),
                                                        static_cast<vkr_i32_t>(key_pem.size())));
    EXPECT_NE(nullptr, k_pem_blob);
    // sign.pem is valid PEM but holds a certificate, not a private key.
    EXPECT_EQ(nullptr, crypto_load_private_key_from_file(Path("sign.pem").c_str()));
}

TEST_F(IkeCertKey, RootStoreKeepsTheFirstKeyType)
{
    struct {
        std::vector<std::string> files;
        // The store takes its type from the first certificate in the file.
        int type;
        // How many certificates end up in the store, which can be fewer than the file holds.
        int held;
        vkr_result_t sign;      // a certificate from "root"
        vkr_result_t stranger;  // a certificate from "other"
    } cases[] = {
        {{"root.pem", "other.pem"}, CRYPTO_CERT_TYPE_SM2, 2, 0, 0},
        {{"other.pem", "root.pem", "rsa.pem"}, CRYPTO_CERT_TYPE_SM2, 2, 0, 0},
        // reading stops at the first certificate of another type
        {{"other.pem", "rsa.pem", "root.pem"}, CRYPTO_CERT_TYPE_SM2, 1, IKE_E_UNABLE_TO_GET_ISSUER_CERT, 0},
        {{"rsa.pem", "root.pem"}, CRYPTO_CERT_TYPE_RSA, 1, IKE_E_UNABLE_TO_GET_ISSUER_CERT,
         IKE_E_UNABLE_TO_GET_ISSUER_CERT},
        {{}, CRYPTO_CERT_TYPE_OTHER, 0, IKE_E_UNABLE_TO_GET_ISSUER_CERT, IKE_E_UNABLE_TO_GET_ISSUER_CERT},
    };
    CertPtr sign(crypto_cert_new_from_file(Path("sign.pem").c_str()));
    CertPtr stranger(crypto_cert_new_from_file(Path("stranger.pem").c_str()));
    int n = 0;
    // In the third case the order is other, rsa, root. Reading stops at rsa, so one certificate is
    // held. "stranger" verifies through other, but "sign" finds no issuer because root was never
    // reached.
    for (const auto& c : cases) {
        std::string bundle;
        for (const auto& f : c.files) bundle += qgtest::ReadFile(Path(f));
        // The counter gives each bundle its own file. It is incremented here, so the messages
        // below number the cases from 1.
        std::string path = m_dir + "/roots" + std::to_string(n++) + ".pem";
        qgtest::WriteFile(path, bundle);
        X509_STORE* store = crypto_cert_store_new_from_file(path.c_str());
        // An empty file still gives a store, of type OTHER and with nothing in it. A path that
        // cannot be opened gives null, as the last check shows.
        ASSERT_NE(nullptr, store) << n;
        EXPECT_EQ(c.type, crypto_cert_store_get_type(store)) << n;
        // The object list is borrowed from the store and must not be freed.
        EXPECT_EQ(c.held, sk_X509_OBJECT_num(X509_STORE_get0_objects(store))) << n;
        EXPECT_EQ(c.sign, crypto_cert_verify(store, sign.get())) << n;
        EXPECT_EQ(c.stranger, crypto_cert_verify(store, stranger.get())) << n;
        crypto_cert_store_delete(store);
    }
    EXPECT_EQ(nullptr, crypto_cert_store_new_from_file(Path("missing.pem").c_str()));
}

TEST_F(IkeCertKey, VerificationCodesFollowTheOpensslTool)
{
    X509_STORE* store = crypto_cert_store_new_from_file(Path("root.pem").c_str());
    ASSERT_NE(nullptr, store);
    struct {
        const char* cert;
        vkr_result_t code;
        // The trailing space ends the number, so "error 7 " cannot match a longer code starting
        // with 7.
        const char* tool_error;  // nullptr: the tool accepts it
        const char* trace;
    } cases[] = {
        {"sign.pem", 0, nullptr, nullptr},
        {"enc.pem", 0, nullptr, nullptr},
        {"expired.pem", IKE_E_CERT_HAS_EXPIRED, "error 10 ", "证书已经过期"},
        {"future.pem", IKE_E_CERT_NOT_YET_VALID, "error 9 ", "证书尚未生效"},
        {"stranger.pem", IKE_E_UNABLE_TO_GET_ISSUER_CERT, "error 20 ", "无法找到证书签发者"},
        {"flipped.pem", IKE_E_CERT_SIGNATURE_FAILURE, "error 7 ", "证书验证失败"},
    };
    for (const auto& c : cases) {
        CertPtr cert(crypto_cert_new_from_file(Path(c.cert).c_str()));
        ASSERT_NE(nullptr, cert) << c.cert;
        EXPECT_EQ(c.code, crypto_cert_verify(store, cert.get())) << c.cert;
        // The tool verifies the same certificate against the same root, so the expected codes rest
        // on OpenSSL's verdict and not just on this table.
        std::string tool = Openssl("verify -CAfile " + Path("root.pem") + " " + Path(c.cert));
        if (c.tool_error == nullptr) {
            EXPECT_NE(std::string::npos, tool.find(": OK")) << tool;
        } else {
            EXPECT_NE(std::string::npos, tool.find(c.tool_error)) << c.cert << ": " << tool;
            EXPECT_NE(std::string::npos, Trace().find(c.trace)) << c.cert;
        }
    }
    CertPtr sign(crypto_cert_new_from_file(Path("sign.pem").c_str()));
    // A null store or certificate gets the same code as a bad signature, so a caller cannot tell
    // these cases apart by the code.
    EXPECT_EQ(IKE_E_CERT_SIGNATURE_FAILURE, crypto_cert_verify(nullptr, sign.get()));
    EXPECT_EQ(IKE_E_CERT_SIGNATURE_FAILURE, crypto_cert_verify(store, nullptr));
    // When verification is off the answer is 0 before the certificate is looked at: even null
    // passes, and so does an expired one.
    crypto_cert_enable_verify(VKR_FALSE);
    EXPECT_EQ(0, crypto_cert_verify(store, nullptr));
    CertPtr expired(crypto_cert_new_from_file(Path("expired.pem").c_str()));
    EXPECT_EQ(0, crypto_cert_verify(store, expired.get()));
    crypto_cert_store_delete(store);
}

TEST_F(IkeCertKey, DerBlobAndTemporaryIdentity)
{
    CertPtr sign(crypto_cert_new_from_file(Path("sign.pem").c_str()));
    std::string der = qgtest::ReadFile(Path("sign.der"));
    vkr_i32_t size = 0;
    // With no buffer the call fails but reports the size needed, so a caller can ask first and
    // allocate afterwards.
    EXPECT_EQ(-1, crypto_cert_to_blob(sign.get(), nullptr, &size));
    EXPECT_EQ(static_cast<vkr_i32_t>(der.size()), size);
    Bytes blob(der.size(), 0xEE);
    // One byte too few: the call must fail, correct the size and leave the buffer alone. The 0xEE
    // filling would reveal a partial write.
    size = static_cast<vkr_i32_t>(der.size()) - 1;
    EXPECT_EQ(-1, crypto_cert_to_blob(sign.get(), blob.data(), &size));
    EXPECT_EQ(static_cast<vkr_i32_t>(der.size()), size);
    EXPECT_EQ(Bytes(der.size(), 0xEE), blob);
    // The failed call has already set size to the full length, so it serves as the capacity here.
    ASSERT_EQ(0, crypto_cert_to_blob(sign.get(), blob.data(), &size));
    EXPECT_EQ(der, std::string(blob.begin(), blob.end()));

    // subject "CN=sign": SEQUENCE { SET { SEQUENCE { OID 2.5.4.3, UTF8String "sign" } } }
    const Bytes subject = {0x30, 0x0f, 0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55,
                           0x04, 0x03, 0x0c, 0x04, 's',  'i',  'g',  'n'};
    identification_t* id = crypto_cert_get_temp_identification(sign.get());
    ASSERT_NE(nullptr, id);
    EXPECT_EQ(ID_DER_ASN1_DN, identification_get_type(id));
    vchar_t enc = identification_get_encoding(id);
    // The encoding starts with the identity type, 9 for a DER distinguished name, and three zero
    // bytes. The subject follows in its DER form.
    Bytes want = {9, 0, 0, 0};
    want.insert(want.end(), subject.begin(), subject.end());
    EXPECT_EQ(ToHex(want), ToHex(enc));
    identification_delete(id);
    EXPECT_EQ(nullptr, crypto_cert_get_temp_identification(nullptr));
}

// Parsed DER certificates are kept by their bytes: the same bytes give the
// same certificate, each holder freeing its own reference; bytes differing in
// one signature byte never get the kept one. More certificates than the cache
// holds push the oldest out, and a certificate still held outlives both its
// eviction and the cache's clearing.
TEST_F(IkeCertKey, ParsedCertificatesAreKeptByTheirBytes)
{
    auto parse = [](const std::string& d) {
        return crypto_cert_new_from_blob(reinterpret_cast<const vkr_u8_t*>(d.data()), static_cast<vkr_i32_t>(d.size()));
    };
    std::string der = qgtest::ReadFile(Path("sign.der"));
    CertPtr first(parse(der));
    ASSERT_NE(nullptr, first);
    CertPtr again(parse(der));
    // Compares pointers, not contents: the second parse must return the very same object.
    EXPECT_EQ(first.get(), again.get());
    // Gives back one of the two references; first is used again below and must still be valid.
    again.reset();

    std::vector<std::string> variants;
    std::vector<CertPtr> held;
    // XOR with 1 to 12 yields twelve different last bytes, none equal to the original. The length
    // and structure stay intact, so the variants still parse, because parsing does not check the
    // signature.
    for (int k = 1; k <= 12; k++) {
        std::string v = der;
        v[v.size() - 1] = static_cast<char>(v[v.size() - 1] ^ k);  // the signature's last byte
        // Keeping them all held means that no address can be reused, so the pointer comparisons
        // below are reliable.
        held.emplace_back(parse(v));
        ASSERT_NE(nullptr, held.back()) << k;
        EXPECT_NE(0, X509_cmp(first.get(), held.back().get())) << k;
        variants.push_back(v);
    }
    CertPtr recent(parse(variants.back()));
    EXPECT_EQ(held.back().get(), recent.get());
    // Twelve newer certificates have been parsed since the original, which is enough to evict it.
    // The new object has the same contents at another address.
    CertPtr reparsed(parse(der));
    EXPECT_NE(first.get(), reparsed.get()) << "pushed out by newer ones";
    EXPECT_EQ(0, X509_cmp(first.get(), reparsed.get()));

    crypto_cert_cache_clear();
    // After clearing, the bytes are parsed afresh. The held one is still readable although the
    // cache has let go of it.
    CertPtr after_clear(parse(variants.back()));
    EXPECT_NE(held.back().get(), after_clear.get());
    EXPECT_EQ(0, X509_cmp(held.back().get(), after_clear.get()));
}

TEST_F(IkeCertKey, Sm2EncryptionInteroperatesWithTheTool)
{
    KeyPtr pub(PublicKey("enc.pem"));
    KeyPtr priv(crypto_load_private_key_from_file(Path("enc.key").c_str()));
    ASSERT_NE(nullptr, pub);
    ASSERT_NE(nullptr, priv);
    Bytes secret = Pattern(16, 7);

    // ours in DER: the tool decrypts it
    Bytes der(1024);
    // The length is the buffer's capacity on the way in and the ciphertext's size on the way out.
    vchar_t out = {der.data(), static_cast<vkr_u32_t>(der.size())};
    vchar_t in = Chunk(secret);
    ASSERT_EQ(0, crypto_pubkey_encrypt_asn1(pub.get(), in, &out, VKR_TRUE));
    // Cut to the real size before it is written to a file, or the tool would read trailing zeros
    // as part of the input.
    der.resize(out.len);
    std::string plain_path = m_dir + "/plain.bin";
    Openssl("pkeyutl -decrypt -inkey " + Path("enc.key") + " -in " + Input(der, "ours.der") + " -out " + plain_path);
    std::string decrypted = qgtest::ReadFile(plain_path);
    EXPECT_EQ(ToHex(secret), ToHex(decrypted.data(), decrypted.size()));

    // ours prefixed: 0x04 and the raw layout, 117 bytes for 16
    Bytes prefixed(1025);
    vchar_t pout = {prefixed.data(), static_cast<vkr_u32_t>(prefixed.size())};
    ASSERT_EQ(0, crypto_pubkey_encrypt_asn1(pub.get(), in, &pout, VKR_FALSE));
    // 1 prefix byte, 32 each for X, Y and the hash, 4 for the length and 16 for C2 make 117.
    ASSERT_EQ(117u, pout.len);
    EXPECT_EQ(0x04, prefixed[0]);
    Bytes raw(prefixed.begin() + 1, prefixed.begin() + 117);
    uint32_t c2_len = 0;
    // The length field is in the machine's byte order, as the plain copy into an integer shows,
    // and not in network order.
    memcpy(&c2_len, raw.data() + 96, 4);
    EXPECT_EQ(16u, c2_len);
    std::string ref_plain = m_dir + "/ref_plain.bin";
    // The tool reads DER, not the raw layout, so the fields are wrapped by ReferenceDer. An error
    // shared by the library's encoder and decoder could not hide here.
    Openssl("pkeyutl -decrypt -inkey " + Path("enc.key") + " -in " + Input(ReferenceDer(raw), "raw.der") + " -out " +
            ref_plain);
    std::string got = qgtest::ReadFile(ref_plain);
    EXPECT_EQ(ToHex(secret), ToHex(got.data(), got.size()));

    // the tool's ciphertext: ours decrypts it in DER form, and its raw form
    // holds the fields asn1parse shows
    std::string theirs_path = m_dir + "/theirs.der";
    Openssl("pkeyutl -encrypt -certin -inkey " + Path("enc.pem") + " -in " + Input(secret, "secret.bin") + " -out " +
            theirs_path);
    std::string theirs = qgtest::ReadFile(theirs_path);
    ASSERT_FALSE(theirs.empty());
    Bytes dec(64);
    vchar_t dout = {dec.data(), static_cast<vkr_u32_t>(dec.size())};
    vchar_t tin = {theirs.data(), static_cast<vkr_u32_t>(theirs.size())};
    ASSERT_EQ(0, crypto_prikey_decrypt_asn1(priv.get(), tin, &dout, VKR_TRUE));
    EXPECT_EQ(ToHex(secret), ToHex(dec.data(), dout.len));
    Bytes their_raw(1024);
    vkr_i32_t their_raw_len = 1024;
    ASSERT_EQ(0, crypto_pubkey_asn1_decode(reinterpret_cast<const vkr_u8_t*>(theirs.data()),
                                           static_cast<vkr_i32_t>(theirs.size()), their_raw.data(), &their_raw_len));
    // The raw form has no prefix byte: 96 + 4 + 16 = 116.
    ASSERT_EQ(116, their_raw_len);
    std::string parsed = Openssl("asn1parse -inform DER -in " + theirs_path);
    // each primitive line ends ":<hex>"; INTEGERs may carry fewer than 32 bytes
    std::vector<std::string> fields;
    for (size_t pos = 0; (pos = parsed.find("prim:", pos)) != std::string::npos; pos++) {
        size_t colon = parsed.find(':', parsed.find_first_of("IO", pos) + 1);
        size_t eol = parsed.find('\n', colon);
        std::string hex = parsed.substr(colon + 1, eol - colon - 1);
        // asn1parse prints upper-case digits, while the comparisons below use ToHex's form.
        for (auto& ch : hex) ch = static_cast<char>(tolower(ch));
        fields.push_back(hex);
    }
    // The outer SEQUENCE is marked "cons:" and so not collected, which leaves X, Y, the hash and
    // C2.
    ASSERT_EQ(4u, fields.size()) << parsed;
    // Keeps at most the last 32 bytes of a number. A shorter one has lost leading zeros, so the
    // raw field is cut from the left to match: 62 digits are compared with the raw digits from
    // position 2 on.
    auto tail = [](const std::string& hex, size_t bytes) { return hex.size() > bytes * 2 ? hex.substr(hex.size() - bytes * 2) : hex; };
    EXPECT_EQ(tail(fields[0], 32), ToHex(their_raw.data(), 32).substr(64 - tail(fields[0], 32).size()));
    EXPECT_EQ(tail(fields[1], 32), ToHex(their_raw.data() + 32, 32).substr(64 - tail(fields[1], 32).size()));
    EXPECT_EQ(fields[2], ToHex(their_raw.data() + 64, 32));
    EXPECT_EQ(fields[3], ToHex(their_raw.data() + 100, 16));

    // prefixed decryption drops the first byte whatever it is
    prefixed[0] = 0x99;
    vchar_t pin = {prefixed.data(), 117};
    // The previous decryption set the length to that of the plaintext, so the capacity has to be
    // given again.
    dout = {dec.data(), static_cast<vkr_u32_t>(dec.size())};
    ASSERT_EQ(0, crypto_prikey_decrypt_asn1(priv.get(), pin, &dout, VKR_FALSE));
    EXPECT_EQ(ToHex(secret), ToHex(dec.data(), dout.len));
    vchar_t empty = {prefixed.data(), 0};
    // An empty input has no first byte to drop and is refused.
    EXPECT_EQ(-1, crypto_prikey_decrypt_asn1(priv.get(), empty, &dout, VKR_FALSE));
}

TEST_F(IkeCertKey, Sm2CiphertextBounds)
{
    KeyPtr pub(PublicKey("enc.pem"));
    Bytes secret = Pattern(16, 8);
    vchar_t in = Chunk(secret);
    // the caller's capacity bounds both forms; nothing is written past it
    for (vkr_bool_t asn1 : {VKR_FALSE, VKR_TRUE}) {
        // The buffer is larger than the capacity passed, so a write past 100 bytes lands in the
        // filling and is seen.
        Bytes buf(300, 0xEE);
        vchar_t out = {buf.data(), 100};
        EXPECT_EQ(-1, crypto_pubkey_encrypt_asn1(pub.get(), in, &out, asn1)) << asn1;
        EXPECT_EQ(Bytes(300, 0xEE), buf) << asn1;
    }
    // DER encoding takes raw ciphertexts of 101 to 1010 bytes, and C2 up to 127
    Bytes raw(1100, 0x11);
    Bytes der(1100);
    vkr_i32_t der_len = 0;
    // 101 is the smallest C2, one byte after the fixed 100. 227 carries 127 bytes, the most a
    // one-byte DER length can express, and 228 is one more.
    struct {
        vkr_i32_t len;
        vkr_result_t result;
    } cases[] = {{100, -1}, {101, 0}, {227, 0}, {228, -1}, {1011, -1}};
    for (const auto& c : cases) {
        // The encoder rearranges bytes without checking that they form a real ciphertext, so the
        // constant filling is accepted.
        EXPECT_EQ(c.result, crypto_pubkey_asn1_encode(raw.data(), c.len, der.data(), &der_len)) << c.len;
    }
    // decoding reports a too-small output
    ASSERT_EQ(0, crypto_pubkey_asn1_encode(raw.data(), 116, der.data(), &der_len));
    vkr_i32_t cap = 115;
    // The decoded form needs 116 bytes, so 115 is one too few. cap is read as the capacity and
    // rewritten with the length, which is why it is set anew for the second call.
    EXPECT_EQ(-1, crypto_pubkey_asn1_decode(der.data(), der_len, raw.data(), &cap));
    cap = 116;
    EXPECT_EQ(0, crypto_pubkey_asn1_decode(der.data(), der_len, raw.data(), &cap));
    EXPECT_EQ(116, cap);
}

TEST_F(IkeCertKey, Sm2SignaturesInteroperateWithTheTool)
{
    KeyPtr priv(crypto_load_private_key_from_file(Path("sign.key").c_str()));
    KeyPtr pub(PublicKey("sign.pem"));
    ASSERT_NE(nullptr, priv);
    Bytes data = Pattern(300, 9);
    std::string data_path = Input(data, "data.bin");
    std::string pub_path = m_dir + "/sign.pub";
    Openssl("pkey -in " + Path("sign.key") + " -pubout -out " + pub_path);

    // identity-bound: the tool verifies ours with the default identity
    Bytes sig(128);
    vchar_t sout = {sig.data(), static_cast<vkr_u32_t>(sig.size())};
    ASSERT_EQ(0, crypto_prikey_sign(priv.get(), Chunk(data), &sout, HASH_SM3, VKR_TRUE)) << Trace();
    sig.resize(sout.len);
    std::string ours = Input(sig, "ours.sig");
    // The identity is the usual SM2 default, passed to the tool explicitly. It goes into the
    // digest, so both sides must use the same one.
    EXPECT_NE(std::string::npos, Openssl("dgst -sm3 -verify " + pub_path + " -sigopt distid:1234567812345678 -signature " +
                                         ours + " " + data_path)
                                     .find("Verified OK"));
    EXPECT_EQ(0, crypto_pubkey_verify(pub.get(), Chunk(data), Chunk(sig), HASH_SM3, VKR_TRUE));
    // The same signature fails when checked as a plain one, because without the identity a
    // different digest results.
    EXPECT_EQ(-1, crypto_pubkey_verify(pub.get(), Chunk(data), Chunk(sig), HASH_SM3, VKR_FALSE));

    // and ours verifies the tool's
    std::string theirs_path = m_dir + "/theirs.sig";
    Openssl("dgst -sm3 -sign " + Path("sign.key") + " -sigopt distid:1234567812345678 -out " + theirs_path + " " +
            data_path);
    std::string theirs = qgtest::ReadFile(theirs_path);
    vchar_t tsig = {theirs.data(), static_cast<vkr_u32_t>(theirs.size())};
    EXPECT_EQ(0, crypto_pubkey_verify(pub.get(), Chunk(data), tsig, HASH_SM3, VKR_TRUE));
    Bytes other = data;
    // A single changed bit in the message must break the signature.
    other[0] ^= 1;
    EXPECT_EQ(-1, crypto_pubkey_verify(pub.get(), Chunk(other), tsig, HASH_SM3, VKR_TRUE));

    // plain: a signature over the bare SM3 digest
    Bytes plain(128);
    vchar_t pout = {plain.data(), static_cast<vkr_u32_t>(plain.size())};
    ASSERT_EQ(0, crypto_prikey_sign(priv.get(), Chunk(data), &pout, HASH_SM3, VKR_FALSE));
    plain.resize(pout.len);
    std::string digest_path = m_dir + "/digest.bin";
    // In the plain form the tool's pkeyutl checks the signature against the digest it is given, so
    // the digest is computed separately.
    Openssl("dgst -sm3 -binary -out " + digest_path + " " + data_path);
    EXPECT_NE(std::string::npos, Openssl("pkeyutl -verify -pubin -inkey " + pub_path + " -in " + digest_path +
                                         " -sigfile " + Input(plain, "plain.sig"))
                                     .find("Signature Verified Successfully"));
    EXPECT_EQ(0, crypto_pubkey_verify(pub.get(), Chunk(data), Chunk(plain), HASH_SM3, VKR_FALSE));

    EXPECT_EQ(-1, crypto_prikey_sign(priv.get(), Chunk(data), &pout, HASH_IDENTITY, VKR_TRUE));
    EXPECT_NE(std::string::npos, Trace().find("EVP_get_digestbyname NULL"));
    // Both calls fail, but at different points: HASH_IDENTITY gets as far as the lookup by name,
    // whereas 99 is turned away as an unknown algorithm. The traces tell them apart.
    EXPECT_EQ(-1, crypto_prikey_sign(priv.get(), Chunk(data), &pout, static_cast<hash_algorithm_t>(99), VKR_TRUE));
    EXPECT_NE(std::string::npos, Trace().find("HASH algorithm not support"));
}

TEST_F(IkeCertKey, HostKeySource)
{
    // Static because Load, a member of a local struct, cannot reach the test's ordinary locals.
    static int s_usage = 0;
    static void* s_arg = nullptr;
    struct Local {
        // Records what it was asked and returns null, so the loader's result is null as well and
        // the recorded values are the evidence of the call.
        static EVP_PKEY* Load(void*, vkr_i32_t usage, void* arg)
        {
            s_usage = usage;
            s_arg = arg;
            return nullptr;
        }
    };
    EXPECT_EQ(nullptr, crypto_load_private_key_from_external(PKEY_SIGN));  // no engine
    int engine_stand_in = 0;
    int arg = 0;
    // The first argument points to a plain int, which works because Load ignores the engine it is
    // handed.
    ASSERT_EQ(0, crypto_pubkey_set_callback(&engine_stand_in, nullptr, Local::Load, &arg));
    EXPECT_EQ(nullptr, crypto_load_private_key_from_external(PKEY_DECRYPT));
    // The usage and the caller's argument must reach the callback unchanged.
    EXPECT_EQ(PKEY_DECRYPT, s_usage);
    EXPECT_EQ(&arg, s_arg);
    // an engine without a callback: only decryption and signing keys are asked for
    ASSERT_EQ(0, crypto_pubkey_set_callback(&engine_stand_in, nullptr, nullptr, nullptr));
    // Signing and decryption are not tried in this state: without a callback they would go to the
    // engine itself, and the pointer set above is no engine.
    EXPECT_EQ(nullptr, crypto_load_private_key_from_external(PKEY_VERIFY));
    EXPECT_EQ(nullptr, crypto_load_private_key_from_external(PKEY_ENCRYPT));
}
