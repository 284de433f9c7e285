#include "TVNVarnoltAns1Meth.h"

#include <EngineOwnedMethods.h>

EVP_PKEY_ASN1_METHOD* P11NewAsn1Method()
{
    return NewSm2Asn1Method(Sm2PrivateForm::Bare);
}

namespace {
CEngineOwnedMethods<EVP_PKEY_ASN1_METHOD> g_asn1(P11NewAsn1Method);
}  // namespace

void P11ForgetAsn1Method(ENGINE* e)
{
    g_asn1.Forget(e);
}

int engine_asn1_meths(ENGINE* e, EVP_PKEY_ASN1_METHOD** meth, const int** nids, int nid)
{
    static const int kNids[] = {NID_sm2};
    if (!meth) {
        *nids = kNids;
        return 1;
    }
    // Each engine (the dynamic and the built-in one) has its own.
    *meth = nid == NID_sm2 ? g_asn1.Get(e) : nullptr;
    return *meth ? 1 : 0;
}
