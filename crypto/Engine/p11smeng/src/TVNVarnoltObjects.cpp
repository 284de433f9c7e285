#include "TVNVarnoltObjects.h"

#include "P11Host.h"

#include <openssl/objects.h>

int g_nSymNid = 0;
int g_nSymNidECB = 0;
int g_nAsymNid = 0;
int g_nMdNid = 0;

namespace {

// The object's NID, creating it when OpenSSL does not know the name yet.
int CreateOrFind(const char* oid, const char* sn, const char* ln)
{
    if (OBJ_sn2nid(sn) == NID_undef && OBJ_create(oid, sn, ln) == NID_undef)
        P11Log(P11_LOG_WARNING, "OBJ_create <%s> alg failed", sn);
    int nid = OBJ_sn2nid(sn);
    if (nid == NID_undef) P11Log(P11_LOG_WARNING, "OBJ_sn2nid <%s:%d> alg failed", sn, nid);
    return nid;
}

}  // namespace

int Algorithm_init()
{
    g_nSymNid = CreateOrFind("1.2.156.10197.1.104", "SM4", "SM4");
    const char *oid = nullptr, *sn = nullptr, *ln = nullptr;
    // The SM4-ECB texts come from the SM2 SKF engine the host has loaded.
    g_nSymNidECB = HostEcbTexts(&oid, &sn, &ln) ? CreateOrFind(oid, sn, ln) : 0;
    g_nAsymNid = CreateOrFind("1.2.156.197.1.502", "SM2_with_SHA1", "SM2_with_SHA1");
    g_nMdNid = CreateOrFind("1.2.156.197.1.403", "SM3", "SM3");
    if (g_nAsymNid && g_nMdNid) OBJ_add_sigid(g_nAsymNid, g_nMdNid, NID_sm2);
    return 1;
}
