// The SM2 ASN.1 method's slots, called directly and through OpenSSL once
// an engine offering the method is registered for SM2 keys.
#include <TVNVarnoltAns1Meth.h>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

EC_GROUP* Sm2Group()
{
    return EC_GROUP_new_by_curve_name(NID_sm2);
}

// The SM2 curve with 2G as generator: the same name, other parameters.
EC_GROUP* OtherGenerator()
{
    EC_GROUP* g = Sm2Group();
    EC_POINT* twoG = EC_POINT_new(g);
    EC_POINT_dbl(g, twoG, EC_GROUP_get0_generator(g), nullptr);
    BIGNUM* order = BN_dup(EC_GROUP_get0_order(g));
    // The SM2 group has prime order, so 2G generates the same group: order and cofactor 1 carry
    // over. The call copies the point and the order, which is why both are freed afterwards.
    EC_GROUP_set_generator(g, twoG, order, BN_value_one());
    EC_POINT_free(twoG);
    BN_free(order);
    return g;
}

// A key holding its own EC key object, as keys of an engine method do.
EVP_PKEY* KeyOn(EC_GROUP* group, const BIGNUM* priv = nullptr)
{
    EC_KEY* ec = EC_KEY_new();
    EXPECT_EQ(1, EC_KEY_set_group(ec, group));
    // With a given private number the public point is computed as priv * G on the passed group, so
    // tests can build a known key; otherwise a random pair is generated.
    if (priv) {
        EC_POINT* pub = EC_POINT_new(group);
        EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr);
        EC_KEY_set_private_key(ec, priv);
        EC_KEY_set_public_key(ec, pub);
        EC_POINT_free(pub);
    } else {
        EXPECT_EQ(1, EC_KEY_generate_key(ec));
    }
    // The helper takes over the group it is given: EC_KEY_set_group made a copy, so callers can
    // pass a new group inline.
    EC_GROUP_free(group);
    EVP_PKEY* key = EVP_PKEY_new();
    // The key type follows the curve, so a P-256 key becomes a plain EC key. The EVP_PKEY owns ec
    // from here on.
    EXPECT_EQ(1, EVP_PKEY_assign(key, EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) == NID_sm2 ? NID_sm2 : EVP_PKEY_EC, ec));
    return key;
}

// A key with the SM2 type but no EC key object inside: the tests use it as a decoding target and
// as the case of missing parameters.
EVP_PKEY* EmptySm2Key()
{
    EVP_PKEY* key = EVP_PKEY_new();
    EXPECT_EQ(1, EVP_PKEY_set_type(key, NID_sm2));
    return key;
}

std::vector<unsigned char> PointBytes(EVP_PKEY* key)
{
    auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
    // One format byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
    std::vector<unsigned char> out(65);
    EC_POINT_point2oct(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                       out.size(), nullptr);
    return out;
}

X509_PUBKEY* PubkeyWith(int curveNid, const std::vector<unsigned char>& bytes)
{
    X509_PUBKEY* pk = X509_PUBKEY_new();
    // X509_PUBKEY_set0_param takes over the buffer and frees it with the structure, so it needs a
    // heap copy instead of the vector's memory.
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(bytes.size()));
    memcpy(copy, bytes.data(), bytes.size());
    EXPECT_EQ(1, X509_PUBKEY_set0_param(pk, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                                        OBJ_nid2obj(curveNid), copy, static_cast<int>(bytes.size())));
    return pk;
}

TEST(P11Asn1Method, ParameterComparisonComparesTheGroups)
{
    EVP_PKEY* a = KeyOn(Sm2Group());
    // The second case has the same curve name on both sides, so a comparison by name alone would
    // wrongly give 1.
    struct Case {
        const char* what;
        EVP_PKEY* other;
        int expected;
    } cases[] = {
        {"same curve, other key", KeyOn(Sm2Group()), 1},
        {"same name, other generator", KeyOn(OtherGenerator()), 0},
        {"another curve", KeyOn(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), 0},
        {"no parameters", EmptySm2Key(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ec_cmp_parameters(a, c.other)) << c.what;
        // The comparison must give the same answer with the arguments swapped, including when the
        // first key has no parameters.
        EXPECT_EQ(c.expected, ec_cmp_parameters(c.other, a)) << c.what;
        EVP_PKEY_free(c.other);
    }
    EXPECT_EQ(1, ec_cmp_parameters(a, a));
    EVP_PKEY_free(a);
}

TEST(P11Asn1Method, ParametersAreMissingUntilCopied)
{
    // The source has the unusual generator on purpose: a copy that only carried the curve name
    // would restore the standard one and fail the comparison below.
    EVP_PKEY* from = KeyOn(OtherGenerator());
    EVP_PKEY* to = EmptySm2Key();
    EXPECT_EQ(1, ec_missing_parameters(to));
    ASSERT_EQ(1, ec_copy_parameters(to, from));
    EXPECT_EQ(0, ec_missing_parameters(to));
    EXPECT_EQ(1, ec_cmp_parameters(to, from));
    EVP_PKEY_free(from);
    EVP_PKEY_free(to);
}

TEST(P11Asn1Method, PublicKeyIsAlwaysWrittenUncompressed)
{
    EVP_PKEY* key = KeyOn(Sm2Group());
    // The key asks for the compressed form, which would give 33 bytes; the encoder has to ignore
    // that and write all 65.
    EC_KEY_set_conv_form(static_cast<EC_KEY*>(EVP_PKEY_get0(key)), POINT_CONVERSION_COMPRESSED);
    X509_PUBKEY* pk = X509_PUBKEY_new();
    ASSERT_EQ(1, eckey_pub_encode(pk, key));
    const unsigned char* bytes = nullptr;
    int len = 0;
    X509_ALGOR* alg = nullptr;
    ASSERT_EQ(1, X509_PUBKEY_get0_param(nullptr, &bytes, &len, &alg, pk));
    std::vector<unsigned char> expected = PointBytes(key);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + len), expected);
    // The curve must be written as a named-curve identifier in the algorithm parameters, not as
    // explicit parameters.
    const ASN1_OBJECT* algOid = nullptr;
    const void* curve = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&algOid, &ptype, &curve, alg);
    EXPECT_EQ(NID_X9_62_id_ecPublicKey, OBJ_obj2nid(algOid));
    ASSERT_EQ(V_ASN1_OBJECT, ptype);
    EXPECT_EQ(NID_sm2, OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(curve)));
    X509_PUBKEY_free(pk);
    EVP_PKEY_free(key);
}

TEST(P11Asn1Method, PublicKeyDecoding)
{
    EVP_PKEY* key = KeyOn(Sm2Group());
    std::vector<unsigned char> full = PointBytes(key);
    // Drops the leading 0x04, leaving only X || Y.
    std::vector<unsigned char> bare(full.begin() + 1, full.end());
    std::vector<unsigned char> hybrid = full;
    // In the hybrid form 0x06 states that Y is even. The key is random, so Y may as well be odd,
    // and the decoder is still expected to accept it.
    hybrid[0] = 0x06;
    // X = the field prime: out of range.
    std::vector<unsigned char> tooBig = full;
    BIGNUM* p = BN_new();
    EC_GROUP* g = Sm2Group();
    EC_GROUP_get_curve(g, p, nullptr, nullptr, nullptr);
    // Overwrites X, which starts behind the format byte, and leaves Y as it was.
    BN_bn2binpad(p, tooBig.data() + 1, 32);
    std::vector<unsigned char> offCurve = full;
    // Flips the lowest bit of Y. For a given X only Y and p - Y lie on the curve, so the
    // neighbouring value does not.
    offCurve[64] ^= 1;
    std::vector<unsigned char> compressed(33);
    EC_POINT_point2oct(g, EC_KEY_get0_public_key(static_cast<const EC_KEY*>(EVP_PKEY_get0(key))),
                       POINT_CONVERSION_COMPRESSED, compressed.data(), compressed.size(), nullptr);
    BN_free(p);
    EC_GROUP_free(g);
    // Failures differ in what they leave behind: the out-of-range coordinate is refused without an
    // entry in OpenSSL's error queue, while the last two cases leave one.
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        int decoded;
        bool errorQueued;
    } cases[] = {
        {"65 bytes", full, 1, false},
        {"64 bytes without format byte", bare, 1, false},
        {"format byte not checked", hybrid, 1, false},
        {"coordinate at the field prime", tooBig, 0, false},
        {"point off the curve", offCurve, 0, true},
        {"compressed point", compressed, 0, true},
    };
    for (const Case& c : cases) {
        // The queue is emptied for each case, since an entry left by an earlier one would count as
        // this one's error.
        ERR_clear_error();
        X509_PUBKEY* pk = PubkeyWith(NID_sm2, c.bytes);
        EVP_PKEY* out = EmptySm2Key();
        EXPECT_EQ(c.decoded, eckey_pub_decode(out, pk)) << c.what;
        EXPECT_EQ(c.errorQueued, ERR_peek_error() != 0) << c.what;
        if (c.decoded == 1) {
            // Decoding must yield the original point whichever accepted form was read, and must
            // also set the group.
            EXPECT_EQ(1, eckey_pub_cmp(out, key)) << c.what;
            EXPECT_EQ(1, ec_cmp_parameters(out, key)) << c.what;
        }
        EVP_PKEY_free(out);
        X509_PUBKEY_free(pk);
    }
    EVP_PKEY_free(key);
}

TEST(P11Asn1Method, OtherNamedCurveIsNotReadAsSm2)
{
    EVP_PKEY* p256 = KeyOn(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    X509_PUBKEY* pk = PubkeyWith(NID_X9_62_prime256v1, PointBytes(p256));
    EVP_PKEY* out = EmptySm2Key();
    // The target has the SM2 type, but the curve named in the encoded key decides the group.
    ASSERT_EQ(1, eckey_pub_decode(out, pk));
    auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(out));
    ASSERT_NE(nullptr, ec);
    EXPECT_EQ(NID_X9_62_prime256v1, EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)));
    // Checks that the point lies on P-256, so the coordinates were not paired with the wrong
    // curve.
    EXPECT_EQ(1, EC_KEY_check_key(ec));
    EVP_PKEY_free(out);
    X509_PUBKEY_free(pk);
    EVP_PKEY_free(p256);
}

TEST(P11Asn1Method, PrivateKeyBodyIsTheBareNumberAndReadsBack)
{
    // A 31-byte private number is written with one leading zero byte.
    BIGNUM* d = BN_new();
    // The bytes 01 to 1F make 31 bytes, one short of the field size, so the encoder has to pad.
    BN_hex2bn(&d, "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    EVP_PKEY* key = KeyOn(Sm2Group(), d);
    PKCS8_PRIV_KEY_INFO* p8 = PKCS8_PRIV_KEY_INFO_new();
    ASSERT_EQ(1, eckey_priv_encode(p8, key));
    const unsigned char* body = nullptr;
    int len = 0;
    ASSERT_EQ(1, PKCS8_pkey_get0(nullptr, &body, &len, nullptr, p8));
    // Exactly 32 bytes also shows that there is no ASN.1 wrapping around the number.
    ASSERT_EQ(32, len);
    unsigned char expected[32];
    BN_bn2binpad(d, expected, 32);
    EXPECT_EQ(0, body[0]);
    EXPECT_EQ(0, memcmp(expected, body, 32));

    // The decoder computes the public point from the number.
    EVP_PKEY* back = EmptySm2Key();
    ASSERT_EQ(1, eckey_priv_decode(back, p8));
    EXPECT_EQ(1, eckey_pub_cmp(back, key));
    // The matching public key above was derived again, since the body carries only the private
    // number.
    EXPECT_EQ(0, BN_cmp(d, EC_KEY_get0_private_key(static_cast<const EC_KEY*>(EVP_PKEY_get0(back)))));
    EVP_PKEY_free(back);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(key);
    BN_free(d);
}

TEST(P11Asn1Method, PrivateKeyRefusals)
{
    // No private number: nothing written.
    EVP_PKEY* full = KeyOn(Sm2Group());
    EVP_PKEY* pubOnly = EmptySm2Key();
    // Decoding a public key gives a key that has an EC key object and a point but no private
    // number, so the encoder fails for that reason and not for a missing object.
    X509_PUBKEY* pk = PubkeyWith(NID_sm2, PointBytes(full));
    EVP_PKEY_free(full);
    ASSERT_EQ(1, eckey_pub_decode(pubOnly, pk));
    PKCS8_PRIV_KEY_INFO* p8 = PKCS8_PRIV_KEY_INFO_new();
    EXPECT_EQ(0, eckey_priv_encode(p8, pubOnly));

    // Valid private numbers run from 1 to the order minus 1, so zero and the order itself are the
    // nearest values outside on either side.
    EC_GROUP* g = Sm2Group();
    std::vector<unsigned char> order(32);
    BN_bn2binpad(EC_GROUP_get0_order(g), order.data(), 32);
    EC_GROUP_free(g);
    struct Case {
        const char* what;
        std::vector<unsigned char> body;
    } cases[] = {
        {"short body", std::vector<unsigned char>(16, 1)},
        {"zero", std::vector<unsigned char>(32, 0)},
        {"the group order", order},
    };
    for (const Case& c : cases) {
        PKCS8_PRIV_KEY_INFO* bad = PKCS8_PRIV_KEY_INFO_new();
        auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(c.body.size()));
        memcpy(copy, c.body.data(), c.body.size());
        // The structure takes over the copied bytes and frees them with itself.
        ASSERT_EQ(1, PKCS8_pkey_set0(bad, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), 0, V_ASN1_OBJECT,
                                     OBJ_nid2obj(NID_sm2), copy, static_cast<int>(c.body.size())));
        EVP_PKEY* out = EmptySm2Key();
        EXPECT_EQ(0, eckey_priv_decode(out, bad)) << c.what;
        EVP_PKEY_free(out);
        PKCS8_PRIV_KEY_INFO_free(bad);
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
    X509_PUBKEY_free(pk);
    EVP_PKEY_free(pubOnly);
    ERR_clear_error();
}

// The SKF engine's form of the decoder also reads the SEC1 ECPrivateKey
// body OpenSSL writes, besides the bare number both forms read.
TEST(P11Asn1Method, SkfFormReadsSec1AndBareBodies)
{
    EVP_PKEY* openssl = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(nullptr, openssl);
    PKCS8_PRIV_KEY_INFO* sec1 = EVP_PKEY2PKCS8(openssl);
    ASSERT_NE(nullptr, sec1);
    // Must start as null so that OpenSSL allocates the number; it is freed at the end of the test.
    BIGNUM* d = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(openssl, "priv", &d));
    // Holds the same private number as the OpenSSL key, so both bodies describe one key and every
    // decoded result can be compared with it.
    EVP_PKEY* engineKey = KeyOn(Sm2Group(), d);
    PKCS8_PRIV_KEY_INFO* bare = PKCS8_PRIV_KEY_INFO_new();
    ASSERT_EQ(1, eckey_priv_encode(bare, engineKey));
    struct Case {
        const char* what;
        // Both decoders have the same signature, so one loop can run either of them.
        int (*decode)(EVP_PKEY*, const PKCS8_PRIV_KEY_INFO*);
        PKCS8_PRIV_KEY_INFO* body;
        int decoded;
    } cases[] = {
        {"SKF form, SEC1", eckey_priv_decode_sec1, sec1, 1},
        {"SKF form, bare", eckey_priv_decode_sec1, bare, 1},
        {"token form, bare", eckey_priv_decode, bare, 1},
    };
    for (const Case& c : cases) {
        EVP_PKEY* out = EmptySm2Key();
        EXPECT_EQ(c.decoded, c.decode(out, c.body)) << c.what;
        if (c.decoded == 1) {
            EXPECT_EQ(0, BN_cmp(d, EC_KEY_get0_private_key(static_cast<const EC_KEY*>(EVP_PKEY_get0(out)))))
                << c.what;
            EXPECT_EQ(1, eckey_pub_cmp(out, engineKey)) << c.what;
        }
        EVP_PKEY_free(out);
    }
    ERR_clear_error();
    PKCS8_PRIV_KEY_INFO_free(bare);
    PKCS8_PRIV_KEY_INFO_free(sec1);
    EVP_PKEY_free(engineKey);
    EVP_PKEY_free(openssl);
    BN_free(d);
}

// A SEC1 body is read whole: trailing or missing bytes refuse the key.
TEST(P11Asn1Method, SkfFormReadsOnlyAWholeSec1Body)
{
    EVP_PKEY* openssl = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(nullptr, openssl);
    PKCS8_PRIV_KEY_INFO* sec1 = EVP_PKEY2PKCS8(openssl);
    ASSERT_NE(nullptr, sec1);
    const unsigned char* body = nullptr;
    int len = 0;
    ASSERT_EQ(1, PKCS8_pkey_get0(nullptr, &body, &len, nullptr, sec1));
    // Copied out because the pointer refers to memory owned by sec1.
    const std::vector<unsigned char> whole(body, body + len);
    struct Case {
        const char* what;
        int extra;  // bytes added (> 0) or cut (< 0)
        int decoded;
    } cases[] = {{"whole", 0, 1}, {"one byte more", 1, 0}, {"five bytes more", 5, 0}, {"one byte less", -1, 0}};
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes = whole;
        // A negative count works here because the sum wraps in size_t: a body of 100 bytes with
        // extra -1 becomes 99. Added bytes are zeros.
        bytes.resize(whole.size() + c.extra, 0x00);
        auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(bytes.size()));
        memcpy(copy, bytes.data(), bytes.size());
        PKCS8_PRIV_KEY_INFO* p8 = PKCS8_PRIV_KEY_INFO_new();
        ASSERT_EQ(1, PKCS8_pkey_set0(p8, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), 0, V_ASN1_OBJECT, OBJ_nid2obj(NID_sm2),
                                     copy, static_cast<int>(bytes.size())));
        EVP_PKEY* out = EmptySm2Key();
        EXPECT_EQ(c.decoded, eckey_priv_decode_sec1(out, p8)) << c.what;
        EVP_PKEY_free(out);
        PKCS8_PRIV_KEY_INFO_free(p8);
    }
    ERR_clear_error();
    PKCS8_PRIV_KEY_INFO_free(sec1);
    EVP_PKEY_free(openssl);
}

// Added to OpenSSL's method list (as a host may do; the engine itself
// leaves the list alone), the method serves every legacy SM2 key of the
// process: comparisons, sizes, the default digest and the public-key
// encoding go through it. Last in this program, since it stays added.
TEST(P11Asn1Method, OpensslUsesTheMethodOnceAdded)
{
    // OpenSSL takes over the new method on success, so it is not freed here. The keys are created
    // after this, so that they pick it up.
    ASSERT_EQ(1, EVP_PKEY_asn1_add0(P11NewAsn1Method()));
    EVP_PKEY* a = KeyOn(Sm2Group());
    EVP_PKEY* same = KeyOn(Sm2Group());
    EVP_PKEY* other = KeyOn(OtherGenerator());
    const EVP_PKEY_ASN1_METHOD* m = EVP_PKEY_get0_asn1(a);
    const char* pem = nullptr;
    ASSERT_NE(nullptr, m);
    EVP_PKEY_asn1_get0_info(nullptr, nullptr, nullptr, nullptr, &pem, m);
    // The PEM name is how the test recognises that the key got this method and not a built-in one.
    EXPECT_STREQ("Talvern Varnolt ASN1 METHOD", pem);

    EXPECT_EQ(1, EVP_PKEY_parameters_eq(a, same));
    EXPECT_EQ(0, EVP_PKEY_parameters_eq(a, other));
    EXPECT_EQ(1, EVP_PKEY_eq(a, a));
    // Same curve but different random points: equal parameters alone must not make two keys equal.
    EXPECT_EQ(0, EVP_PKEY_eq(a, same));
    int nid = 0;
    // A result of 2 means the digest is mandatory, where 1 would only recommend it.
    EXPECT_EQ(2, EVP_PKEY_get_default_digest_nid(a, &nid));
    EXPECT_EQ(NID_sha1, nid);
    // The size is the longest DER signature of two 32-byte numbers, 72 bytes, not the 32 bytes of
    // the field.
    EXPECT_EQ(72, EVP_PKEY_get_size(a));
    EXPECT_EQ(256, EVP_PKEY_get_bits(a));

    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(a, &der);
    ASSERT_GT(len, 65);
    std::vector<unsigned char> point = PointBytes(a);
    // The algorithm identifier comes first and the key bits last, so the final 65 bytes of the
    // encoding are the uncompressed point.
    EXPECT_EQ(0, memcmp(der + len - 65, point.data(), 65));
    OPENSSL_free(der);
    EVP_PKEY_free(a);
    EVP_PKEY_free(same);
    EVP_PKEY_free(other);
}

}  // namespace
