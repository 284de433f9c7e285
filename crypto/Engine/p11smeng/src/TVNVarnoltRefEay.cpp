/*
 * Converts an OpenSSL SM2 key into its raw 64-byte public point and gives access to the key-pair
 * file. The conversion reads the point from the EC key object or from the provider, depending on
 * how the key is held; both readers hand back allocated numbers, which the caller pads, writes and
 * frees on success and failure alike. The file helpers build a new CKeyPairFile for each call and
 * share no state.
 */
#include "TVNVarnoltRefEay.h"

#include <KeyPairFile.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/core_names.h>

#include <cstdio>
#include <cstring>

namespace {

const size_t kPriLen = 32;
const size_t kPubLen = 64;

// The coordinates of a provider key (a certificate's key, OpenSSL's own).
int ProviderPoint(EVP_PKEY* key, BIGNUM** x, BIGNUM** y)
{
    char curve[32] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof(curve), &len) != 1 ||
        strcmp(curve, "SM2") != 0)
        return -13;
    // Both pointers must come in null, so that OpenSSL allocates the numbers. If only X is found,
    // it is still left for the caller to free.
    return EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, x) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, y) == 1
               ? 1
               : -10;
}

// The coordinates of a key made through an engine's methods, which holds
// an EC key object of its own.
int LegacyPoint(const EC_KEY* ec, BIGNUM** x, BIGNUM** y)
{
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    if (!group || EC_GROUP_get_curve_name(group) != NID_sm2) return -13;
    const EC_POINT* point = EC_KEY_get0_public_key(ec);
    *x = BN_new();
    *y = BN_new();
    return point && *x && *y && EC_POINT_get_affine_coordinates(group, point, *x, *y, nullptr) == 1 ? 1 : -10;
}

CKeyPairFile KeyFile()
{
    return CKeyPairFile(Sm2KeyFilePath(), kPriLen, kPubLen);
}

}  // namespace

int DGST_PKey_eay2ref(EVP_PKEY* from, unsigned char* to, unsigned int* tolen)
{
    if (!from || !to || !tolen) return -1;
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    int id = EVP_PKEY_get_id(from);
    // EVP_PKEY_get0 returns null for a key held by a provider, which sends it to ProviderPoint.
    // The id check keeps other key types from being cast to EC_KEY.
    const void* legacy = id == EVP_PKEY_SM2 || id == EVP_PKEY_EC ? EVP_PKEY_get0(from) : nullptr;
    int rc = legacy ? LegacyPoint(static_cast<const EC_KEY*>(legacy), &x, &y) : ProviderPoint(from, &x, &y);
    if (rc == -10) printf("eckey pub_key param invalid!!,%s,%d\n", __FILE__, __LINE__);
    // Padding keeps Y at offset 32 even when X has leading zero bytes. On -12 X is already in the
    // output, but *tolen is set only on success.
    if (rc == 1 && BN_bn2binpad(x, to, 32) != 32) rc = -11;
    if (rc == 1 && BN_bn2binpad(y, to + 32, 32) != 32) rc = -12;
    BN_free(x);
    BN_free(y);
    if (rc != 1) return rc;
    *tolen = kPubLen;
    return 1;
}

int PubKey_eay2ref(EVP_PKEY* from, unsigned char* to, unsigned int* tolen)
{
    return DGST_PKey_eay2ref(from, to, tolen);
}

std::string Sm2KeyFilePath()
{
    return std::string(QG_INSTALL_ROOT) + "/hsm/etc/.e2.tvn";
}

int ReadPriKey(unsigned char priKey[32])
{
    return KeyFile().ReadPrivate(priKey);
}

int ReadPubKey(unsigned char pubKey[64])
{
    return KeyFile().ReadPublic(pubKey);
}

int WriteKeyPair(const unsigned char priKey[32], const unsigned char pubKey[64])
{
    return KeyFile().WriteKeyPair(priKey, pubKey);
}

int WritePriKey(const unsigned char priKey[32])
{
    return KeyFile().WritePrivate(priKey);
}

int WritePubKey(const unsigned char pubKey[64])
{
    return KeyFile().WritePublic(pubKey);
}
