// Object identifiers of the national algorithms and the tables that tell
// OpenSSL which algorithms the engine serves.
#ifndef QG_SKFSMENG_OBJECTS_H
#define QG_SKFSMENG_OBJECTS_H

#include <qg_export.h>

#include <openssl/engine.h>

struct TVN_ALGORITHM {
    int id;      // running number from 1; 0 ends the table
    int nid;
    int keylen;  // bytes for ciphers and digests, bits for keys
};

extern int g_nSm1Nid;
extern int g_nSymNid;
extern int g_nSymNidECB;
extern int g_nAsymNid;
extern int g_nMdNid;

extern "C" {
extern QG_EXPORT char* pEngineSymECB;
extern QG_EXPORT char* pEngineSymECBSN;
extern QG_EXPORT char* pEngineSymECBLN;
}

int Algorithm_init();
int create_new_tvn_obj();

// Selection callbacks (listing with a null method pointer).
int engine_digests(ENGINE* e, const EVP_MD** digest, const int** nids, int nid);
int engine_pkey_meths(ENGINE* e, EVP_PKEY_METHOD** pkey_meth, const int** nids, int nid);
int engine_ans1_meths(ENGINE* e, EVP_PKEY_ASN1_METHOD** asn1_meth, const int** nids, int nid);
int engine_ciphers(ENGINE* e, const EVP_CIPHER** cipher, const int** nids, int nid);

#endif
