/*
 * Supplies the callbacks through which OpenSSL reads, writes, compares, copies and prints SM2 keys
 * held as an EC_KEY inside an EVP_PKEY; NewSm2Asn1Method registers them in a method record. A
 * decoder builds the EC_KEY on the curve of the algorithm parameters, sets the point or private
 * number, and hands it to the EVP_PKEY last, so until that step succeeds the decoder must free it.
 * The encoders run the other way: the parameter value and the byte buffer pass to the OpenSSL
 * record on success and are freed here on failure. The callbacks keep no state between calls.
 */
#include "Sm2Asn1Method.h"

#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <cstdio>
#include <cstring>

namespace {

// X and Y of 32 bytes each, without the leading format byte. The sizes fit 256-bit curves only: a
// P-384 point of 97 bytes is refused on reading.
const int kRawPub = 64;
const int kPriv = 32;

// The key object of a key made through this method (never a provider key).
EC_KEY* Ec(const EVP_PKEY* pkey)
{
    // Borrowed from the EVP_PKEY, which goes on owning it; int_ec_free is the one caller that
    // releases it.
    return pkey ? static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)) : nullptr;
}

const EC_GROUP* Group(const EVP_PKEY* pkey)
{
    EC_KEY* ec = Ec(pkey);
    return ec ? EC_KEY_get0_group(ec) : nullptr;
}

bool Assign(EVP_PKEY* pkey, EC_KEY* ec)
{
    // Keeps the type number the EVP_PKEY already has. Ownership of ec moves only when this returns
    // true; on false the caller still has to free it.
    return EVP_PKEY_assign(pkey, EVP_PKEY_get_id(pkey), ec) == 1;
}

// The curve of named or explicit parameters. The SM2 curve OID names the
// SM2 curve; any other named curve stays the curve it names, so a key of
// another curve is never read onto SM2.
EC_KEY* eckey_type2param(int ptype, const void* pval)
{
    if (ptype == V_ASN1_SEQUENCE) {
        const auto* s = static_cast<const ASN1_STRING*>(pval);
        const unsigned char* p = ASN1_STRING_get0_data(s);
        EC_KEY* ec = d2i_ECParameters(nullptr, &p, ASN1_STRING_length(s));
        if (!ec) ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return ec;
    }
    if (ptype != V_ASN1_OBJECT) {
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return nullptr;
    }
    int nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval));
    if (nid == NID_undef) nid = OBJ_sn2nid("SM2");
    EC_KEY* ec = EC_KEY_new();
    if (!ec) {
        ERR_raise(ERR_LIB_EC, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    // The flag makes eckey_param2type later write this curve as its OID and not as explicit
    // parameters.
    if (group) EC_GROUP_set_asn1_flag(group, OPENSSL_EC_NAMED_CURVE);
    bool ok = group && EC_KEY_set_group(ec, group) == 1;
    EC_GROUP_free(group);
    if (!ok) {
        EC_KEY_free(ec);
        return nullptr;
    }
    return ec;
}

// Parameters as OpenSSL writes them: the curve OID when named, else DER.
bool eckey_param2type(int* ptype, void** pval, const EVP_PKEY* pkey)
{
    const EC_GROUP* group = Group(pkey);
    if (!group) {
        ERR_raise(ERR_LIB_EC, EC_R_MISSING_PARAMETERS);
        return false;
    }
    int nid = EC_GROUP_get_curve_name(group);
    // A group can have a curve number and still be marked for explicit encoding, so both tests
    // must hold before the OID is used.
    if (EC_GROUP_get_asn1_flag(group) == OPENSSL_EC_NAMED_CURVE && nid != NID_undef) {
        *ptype = V_ASN1_OBJECT;
        *pval = OBJ_nid2obj(nid);
        return true;
    }
    ASN1_STRING* s = ASN1_STRING_new();
    unsigned char* der = nullptr;
    int len = s ? i2d_ECParameters(Ec(pkey), &der) : -1;
    if (len <= 0) {
        ASN1_STRING_free(s);
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return false;
    }
    ASN1_STRING_set0(s, der, len);
    *ptype = V_ASN1_SEQUENCE;
    *pval = s;
    return true;
}

// Only the explicit form was allocated by eckey_param2type; the object from OBJ_nid2obj belongs to
// OpenSSL's table and is left alone.
void FreeParam(int ptype, void* pval)
{
    if (ptype == V_ASN1_SEQUENCE) ASN1_STRING_free(static_cast<ASN1_STRING*>(pval));
}

// The longest DER signature, for sizing buffers: with a 256-bit order two integers of up to 35
// bytes and a 2-byte header make 72.
int int_ec_size(const EVP_PKEY* pkey)
{
    EC_KEY* ec = Ec(pkey);
    return ec ? ECDSA_size(ec) : 0;
}

int ec_bits(const EVP_PKEY* pkey)
{
    const EC_GROUP* group = Group(pkey);
    return group ? EC_GROUP_order_bits(group) : 0;
}

int eckey_param_decode(EVP_PKEY* pkey, const unsigned char** der, int len)
{
    EC_KEY* ec = d2i_ECParameters(nullptr, der, len);
    if (!ec || !Assign(pkey, ec)) {
        EC_KEY_free(ec);
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    return 1;
}

int eckey_param_encode(const EVP_PKEY* pkey, unsigned char** der)
{
    return i2d_ECParameters(Ec(pkey), der);
}

int do_ec_key_print(BIO* bp, const EVP_PKEY* pkey, int off, bool priv, bool pub, const char* title)
{
    EC_KEY* ec = Ec(pkey);
    const EC_GROUP* group = Group(pkey);
    if (!group) {
        ERR_raise(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    BIGNUM* pubBn = nullptr;
    const EC_POINT* point = EC_KEY_get0_public_key(ec);
    // The encoded point is turned into one big number so that ASN1_bn_print can print it. This
    // number is owned here and freed below, while the private number is borrowed from the key.
    if (pub && point) pubBn = EC_POINT_point2bn(group, point, EC_KEY_get_conv_form(ec), nullptr, nullptr);
    const BIGNUM* privBn = priv ? EC_KEY_get0_private_key(ec) : nullptr;
    bool ok = BIO_indent(bp, off, 128) && BIO_printf(bp, "%s: (%d bit)\n", title, EC_GROUP_order_bits(group)) > 0 &&
              (!privBn || ASN1_bn_print(bp, "priv:", privBn, nullptr, off)) &&
              (!pubBn || ASN1_bn_print(bp, "pub: ", pubBn, nullptr, off)) && ECPKParameters_print(bp, group, off);
    BN_free(pubBn);
    if (!ok) ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
    return ok ? 1 : 0;
}

int eckey_pub_print(BIO* bp, const EVP_PKEY* pkey, int indent, ASN1_PCTX*)
{
    return do_ec_key_print(bp, pkey, indent, false, true, "Public-Key");
}

int eckey_priv_print(BIO* bp, const EVP_PKEY* pkey, int indent, ASN1_PCTX*)
{
    return do_ec_key_print(bp, pkey, indent, true, true, "Private-Key");
}

int eckey_param_print(BIO* bp, const EVP_PKEY* pkey, int indent, ASN1_PCTX*)
{
    return do_ec_key_print(bp, pkey, indent, false, false, "ECDSA-Parameters");
}

void int_ec_free(EVP_PKEY* pkey)
{
    EC_KEY_free(Ec(pkey));
}

// Sets the point X, Y; a point off the curve is refused.
bool SetPoint(EC_KEY* ec, const unsigned char* xy)
{
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    BIGNUM* p = BN_new();
    BIGNUM* x = BN_bin2bn(xy, 32, nullptr);
    BIGNUM* y = BN_bin2bn(xy + 32, 32, nullptr);
    EC_POINT* point = EC_POINT_new(group);
    // Both coordinates must be below the field prime; x + p could otherwise stand as a second
    // encoding of the point with x.
    bool ok = p && x && y && point && EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr) == 1 &&
              BN_ucmp(x, p) < 0 && BN_ucmp(y, p) < 0;
    // A coordinate at or above the field prime fails without an error.
    if (ok) {
        ok = EC_POINT_set_affine_coordinates(group, point, x, y, nullptr) == 1 &&
             EC_KEY_set_public_key(ec, point) == 1;
        if (!ok) ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
    }
    EC_POINT_free(point);
    BN_free(p);
    BN_free(x);
    BN_free(y);
    return ok;
}

// The private number (0 < d < order) and its public point.
bool SetPrivate(EC_KEY* ec, const BIGNUM* d)
{
    const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
    EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
    // Zero has no usable public point, and a number at or above the order only repeats smaller
    // ones: order + 1 gives the same point as 1. The point is computed from d, so the pair
    // matches.
    bool ok = point && !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0 &&
              EC_KEY_set_private_key(ec, d) == 1 && EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr) == 1 &&
              EC_KEY_set_public_key(ec, point) == 1;
    EC_POINT_free(point);
    return ok;
}

// The body of a PKCS#8 record and a key on its algorithm's curve, or null.
EC_KEY* Pkcs8Key(const PKCS8_PRIV_KEY_INFO* p8, const unsigned char** body, int* len)
{
    const X509_ALGOR* alg = nullptr;
    // body points into p8 and is not a copy, so it is usable only as long as p8 lives; the
    // returned key belongs to the caller.
    if (!PKCS8_pkey_get0(nullptr, body, len, &alg, p8)) return nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    return eckey_type2param(ptype, pval);
}

}  // namespace

// Takes 65 bytes with a format byte or 64 without, and brings both to the 65-byte layout so that
// SetPoint reads X at offset 1 and Y at 33. Other lengths, such as a 33-byte compressed point, are
// refused.
int eckey_pub_decode(EVP_PKEY* pkey, const X509_PUBKEY* pubkey)
{
    const unsigned char* p = nullptr;
    int len = 0;
    X509_ALGOR* alg = nullptr;
    if (!X509_PUBKEY_get0_param(nullptr, &p, &len, &alg, pubkey) || !alg) return 0;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    EC_KEY* ec = eckey_type2param(ptype, pval);
    if (!ec) {
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    unsigned char work[1 + kRawPub];
    if (len == 1 + kRawPub && p) {
        memcpy(work, p, sizeof(work));
    } else if (len == kRawPub && p) {
        work[0] = 0x04;
        memcpy(work + 1, p, kRawPub);
    } else {
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        EC_KEY_free(ec);
        return 0;
    }
    if (!SetPoint(ec, work + 1) || !Assign(pkey, ec)) {
        EC_KEY_free(ec);
        return 0;
    }
    return 1;
}

int eckey_pub_encode(X509_PUBKEY* pk, const EVP_PKEY* pkey)
{
    int ptype = 0;
    void* pval = nullptr;
    if (!eckey_param2type(&ptype, &pval, pkey)) {
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    // eckey_param2type succeeds only for a key with a group, so ec cannot be null here, though its
    // point can.
    EC_KEY* ec = Ec(pkey);
    const EC_POINT* point = EC_KEY_get0_public_key(ec);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    // OPENSSL_malloc is needed because X509_PUBKEY_set0_param takes the buffer over on success and
    // OpenSSL frees it later. Coordinates are padded: an X of 31 significant bytes still fills 32.
    auto* bytes = static_cast<unsigned char*>(OPENSSL_malloc(1 + kRawPub));
    // Always 0x04 || X || Y, whatever the key's conversion form.
    bool ok = point && x && y && bytes &&
              EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), point, x, y, nullptr) == 1 &&
              BN_bn2binpad(x, bytes + 1, 32) == 32 && BN_bn2binpad(y, bytes + 33, 32) == 32;
    BN_free(x);
    BN_free(y);
    if (!ok) {
        printf("eay2 ref failed!file:%s:%d\n", __FILE__, __LINE__);
        FreeParam(ptype, pval);
        OPENSSL_free(bytes);
        return 0;
    }
    bytes[0] = 0x04;
    if (X509_PUBKEY_set0_param(pk, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), ptype, pval, bytes, 1 + kRawPub))
        return 1;
    FreeParam(ptype, pval);
    OPENSSL_free(bytes);
    return 0;
}

// Returns 1 for equal, 0 for different and -2 when a key, point or group is missing or the
// comparison fails. EC_POINT_cmp uses 0 for equal and 1 for different, hence the swap in the last
// line.
int eckey_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b)
{
    const EC_GROUP* group = Group(b);
    const EC_POINT* pa = Ec(a) ? EC_KEY_get0_public_key(Ec(a)) : nullptr;
    const EC_POINT* pb = Ec(b) ? EC_KEY_get0_public_key(Ec(b)) : nullptr;
    if (!group || !pa || !pb) return -2;
    int r = EC_POINT_cmp(group, pa, pb, nullptr);
    return r == 0 ? 1 : r == 1 ? 0 : -2;
}

// The body is the bare 32-byte private number (no ECPrivateKey), as the
// encoder below writes it; the public point is computed from it.
int eckey_priv_decode(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8)
{
    const unsigned char* p = nullptr;
    int len = 0;
    EC_KEY* ec = Pkcs8Key(p8, &p, &len);
    BIGNUM* d = ec && p && len >= kPriv ? BN_bin2bn(p, kPriv, nullptr) : nullptr;
    bool ok = d && SetPrivate(ec, d) && Assign(pkey, ec);
    BN_clear_free(d);
    if (!ok) {
        EC_KEY_free(ec);
        ERR_raise(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    return 1;
}

// A SEC1 ECPrivateKey body (what OpenSSL writes) on the parameters of the
// algorithm, or else the bare number of the engine's own form.
int eckey_priv_decode_sec1(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8)
{
    const unsigned char* p = nullptr;
    int len = 0;
    if (!PKCS8_pkey_get0(nullptr, &p, &len, nullptr, p8)) return 0;
    // Length alone tells the forms apart: an ECPrivateKey around a 32-byte number takes at least
    // 39 bytes (2 header, 3 version, 34 number), so a body of exactly 32 is taken as the bare
    // form.
    if (len == kPriv) return eckey_priv_decode(pkey, p8);
    EC_KEY* ec = Pkcs8Key(p8, &p, &len);
    const unsigned char* q = p;
    // Decoding into ec keeps the curve of the algorithm for a body that names none; body is then
    // the same object as ec and is not freed apart.
    EC_KEY* body = ec && p ? d2i_ECPrivateKey(&ec, &q, len) : nullptr;
    const BIGNUM* d = body ? EC_KEY_get0_private_key(body) : nullptr;
    // The copy is needed because d belongs to ec: SetPrivate replaces the stored number and
    // afterwards still multiplies by its argument.
    BIGNUM* copy = d ? BN_dup(d) : nullptr;
    // The public point is always the one of the private number.
    bool ok = copy && q == p + len && SetPrivate(ec, copy) && Assign(pkey, ec);
    BN_clear_free(copy);
    if (!ok) {
        EC_KEY_free(ec);
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return 0;
    }
    return 1;
}

int eckey_priv_encode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey)
{
    int ptype = 0;
    void* pval = nullptr;
    if (!eckey_param2type(&ptype, &pval, pkey)) {
        ERR_raise(ERR_LIB_EC, EC_R_DECODE_ERROR);
        return 0;
    }
    const BIGNUM* d = EC_KEY_get0_private_key(Ec(pkey));
    // fault doubles as failure flag and message format. A number above 32 bytes, as a P-384 key
    // can have, is refused and not cut short.
    const char* fault = !d                          ? "no priv key!!file:%s:%d\n"
                        : BN_num_bytes(d) > kPriv ? "too long priv key!file:%s:%d\n"
                                                  : nullptr;
    auto* body = fault ? nullptr : static_cast<unsigned char*>(OPENSSL_malloc(kPriv));
    // The number is padded on the left to 32 bytes, which is the length the decoders expect: d = 1
    // becomes 31 zero bytes and 01.
    if (!fault && (!body || BN_bn2binpad(d, body, kPriv) != kPriv)) fault = "fail to get priv key!file:%s:%d\n";
    if (fault) {
        printf(fault, __FILE__, __LINE__);
        FreeParam(ptype, pval);
        OPENSSL_clear_free(body, kPriv);
        return 0;
    }
    if (PKCS8_pkey_set0(p8, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), 0, ptype, pval, body, kPriv)) return 1;
    FreeParam(ptype, pval);
    OPENSSL_clear_free(body, kPriv);
    return 0;
}

int ec_missing_parameters(const EVP_PKEY* pkey)
{
    return Group(pkey) ? 0 : 1;
}

int ec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from)
{
    const EC_GROUP* src = Group(from);
    if (!src) return 0;
    EC_GROUP* group = EC_GROUP_dup(src);
    if (!group) return 0;
    EC_KEY* ec = Ec(to);
    // A key object made here is handed to the EVP_PKEY and freed on failure; one already in it
    // stays there, with its numbers, and only gets the new group.
    bool fresh = !ec;
    if (fresh) ec = EC_KEY_new();
    bool ok = ec && EC_KEY_set_group(ec, group) == 1 && (!fresh || Assign(to, ec));
    EC_GROUP_free(group);
    if (!ok && fresh) EC_KEY_free(ec);
    return ok ? 1 : 0;
}

// The groups themselves are compared: keys of different curves (or of the
// same name with other parameters) are not equal.
int ec_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b)
{
    const EC_GROUP* ga = Group(a);
    const EC_GROUP* gb = Group(b);
    if (!ga || !gb) return 0;
    return EC_GROUP_cmp(ga, gb, nullptr) == 0 ? 1 : 0;
}

int ec_pkey_ctrl(EVP_PKEY* pkey, int op, long arg1, void* arg2)
{
    X509_ALGOR* alg1 = nullptr;
    X509_ALGOR* alg2 = nullptr;
    switch (op) {
    case ASN1_PKEY_CTRL_PKCS7_SIGN:
        if (arg1 != 0) return 1;
        PKCS7_SIGNER_INFO_get0_algs(static_cast<PKCS7_SIGNER_INFO*>(arg2), nullptr, &alg1, &alg2);
        break;
    case ASN1_PKEY_CTRL_CMS_SIGN:
        if (arg1 != 0) return 1;
        CMS_SignerInfo_get0_algs(static_cast<CMS_SignerInfo*>(arg2), nullptr, nullptr, &alg1, &alg2);
        break;
    case ASN1_PKEY_CTRL_DEFAULT_MD_NID:
        *static_cast<int*>(arg2) = NID_sha1;
        return 2;
    default:
        return -2;
    }
    const ASN1_OBJECT* mdObj = nullptr;
    if (alg1) X509_ALGOR_get0(&mdObj, nullptr, nullptr, alg1);
    int snid = NID_undef;
    int hnid = mdObj ? OBJ_obj2nid(mdObj) : NID_undef;
    // Digest and key type together select the signature algorithm: SM3 with an NID_sm2 key gives
    // SM2-with-SM3. A pair unknown to OpenSSL ends in -1 and leaves alg2 unset.
    if (hnid == NID_undef || !alg2 || !OBJ_find_sigid_by_algs(&snid, hnid, EVP_PKEY_get_id(pkey))) return -1;
    X509_ALGOR_set0(alg2, OBJ_nid2obj(snid), V_ASN1_UNDEF, nullptr);
    return 1;
}

// Only the private-key decoder depends on form; both forms share the encoder, whose bare 32-byte
// bodies either decoder reads. Returns null when the record cannot be allocated.
EVP_PKEY_ASN1_METHOD* NewSm2Asn1Method(Sm2PrivateForm form)
{
    EVP_PKEY_ASN1_METHOD* m =
        EVP_PKEY_asn1_new(NID_sm2, 0, "Talvern Varnolt ASN1 METHOD", "Talvern OpenSSL Varnolt algorithm");
    if (!m) return nullptr;
    EVP_PKEY_asn1_set_public(m, eckey_pub_decode, eckey_pub_encode, eckey_pub_cmp, eckey_pub_print, int_ec_size,
                             ec_bits);
    EVP_PKEY_asn1_set_private(m, form == Sm2PrivateForm::BareOrSec1 ? eckey_priv_decode_sec1 : eckey_priv_decode,
                              eckey_priv_encode, eckey_priv_print);
    EVP_PKEY_asn1_set_param(m, eckey_param_decode, eckey_param_encode, ec_missing_parameters, ec_copy_parameters,
                            ec_cmp_parameters, eckey_param_print);
    EVP_PKEY_asn1_set_free(m, int_ec_free);
    EVP_PKEY_asn1_set_ctrl(m, ec_pkey_ctrl);
    return m;
}
