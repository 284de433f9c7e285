// RSA containers of the software device: a container whose sign key (set
// with SoftSkf_SetKey) is an RSA key signs with PKCS#1 v1.5 type-1 padding
// over the data as given, as a device does for a DigestInfo.
#include "SoftSkfState.h"

#include <SoftSkfRsaControl.h>

#include <openssl/rsa.h>

using namespace softskf;

extern "C" {

ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen)
{
    SOFTSKF_ENTER(st, "SKF_RSASignData");
    CHandle* h = st.Find(hContainer, kCont);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!st.App(h->m_dev, h->m_app)->m_pins[USER_TYPE].m_verified) return SAR_USER_NOT_LOGGED_IN;
    if (!pbData || !pulSignLen) return SAR_INVALIDPARAMERR;
    EVP_PKEY* key = st.Cont(h->m_dev, h->m_app, h->m_cont)->m_keys[1].m_p;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return SAR_KEYNOTFOUNTERR;
    size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
    if (ulDataLen == 0 || ulDataLen > size - 11) return SAR_INDATALENERR;
    ULONG room = *pulSignLen;
    *pulSignLen = static_cast<ULONG>(size);
    if (!pbSignature) return SAR_OK;
    if (room < size) return SAR_BUFFER_TOO_SMALL;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = size;
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, pbSignature, &len, pbData, ulDataLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SAR_FAIL;
    *pulSignLen = static_cast<ULONG>(len);
    return SAR_OK;
}

int SoftSkf_SetKeyDer(const char* dev, const char* app, const char* cont, int sign, const BYTE* der, ULONG len)
{
    const unsigned char* p = der;
    EVP_PKEY* k = der ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(len)) : nullptr;
    if (!k) return -1;
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    CContainer* c = st.Cont(dev ? dev : "", app ? app : "", cont ? cont : "");
    if (!c) {
        EVP_PKEY_free(k);
        return -1;
    }
    c->m_keys[sign ? 1 : 0].Reset(k);
    return 0;
}

}  // extern "C"
