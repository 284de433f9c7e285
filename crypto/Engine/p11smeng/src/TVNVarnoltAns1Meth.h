// The token engine's SM2 ASN.1 method: PKCS#8 bodies are the bare 32-byte
// private number both ways.
#ifndef QG_P11SMENG_ASN1METH_H
#define QG_P11SMENG_ASN1METH_H

#include <Sm2Asn1Method.h>

// A new method record (the caller frees it).
EVP_PKEY_ASN1_METHOD* P11NewAsn1Method();
// The engine's record, freed by OpenSSL with the engine, is forgotten.
void P11ForgetAsn1Method(ENGINE* e);
int engine_asn1_meths(ENGINE* e, EVP_PKEY_ASN1_METHOD** meth, const int** nids, int nid);

#endif
