// SM2 decryption with the container's encryption key (the vendor entry
// point engines use), over OpenSSL's SM2 and its GM/T 0009 DER ciphertext.
#include "SoftSkfState.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

using namespace softskf;

namespace {

// Decrypts an SM2 ciphertext, given as a device blob, with a private key picked from a container.
// The exported call checks the handle, the user PIN state, the arguments and the key slot in that
// order, then has the blob re-encoded as a DER sequence and hands that to OpenSSL. The helpers
// build the sequence elements and signal failure with null or an empty buffer, which ends in
// SAR_FAIL. PIN state and keys come from the shared state, so login must precede decryption.
ASN1_TYPE* Integer(const BYTE* be, int len)
{
    BIGNUM* bn = BN_bin2bn(be, len, nullptr);
    ASN1_INTEGER* i = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    ASN1_TYPE* t = i ? ASN1_TYPE_new() : nullptr;
    if (t) ASN1_TYPE_set(t, V_ASN1_INTEGER, i);
    else ASN1_INTEGER_free(i);
    return t;
}

ASN1_TYPE* Octets(const BYTE* p, int len)
{
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    ASN1_TYPE* t = o ? ASN1_TYPE_new() : nullptr;
    if (!t || ASN1_OCTET_STRING_set(o, p, len) != 1) {
        ASN1_OCTET_STRING_free(o);
        ASN1_TYPE_free(t);
        return nullptr;
    }
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, o);
    return t;
}

// The device blob as the DER SM2Cipher OpenSSL reads.
Bytes CipherDer(const ECCCIPHERBLOB* c)
{
    ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
    ASN1_TYPE* parts[4] = {Integer(c->XCoordinate + 32, 32), Integer(c->YCoordinate + 32, 32), Octets(c->HASH, 32),
                           Octets(c->Cipher, static_cast<int>(c->CipherLen))};
    bool ok = seq != nullptr;
    // A pushed element belongs to seq. After the first failure the remaining elements are freed
    // here instead, so each has one owner whichever step fails.
    for (ASN1_TYPE* t : parts) {
        if (ok && t && sk_ASN1_TYPE_push(seq, t) > 0) continue;
        ASN1_TYPE_free(t);
        ok = false;
    }
    Bytes der;
    unsigned char* p = nullptr;
    int n = ok ? i2d_ASN1_SEQUENCE_ANY(seq, &p) : -1;
    if (n > 0) der.assign(p, p + n);
    OPENSSL_free(p);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return der;
}

}  // namespace

extern "C" {

ULONG SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, BYTE bSign, ECCCIPHERBLOB* pCipher, BYTE* pbOut, ULONG* pulOutLen)
{
    SOFTSKF_ENTER(st, "SKF_ECCPrvKeyDecryptEx");
    CHandle* h = st.Find(hContainer, kCont);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!st.App(h->m_dev, h->m_app)->m_pins[USER_TYPE].m_verified) return SAR_USER_NOT_LOGGED_IN;
    if (!pCipher || !pulOutLen || pCipher->CipherLen == 0 || pCipher->CipherLen > (1u << 20))
        return SAR_INVALIDPARAMERR;
    EVP_PKEY* key = st.Cont(h->m_dev, h->m_app, h->m_cont)->m_keys[bSign ? 1 : 0].m_p;
    if (!key) return SAR_KEYNOTFOUNTERR;
    Bytes der = CipherDer(pCipher);
    if (der.empty()) return SAR_FAIL;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    ULONG rc = SAR_FAIL;
    // With no output buffer the first decrypt call only asks for a sufficient size; the second one
    // sets len to the true plaintext length.
    if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, nullptr, &len, der.data(), der.size()) == 1) {
        Bytes plain(len);
        if (EVP_PKEY_decrypt(ctx, plain.data(), &len, der.data(), der.size()) == 1) {
            // A size query gets here after the full decryption, so the length reported is exact
            // and a bad ciphertext fails even without an output buffer.
            if (!pbOut) {
                *pulOutLen = static_cast<ULONG>(len);
                rc = SAR_OK;
            } else if (*pulOutLen < len) {
                *pulOutLen = static_cast<ULONG>(len);
                rc = SAR_BUFFER_TOO_SMALL;
            } else {
                memcpy(pbOut, plain.data(), len);
                *pulOutLen = static_cast<ULONG>(len);
                rc = SAR_OK;
            }
        }
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

}  // extern "C"
