/*
 * Builds the engine's RSA key method and its ASN.1 companion, and frees both when the static
 * g_methods is destroyed. The key method signs through tvn_rsa_sign and decrypts through
 * RsaPkeyDecrypt; the two global pointers stay null until MakeSoftRsaMethods runs.
 */
#include "SigVerfiy.h"

#include <RsaPkeyMethod.h>

EVP_PKEY_METHOD* tvn_rsa_meth = nullptr;
EVP_PKEY_ASN1_METHOD* tvn_rsa_asn1_method = nullptr;

namespace {

// PKCS#1 v1.5 type 1 over the data as given: the caller supplies any
// DigestInfo.
int tvn_rsa_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen)
{
    RsaPtr rsa = KeyOfCtx(ctx);
    if (!rsa || !siglen) return 0;
    size_t size = static_cast<size_t>(RSA_size(rsa.get()));
    // A null sig asks only for the size: a 1024-bit key reports 128. The second call must then
    // bring at least that much room in siglen.
    if (!sig) {
        *siglen = size;
        return 1;
    }
    if (*siglen < size) return 0;
    int n = RSA_private_encrypt(static_cast<int>(tbslen), tbs, sig, rsa.get(), RSA_PKCS1_PADDING);
    if (n <= 0) return 0;
    *siglen = static_cast<size_t>(n);
    return 1;
}

// Released when the engine library is unloaded.
struct CMethods {
    ~CMethods()
    {
        EVP_PKEY_meth_free(tvn_rsa_meth);
        EVP_PKEY_asn1_free(tvn_rsa_asn1_method);
        tvn_rsa_meth = nullptr;
        tvn_rsa_asn1_method = nullptr;
    }
} g_methods;

}  // namespace

bool MakeSoftRsaMethods()
{
    if (tvn_rsa_meth) return true;
    tvn_rsa_meth = NewRsaPkeyMethod(EVP_PKEY_FLAG_AUTOARGLEN | EVP_PKEY_FLAG_SIGCTX_CUSTOM, tvn_rsa_sign,
                                    RsaPkeyDecrypt);
    if (!tvn_rsa_meth) return false;
    tvn_rsa_asn1_method = EVP_PKEY_asn1_new(EVP_PKEY_RSA, 0, "RSA", "soft engine RSA");
    return tvn_rsa_asn1_method != nullptr;
}
