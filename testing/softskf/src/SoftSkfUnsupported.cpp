// Entry points the software device does not offer yet: they answer
// SAR_NOTSUPPORTYETERR (after the usual call count and injection).
#include "SoftSkfState.h"

// Defines one complete function. The parameters have types but no names, as the body uses none of
// them, and #name turns the function's own name into the string under which Enter counts the call
// and looks for an injection. An injected code is therefore returned in place of
// SAR_NOTSUPPORTYETERR.
#define SOFTSKF_UNSUPPORTED(name, ret, params)    \
    ret name params                               \
    {                                             \
        SOFTSKF_ENTER(st, #name);                 \
        return SAR_NOTSUPPORTYETERR;              \
    }

// Applies X to each entry as name, return type and parameter list. The parentheses around the
// parameters keep their commas from splitting the macro argument, and they become the function's
// own parentheses on expansion. An entry that gets a real definition elsewhere in the same library
// has to leave this list, or the symbol is defined twice.
#define SOFTSKF_UNSUPPORTED_LIST(X)                     \
    X(SKF_GenExtRSAKey, ULONG, (DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*)) \
    X(SKF_GenRSAKeyPair, ULONG, (HCONTAINER, ULONG, RSAPUBLICKEYBLOB*)) \
    X(SKF_ImportRSAKeyPair, ULONG, (HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG)) \
    X(SKF_RSASignData, ULONG, (HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*)) \
    X(SKF_RSAVerify, ULONG, (DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG)) \
    X(SKF_RSAExportSessionKey, ULONG, (HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*, HANDLE*)) \
    X(SKF_ExtRSAPubKeyOperation, ULONG, (DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*)) \
    X(SKF_ExtRSAPriKeyOperation, ULONG, (DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*)) \
    X(SKF_ECCExportSessionKey, ULONG, (HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, ECCCIPHERBLOB*, HANDLE*)) \
    X(SKF_ExtECCEncrypt, ULONG, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCCIPHERBLOB*)) \
    X(SKF_ExtECCDecrypt, ULONG, (DEVHANDLE, ECCPRIVATEKEYBLOB*, ECCCIPHERBLOB*, BYTE*, ULONG*)) \
    X(SKF_ExtECCSign, ULONG, (DEVHANDLE, ECCPRIVATEKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*)) \
    X(SKF_GenerateAgreementDataWithECC, ULONG, (HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*)) \
    X(SKF_GenerateAgreementDataAndKeyWithECC, ULONG, (HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, \
                                                      ECCPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG, HANDLE*)) \
    X(SKF_GenerateKeyWithECC, ULONG, (HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*)) \
    X(SKF_MacInit, ULONG, (HANDLE, BLOCKCIPHERPARAM*, HANDLE*)) \
    X(SKF_Mac, ULONG, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*)) \
    X(SKF_MacUpdate, ULONG, (HANDLE, BYTE*, ULONG)) \
    X(SKF_MacFinal, ULONG, (HANDLE, BYTE*, ULONG*))

extern "C" {
// Expands to the function definitions, one after another without separators. C linkage keeps their
// names unmangled, so they can be looked up by their plain SKF names.
SOFTSKF_UNSUPPORTED_LIST(SOFTSKF_UNSUPPORTED)
}
