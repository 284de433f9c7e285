/*
 * Builds the suite-wide SM2 pairs and engine, gives each test a freshly reset software token, and
 * offers an SM2 check that is independent of the engine. The pairs are made first and stay in
 * static pointers until the suite ends; each test then picks the ones it wants and places them in
 * the token with Add. Sm2Digest computes the hash by hand, while OpensslVerifies takes the
 * engine's key methods out of OpenSSL's tables for the length of one call.
 */
#include "P11EngineFixture.h"

#include <TestCertificates.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include "qg_testing/TestPaths.h"

namespace p11test {

CSm2Pair* CP11EngineTest::s_sign = nullptr;
CSm2Pair* CP11EngineTest::s_enc = nullptr;
CSm2Pair* CP11EngineTest::s_other = nullptr;
ENGINE* CP11EngineTest::s_engine = nullptr;

namespace {

// Sixteen characters: the bit length 0x0080 in Sm2Digest and the literal 16 there and in
// OpensslVerifies must change with it.
const char kDefaultId[] = "1234567812345678";

// The pair owns its key and certificate and the caller owns the pair; ca is only used for signing.
CSm2Pair* MakePair(EVP_PKEY* ca, const char* issuer, const char* subject)
{
    auto* p = new CSm2Pair;
    p->m_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    p->m_cert = qgtest::IssueCert(p->m_key, ca, EVP_sha256(), {subject, issuer, 7, 0, 3600});
    std::string der = qgtest::CertDer(p->m_cert);
    p->m_certDer.assign(der.begin(), der.end());
    der = qgtest::PrivateKeyDer(p->m_key);
    p->m_keyDer.assign(der.begin(), der.end());
    return p;
}

// Left-pads to 32 bytes, so a value with leading zero bytes keeps its full width; dropping them
// would shift the hash input and change the digest.
void PutFixed(const BIGNUM* n, std::vector<unsigned char>& out)
{
    unsigned char b[32];
    BN_bn2binpad(n, b, 32);
    out.insert(out.end(), b, b + 32);
}

}  // namespace

CSm2Pair::~CSm2Pair()
{
    EVP_PKEY_free(m_key);
    X509_free(m_cert);
}

void CP11EngineTest::MakePairs()
{
    EVP_PKEY* ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    s_sign = MakePair(ca, "talvern", "sign user");
    s_enc = MakePair(ca, "talvern", "enc user");
    // Signed by the same CA key as the others: only the issuer and subject names differ.
    s_other = MakePair(ca, "other ca", "other user");
    EVP_PKEY_free(ca);
}

void CP11EngineTest::SetUpTestSuite()
{
    // Keys and certificates first: nothing of them may go through the engine.
    MakePairs();
    s_engine = qgtest::StartEngineByFile(QG_P11_ENGINE_PATH, "tvn_234sdengine");
    ASSERT_NE(nullptr, s_engine);
}

void CP11EngineTest::TearDownTestSuite()
{
    // s_engine is null when loading failed in SetUpTestSuite, or when only MakePairs was used.
    if (s_engine) {
        // The engine leaves OpenSSL's tables before its library is unloaded.
        ENGINE_unregister_pkey_meths(s_engine);
        qgtest::StopEngine(s_engine);
        s_engine = nullptr;
    }
    delete s_sign;
    delete s_enc;
    delete s_other;
}

void CP11EngineTest::SetUp()
{
    // The engine outlives a single test, so the token is emptied and the login dropped before both
    // container types are set to the same name.
    SoftP11_Reset();
    SoftP11_AddSlot(1);
    Ctrl(TSE_LOGOUT);
    SetContainer(1, "ExchContainer");
    SetContainer(0, "ExchContainer");
}

void CP11EngineTest::TearDown()
{
    Ctrl(TSE_LOGOUT);
}

void CP11EngineTest::Add(const CSm2Pair& pair, unsigned long keyspec, const char* container, bool withKey)
{
    SoftP11_AddObject(keyspec, container, pair.m_certDer.data(), static_cast<int>(pair.m_certDer.size()),
                      withKey ? pair.m_keyDer.data() : nullptr, static_cast<int>(pair.m_keyDer.size()));
}

int CP11EngineTest::SetContainer(int type, const char* name)
{
    // The length leaves out the terminator: "ExchContainer" gives 13. The record lives on the
    // stack, so it is valid only during the control call.
    set_container_name_st rec{type, static_cast<int>(strlen(name)), const_cast<char*>(name)};
    return Ctrl(TSE_SET_CONTAINER_NAME, &rec);
}

std::vector<unsigned char> Sm2Digest(EVP_PKEY* key, const std::string& msg)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    // Z starts with the identity's length in bits as two big-endian bytes: 16 characters * 8 = 128
    // = 0x0080. With the identity and six 32-byte numbers (a, b, generator, public key) the input
    // is 2 + 16 + 192 = 210 bytes.
    std::vector<unsigned char> z = {0x00, 0x80};
    z.insert(z.end(), kDefaultId, kDefaultId + 16);
    PutFixed(a, z);
    PutFixed(b, z);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
    PutFixed(x, z);
    PutFixed(y, z);
    // x and y are already allocated, so the key's coordinates overwrite the generator's, which
    // were appended above.
    EVP_PKEY_get_bn_param(key, "qx", &x);
    EVP_PKEY_get_bn_param(key, "qy", &y);
    PutFixed(x, z);
    PutFixed(y, z);
    EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    unsigned char h[32];
    unsigned int len = 0;
    EVP_Digest(z.data(), z.size(), h, &len, sm3, nullptr);
    std::vector<unsigned char> m(h, h + 32);
    m.insert(m.end(), msg.begin(), msg.end());
    EVP_Digest(m.data(), m.size(), h, &len, sm3, nullptr);
    EVP_MD_free(sm3);
    for (BIGNUM* n : {p, a, b, x, y}) BN_free(n);
    EC_GROUP_free(g);
    return std::vector<unsigned char>(h, h + 32);
}

bool OpensslVerifies(EVP_PKEY* key, const std::string& msg, const std::vector<unsigned char>& sig)
{
    // Must outlive the verification; its destructor registers the engine's methods again on
    // return.
    CWithoutEngine openssl;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, "provider=default");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    // The identity is set before the init call because it enters the Z hash that precedes the
    // message.
    bool ok = pctx && EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16) == 1 &&
              EVP_DigestVerifyInit_ex(md, nullptr, "SM3", nullptr, "provider=default", key, nullptr) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                               msg.size()) == 1;
    // A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, hence the separate free
    // of pctx.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

std::string ToPem(X509* cert)
{
    return qgtest::CertPem(cert);
}

}  // namespace p11test
