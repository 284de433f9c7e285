/*
 * Turns a command number into a new handler object for that command, and supplies the empty
 * request body for handlers that send none.
 */
#include "ActiveCMDDealBase.h"

#include "ActiveCommands.h"

#include <new>

// Leaves the buffer untouched; len must not be null.
int CActiveEmptyRequestDeal::ConstructData(const void*, unsigned char*, int* len)
{
    *len = 0;
    return 0;
}

// The caller owns the returned object. Null means an unknown number or a failed allocation, so it
// must be checked before use.
CActiveCMDDealBase* TacMakeCommand(int cmd)
{
    switch (cmd) {
    case 4: return new (std::nothrow) CActiveLoginCMDDeal;
    case 5: return new (std::nothrow) CActiveLogoutCMDDeal;
    case 99: return new (std::nothrow) CActiveJsonActionCMDDeal;
    case 201: return new (std::nothrow) CActiveGetUserInfoCMDDeal;
    case 204: return new (std::nothrow) CActiveGetSSOCMDDeal;
    case 210: return new (std::nothrow) CActiveGetSignAndTokenCMDDeal;
    case 214: return new (std::nothrow) CUserCertCMD;
    case 216: return new (std::nothrow) CActiveQueryStatusCMDHandler;
    case 217: return new (std::nothrow) CActiveHeartBeatCMDDeal;
    case 218: return new (std::nothrow) CActiveGetWebServiceAddrCMDHandler;
    case 219: return new (std::nothrow) CActiveGetUASTokenCMDDeal;
    case 220: return new (std::nothrow) CActiveChangeUKPinCMDDeal;
    default: return nullptr;
    }
}
