#include "SymAlgorithms.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>

namespace engutil {

const char* const kSm4CbcOid = "1.2.156.10197.1.104";
const char* const kSm4EcbName = "SM4-ECB";
const char* const kSm4KvqOid = "1.2.156.10197.1.901";

namespace {

struct SCipherName {
    const char* m_name;       // identifier or name a caller gives
    const char* m_engineOid;  // identifier the engine registers it under
    const EVP_CIPHER* (*m_openssl)();
};

const SCipherName kCiphers[] = {
    {"1.2.156.10197.1.104", "1.2.156.10197.1.104", EVP_sm4_cbc},
    {"SM4-ECB", "1.2.156.10197.1.104.1", EVP_sm4_ecb},
    // The customer variant: no public definition, so no cipher.
    {"1.2.156.10197.1.901", nullptr, nullptr},
};

// The identifier's NID only when it is already known: the lookup must not
// create objects.
int KnownNid(const char* oid)
{
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    return nid;
}

}  // namespace

const EVP_CIPHER* CipherFor(ENGINE* engine, const char* oidOrName)
{
    if (!oidOrName) return nullptr;
    for (const SCipherName& c : kCiphers) {
        if (strcmp(c.m_name, oidOrName) != 0) continue;
        if (!c.m_openssl) return nullptr;
        int nid = KnownNid(c.m_engineOid);
        const EVP_CIPHER* ours = nullptr;
        if (engine && nid != NID_undef) {
            // An engine without this cipher queues an error: not ours to keep.
            ERR_set_mark();
            ours = ENGINE_get_cipher(engine, nid);
            ERR_pop_to_mark();
        }
        return ours ? ours : c.m_openssl();
    }
    return nullptr;
}

const EVP_CIPHER* Sm4CipherFor(ENGINE* engine, bool withIv)
{
    return CipherFor(engine, withIv ? kSm4CbcOid : kSm4EcbName);
}

const EVP_MD* Sm3DigestFor(ENGINE* engine)
{
    const EVP_MD* md = nullptr;
    if (engine) {
        ERR_set_mark();
        md = ENGINE_get_digest(engine, NID_sm3);
        ERR_pop_to_mark();
    }
    return md ? md : EVP_get_digestbyname("SM3");
}

}  // namespace engutil
