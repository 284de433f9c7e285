#include "TVNVarnoltObjects.h"

#include "TVNVarnoltMethods.h"

#include <openssl/objects.h>

#include <cstdlib>

int g_nSm1Nid = 0;
int g_nSymNid = 0;
int g_nSymNidECB = 0;
int g_nAsymNid = 0;
int g_nMdNid = 0;

extern "C" {
QG_EXPORT char* pEngineSm1 = const_cast<char*>("1.2.156.10197.1.102");
QG_EXPORT char* pEngineSm1SN = const_cast<char*>("SM1");
QG_EXPORT char* pEngineSm1LN = const_cast<char*>("SM1");
QG_EXPORT char* pEngineSm1ECB = const_cast<char*>("1.2.156.10197.1.102.1");
QG_EXPORT char* pEngineSm1ECBSN = const_cast<char*>("SM1-ECB");
QG_EXPORT char* pEngineSm1ECBLN = const_cast<char*>("SM1-ECB");
QG_EXPORT char* pEngineSym = const_cast<char*>("1.2.156.10197.1.104");
QG_EXPORT char* pEngineSymSN = const_cast<char*>("SM4");
QG_EXPORT char* pEngineSymLN = const_cast<char*>("SM4");
QG_EXPORT char* pEngineSymECB = const_cast<char*>("1.2.156.10197.1.104.1");
QG_EXPORT char* pEngineSymECBSN = const_cast<char*>("SM4-ECB");
QG_EXPORT char* pEngineSymECBLN = const_cast<char*>("SM4-ECB");
QG_EXPORT char* pEngineAsym = const_cast<char*>("1.2.156.197.1.502");
QG_EXPORT char* pEngineAsymSN = const_cast<char*>("SM2_with_SHA1");
QG_EXPORT char* pEngineAsymLN = const_cast<char*>("SM2_with_SHA1");
QG_EXPORT char* pEngineDegest = const_cast<char*>("1.2.156.10197.1.401");
QG_EXPORT char* pEngineDegestSN = const_cast<char*>("SM3");
QG_EXPORT char* pEngineDegestLN = const_cast<char*>("SM3");
QG_EXPORT char* pSigOID = const_cast<char*>("1.2.156.10197.1.501");
QG_EXPORT char* pSigOIDSN = const_cast<char*>("SM2_with_SM3");
QG_EXPORT char* pSigOIDLN = const_cast<char*>("SM2_with_SM3");
QG_EXPORT char* pKEY256OIDNew = const_cast<char*>("1.2.156.10197.1.301");
QG_EXPORT char* pKEY256NewSN = const_cast<char*>("SM2");
QG_EXPORT char* pKEY256NewLN = const_cast<char*>("SM2");
}

namespace {

TVN_ALGORITHM* pciphers = nullptr;
TVN_ALGORITHM* pdigests = nullptr;
TVN_ALGORITHM* pasn1_meths = nullptr;
TVN_ALGORITHM* ppkey_meths = nullptr;

struct CFreeTables {
    ~CFreeTables()
    {
        free(pciphers);
        free(pdigests);
        free(pasn1_meths);
        free(ppkey_meths);
    }
} g_freeTables;

// OpenSSL 3 knows several of these objects already (SM3, SM4-ECB, SM2,
// SM2-with-SM3) and refuses to create them again: the known NID is used.
int CreateOrFind(const char* oid, const char* sn, const char* ln)
{
    int nid = OBJ_txt2nid(oid);
    if (nid != NID_undef) return nid;
    nid = OBJ_create(oid, sn, ln);
    return nid;
}

TVN_ALGORITHM* NewTable(size_t records)
{
    return static_cast<TVN_ALGORITHM*>(calloc(records, sizeof(TVN_ALGORITHM)));
}

// The first record's NID whose method exists; the tables hold one per callback.
template <typename Has>
int ListNids(const TVN_ALGORITHM* table, const int** nids, Has has)
{
    static thread_local int list[1];
    *nids = list;
    if (!table) return 0;
    for (int i = 0; table[i].id > 0; ++i) {
        if (table[i].nid != 0 && has(table[i].nid)) {
            list[0] = table[i].nid;
            return 1;
        }
    }
    return 0;
}

// SM3 with SM2 keys signs as SM2-with-SM3 (OpenSSL knows that pair): a
// request or certificate signed as "SM2_with_SHA1" verifies nowhere.
void PairSignature(int sigNid)
{
    if (sigNid == NID_undef || g_nMdNid == NID_undef) return;
    if (OBJ_find_sigid_by_algs(nullptr, g_nMdNid, NID_sm2)) return;
    OBJ_add_sigid(sigNid, g_nMdNid, NID_sm2);
}

}  // namespace

int create_new_tvn_obj()
{
    int sigNid = CreateOrFind(pSigOID, pSigOIDSN, pSigOIDLN);
    CreateOrFind(pKEY256OIDNew, pKEY256NewSN, pKEY256NewLN);
    PairSignature(sigNid);
    return 0;
}

int Algorithm_init()
{
    // Each object only when the one before could be made.
    g_nSm1Nid = CreateOrFind(pEngineSm1, pEngineSm1SN, pEngineSm1LN);
    g_nSymNid = g_nSm1Nid ? CreateOrFind(pEngineSym, pEngineSymSN, pEngineSymLN) : 0;
    g_nSymNidECB = g_nSymNid ? CreateOrFind(pEngineSymECB, pEngineSymECBSN, pEngineSymECBLN) : 0;
    g_nAsymNid = g_nSymNidECB ? CreateOrFind(pEngineAsym, pEngineAsymSN, pEngineAsymLN) : 0;
    g_nMdNid = g_nAsymNid ? CreateOrFind(pEngineDegest, pEngineDegestSN, pEngineDegestLN) : 0;

    if (!pdigests) {
        pdigests = NewTable(2);
        pasn1_meths = NewTable(2);
        ppkey_meths = NewTable(2);
        pciphers = NewTable(4);
    }
    if (pdigests && pasn1_meths && ppkey_meths && pciphers) {
        pciphers[0] = {1, g_nSymNid, 16};
        pciphers[1] = {2, g_nSm1Nid, 16};
        pciphers[2] = {3, g_nSymNidECB, 16};
        pdigests[0] = {1, g_nMdNid, 32};
        // SM2 keys only: other EC keys keep OpenSSL's own methods.
        pasn1_meths[0] = {1, NID_sm2, 256};
        ppkey_meths[0] = {1, NID_sm2, 256};
    }
    PairSignature(g_nAsymNid);
    create_new_tvn_obj();
    return 0;
}

int engine_digests(ENGINE* e, const EVP_MD** digest, const int** nids, int nid)
{
    if (!digest) return ListNids(pdigests, nids, [](int n) { return TvnMethodDigest(n) != nullptr; });
    *digest = (nid != 0 && nid == g_nMdNid) ? TvnMethodDigest(nid) : nullptr;
    return *digest ? 1 : 0;
}

int engine_ciphers(ENGINE* e, const EVP_CIPHER** cipher, const int** nids, int nid)
{
    if (!cipher) return ListNids(pciphers, nids, [](int n) { return TvnMethodCipher(n) != nullptr; });
    bool ours = nid != 0 && (nid == g_nSymNid || nid == g_nSymNidECB || nid == g_nSm1Nid);
    *cipher = ours ? TvnMethodCipher(nid) : nullptr;
    return *cipher ? 1 : 0;
}

int engine_pkey_meths(ENGINE* e, EVP_PKEY_METHOD** pkey_meth, const int** nids, int nid)
{
    // No list: OpenSSL frees every listed key method when an ENGINE is freed,
    // while the method belongs to the library and serves every ENGINE bound
    // to it. The engine is asked for NID_sm2 by its keys only.
    if (!pkey_meth) return ListNids(ppkey_meths, nids, [](int) { return false; });
    *pkey_meth = nid == NID_sm2 ? TvnMethodPkey(nid) : nullptr;
    return *pkey_meth ? 1 : 0;
}

int engine_ans1_meths(ENGINE* e, EVP_PKEY_ASN1_METHOD** asn1_meth, const int** nids, int nid)
{
    // Listed, for SM2 alone: each engine has its own, which OpenSSL frees.
    if (!asn1_meth) return ListNids(pasn1_meths, nids, [](int n) { return n == NID_sm2; });
    *asn1_meth = TvnMethodAsn1(e, nid);
    return *asn1_meth ? 1 : 0;
}
