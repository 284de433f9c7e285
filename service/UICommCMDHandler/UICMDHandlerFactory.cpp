/*
 * Turns a command number or an action name into a newly allocated handler by looking it up in two
 * constant tables. A row pairs its key with a small template function that constructs the handler
 * class, and with a flag for commands that need a permitted caller. Making a handler does not test
 * that flag: the question is a separate call over the same rows, so whoever uses the factory has
 * to ask it. The code table is searched by halving and must stay sorted, while the action table is
 * scanned from the top. Nothing writes to the tables, so lookups take no lock.
 */
#include "UICMDHandlerFactory.h"

#include "BrowserApi/ActiveCertHandlers.h"
#include "BrowserApi/ActiveChangePinHandler.h"
#include "BrowserApi/ActiveCipherHandler.h"
#include "BrowserApi/ActiveSessionControlHandlers.h"
#include "BrowserApi/ActiveSessionHandlers.h"
#include "BrowserApi/ActiveSignHandlers.h"
#include "BrowserApi/ActiveStatusHandlers.h"
#include "BrowserApi/ActiveTokenHandlers.h"
#include "BrowserApi/ActiveUserInfoHandler.h"
#include "UIActiveActionHandler.h"
#include "UICommandBaseHandler.h"
#include "UIConfigServerHandler.h"
#include "UIExitCMDHandler.h"
#include "UIFingerPrintKeyHandler.h"
#include "UIGetADAddrCMDHandler.h"
#include "UIGetConfigCMDHandler.h"
#include "UIGetDesktopList.h"
#include "UIGetPoliciesCMDHandler.h"
#include "UIGetProxysList.h"
#include "UIGetVNCConfig.h"
#include "UIHeartBeatCMDHandler.h"
#include "UIJsonActionCMDHandler.h"
#include "UILoginCMDHandler.h"
#include "UILoginCancelHandler.h"
#include "UILogoutCMDHandler.h"
#include "UIMobileMessageCMDHandler.h"
#include "UIOnlineUpdateInfoCMDHandler.h"
#include "UINetRulePassAddHandler.h"
#include "UIQueryStatusCMDHandler.h"
#include "UIQueryVersionCMDHandler.h"
#include "UIQueryWorkInfoCMDHandler.h"
#include "UIReloadConfigCMDHandler.h"
#include "UIRestartCMDHandler.h"
#include "UISystemEventCMDHandler.h"
#include "UITrafficStatistics.h"
#include "UIUpdateConfigCMDHandler.h"
#include "UIUpdatePacket.h"
#include "UIVisitPortalCMDHandler.h"
#include "UIWorkModeHandler.h"
#include "Identity/UICertManagerHandle.h"
#include "Identity/UIUasActionHandler.h"
#include "Identity/UIUasPassThroughHandler.h"
#include "KeyCert/UIChangePwdCMDHandler.h"
#include "KeyCert/UICipherDeviceLoginHandler.h"
#include "KeyCert/UIGetCertNameInfoCMDDeal.h"
#include "KeyCert/UIKeyCertHandlers.h"

#include <TvnLog.h>
#include <strings.h>

#include <algorithm>
#include <iterator>
#include <new>

// Null until the first Instance() call stores the address of its static object here.
CUICMDHandlerFactory* CUICMDHandlerFactory::m_pSelf = nullptr;

namespace {

// One function shape for the whole table lets classes with different constructors stand side by
// side in it.
typedef CUICommandBaseHandler* (*CodeMaker)(int code, int fd);
// Takes the name because one class may serve several, as CUIUasActionHandler does, and has to know
// which was asked for.
typedef CUICommandBaseHandler* (*ActionMaker)(const std::string& action, int fd);

// The code is dropped, since the class is constructed from the connection alone. Codes 1 and 100
// therefore both make a CUIGetConfigCMDHandler that is not told which of them was used.
template <class H>
CUICommandBaseHandler* ByCode(int, int fd)
{
    // When the object cannot be allocated this gives null instead of throwing, so callers have one
    // failure to test for.
    return new (std::nothrow) H(fd);
}

// Handlers that serve more than one code.
template <class H>
CUICommandBaseHandler* ByCodeAndFd(int code, int fd)
{
    return new (std::nothrow) H(code, fd);
}

// The handler gets the name as the client spelled it, not as the row does: "tac_ui_login" matches
// the first row and is handed on in lower case.
template <class H>
CUICommandBaseHandler* ByAction(const std::string& action, int fd)
{
    return new (std::nothrow) H(action, fd);
}

// A row without a maker belongs to a handler not built yet: it answers as
// an unknown command.
struct CodeRow {
    // The search key: rows must rise by code without duplicates, or the search can miss a row that
    // is there.
    int code;
    CodeMaker make;
    // Read by NeedsPermittedPeer; MakeCommandHandler builds the handler whatever it says.
    bool permittedPeer;
};

struct ActionRow {
    const char* name;
    // True ignores letter case, false compares exactly: "tac_ui_alg" finds its row, but
    // "uimakep10" does not find "UIMakeP10".
    bool anyCase;
    ActionMaker make;
    // Kept apart from the flag in the code table. A handler that can be reached both ways has one
    // in each, so a change must be made in both; code 17 and "TAC_UI_QUERY_STATUS", for example,
    // are both false.
    bool permittedPeer;
};

// Sorted by code.
const CodeRow kCodes[] = {
    {1, ByCode<CUIGetConfigCMDHandler>, true},
    {3, ByCode<CUIUpdateConfigCMDHandler>, true},
    {4, ByCode<CActiveLoginCMDHandler>, true},
    {5, ByCode<CActiveLogoutCMDHandler>, true},
    {6, ByCode<CUIRestartCMDHandler>, true},
    {7, ByCode<CUIGetVNCConfig>, false},
    {8, ByCode<CUIChangePwdCMDHandler>, true},
    {9, ByCode<CUIExitCMDHandler>, true},
    {10, ByCode<CUIGetOnlineUpdateInfoCMDHandler>, false},
    {11, ByCode<CUIGetADAddrCMDHandler>, true},
    {12, ByCode<CUICheckKeyExistCMDHandler>, false},
    {13, ByCode<CUIVisitPortalCMDHandler>, false},
    {14, ByCode<CUIGetDesktopList>, false},
    {16, ByCode<CUIGetProxysList>, false},
    {17, ByCode<UIStatusQueryCMDHandler>, false},
    {18, ByCode<CUITrafficStatistics>, false},
    {19, ByCode<CUIHeartBeatCMDHandler>, false},
    {20, ByCode<CUILoginCancelCMDHandler>, true},
    {21, ByCode<CUIQueryWorkInfoCMDHandler>, false},
    {22, ByCode<CUIQueryVersionCMDHandler>, false},
    {23, ByCode<CUIRequestFingerPrintKey>, true},
    {24, ByCode<CUIDeleteFingerPrintKey>, true},
    {25, ByCode<CUIGetCertNameInfoCMDDeal>, true},
    {26, ByCode<CUIUpdatePacket>, true},
    {27, ByCode<CUICertOnline>, true},
    {28, ByCode<CUIQueryCertCMDHandler>, true},
    {29, ByCode<CUIReloadConfigCMDHandler>, true},
    {99, ByCode<CUIJsonActionCMDHandler>, false},
    {100, ByCode<CUIGetConfigCMDHandler>, true},
    {102, ByCode<CUIUpdateConfigCMDHandler>, true},
    {103, ByCode<CUIGetAndroidOnlineUpdateInfoCMDHandler>, false},
    {104, ByCode<CUIMobileMessageCMDHandler>, true},
    {105, ByCode<CUISystemEventCMDHandler>, true},
    {201, ByCode<CActiveGetUserInfoCMDDeal>, true},
    {202, ByCode<CActiveGetTokenCMDDeal>, true},
    {203, ByCode<CActiveGetSignCMDDeal>, true},
    {204, ByCode<CActiveGetSSOInfoCMDDeal>, true},
    {205, ByCode<CActiveGetGateWayListCMDDeal>, true},
    {206, ByCode<CActiveGetUserCertCMDDeal>, true},
    {208, ByCode<CActiveCtrlCommandCMDDeal>, true},
    {209, ByCode<CActiveGetSignAndCertCMDDeal>, true},
    {210, ByCode<CActiveGetSignAndTokenCMDDeal>, true},
    {211, ByCodeAndFd<CActiveGetEncAndDecCMDDeal>, true},
    {212, ByCodeAndFd<CActiveGetEncAndDecCMDDeal>, true},
    {213, ByCode<CActiveGetDNInfoCMDDeal>, true},
    {214, ByCode<CActiveGetUserCertInfoCMDDeal>, true},
    {215, ByCode<CActiveGetClientVerCMDDeal>, false},
    {216, ByCode<CActiveQueryStatusCMDHandler>, false},
    {217, ByCode<CActiveHeartBeatCMDHandler>, true},
    {218, ByCode<CActiveGetWebServiceCMDHandler>, true},
    {219, ByCode<CActiveGetUasTokenCMDDeal>, true},
    {220, ByCode<CActiveChangeUKPinCMDDeal>, true},
};

// Tested in this order; the first match wins.
const ActionRow kActions[] = {
    {"TAC_UI_LOGIN", true, ByAction<CUILoginCMDHandler>, true},
    {"TAC_UI_LOGOUT", true, ByAction<CUILogoutCMDHandler>, true},
    {"TAC_UI_ALG", true, ByAction<CUIAlgCMDHandler>, true},
    {"TAC_UAS_GET_AUTH_METHODS", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_ACTIVE_CODE_AUTH", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_GET_SMS_CODE", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_REQUEST_CERT", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_ONLINE_SCAN_CODE", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_OFFLINE_SCAN_CODE", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_GET_IMG_CODE", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_FIND_PWD", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_SEND_CODE", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_SMS_CODE_AUTH", true, ByAction<CUIUasActionHandler>, true},
    {"TAC_UAS_RESET_PWD", true, ByAction<CUIUasActionHandler>, true},
    {"testAction", false, ByAction<CActiveActionHandler>, false},
    {"GetGateWayAddrList", false, ByAction<CActiveActionHandler>, false},
    {"CMS_REQUEST_CERT", true, ByAction<UICertManagerHandle>, true},
    {"CMS_UPDATE_CERT", true, ByAction<UICertManagerHandle>, true},
    {"CMS_REVOKE_CERT", true, ByAction<UICertManagerHandle>, true},
    {"TAC_CIPHERDEVICE", false, ByAction<CUICipherDeviceLoginHandler>, true},
    {"TAC_SERVER_CONFIG", false, ByAction<CUIConfigServerHandler>, true},
    {"TAC_UI_QUERY_STATUS", false, ByAction<UIStatusQueryCMDHandler>, false},
    {"TAC_UI_RELOAD_CONF", false, ByAction<CUIUpdateConfigCMDHandler>, true},
    {"UISystemEventNotify", false, ByAction<CUISystemEventCMDHandler>, true},
    {"UIUserCertName", false, ByAction<CUIGetCertNameInfoCMDDeal>, true},
    {"UIAddPassedNetRule", false, ByAction<CUINetRulePassAddHandler>, true},
    {"UIGetCertInfo", false, ByAction<CActiveGetUserCertInfoCMDDeal>, true},
    {"UIGetUserCert", false, ByAction<CActiveGetUserCertCMDDeal>, true},
    {"UIGetPolicys", false, ByAction<CUIGetPoliciesCMDHandler>, false},
    {"UIMakeP10", false, ByAction<CUICreatePKCS10Handler>, true},
    {"UIImportCert", false, ByAction<CUIImportCertPktHandler>, true},
    {"UIQueryWM", false, ByAction<CUIWorkModeHandler>, false},
    {"UIUpdateWM", false, ByAction<CUIWorkModeHandler>, true},
    {"UICloseSvcKeepalive", false, ByAction<CUIWorkModeHandler>, true},
    {"VerifyCode", false, ByAction<CUIWorkModeHandler>, true},
    {"UIRestartSVC", false, ByAction<CUIRestartCMDHandler>, true},
    {"UIChangePwd", false, ByAction<CUIChangePwdCMDHandler>, true},
    {"UIGetSignAndToken", false, ByAction<CActiveGetSignAndTokenCMDDeal>, true},
    {"UIGetUserInfo", false, ByAction<CActiveGetUserInfoCMDDeal>, true},
};

const CodeRow* FindCode(int code)
{
    // Finds the first row whose code is not below the wanted one, so a gap in the numbering lands
    // on the next row: 15 stops at 16, and 207 stops at 208.
    auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                               [](const CodeRow& r, int c) { return r.code < c; });
    // The end test has to come first, because a code above 220 leaves no row to look at. The
    // comparison then turns a neighbour found for a gap into null.
    return it != std::end(kCodes) && it->code == code ? it : nullptr;
}

const ActionRow* FindAction(const std::string& name)
{
    if (name.empty()) return nullptr;
    for (const ActionRow& row : kActions) {
        bool same = row.anyCase ? strcasecmp(row.name, name.c_str()) == 0 : name == row.name;
        if (same) return &row;
    }
    return nullptr;
}

}  // namespace

CUICMDHandlerFactory* CUICMDHandlerFactory::Instance()
{
    // Set once with the object: command loops and login threads ask at once.
    static CUICMDHandlerFactory object;
    // The assignment sits in a static's initialiser, which C++ runs once even when threads arrive
    // together, so later calls do not write m_pSelf again.
    static CUICMDHandlerFactory* self = m_pSelf = &object;
    return self;
}

// Null stands for a code outside 1 to 1000, a code without a usable row, or a failed allocation;
// of these, the missing row is the one that is logged here. Code 99 gives the general JSON action
// handler, while the handler of the action itself comes from MakeCommandHandlerByAction.
CUICommandBaseHandler* CUICMDHandlerFactory::MakeCommandHandler(int code, int fd)
{
    if (code < 1 || code > 1000) return nullptr;
    const CodeRow* row = FindCode(code);
    if (row == nullptr || row->make == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CMD is not supported!");
        return nullptr;
    }
    return row->make(code, fd);
}

CUICommandBaseHandler* CUICMDHandlerFactory::MakeCommandHandlerByAction(const std::string& action, int fd)
{
    const ActionRow* row = FindAction(action);
    if (row == nullptr || row->make == nullptr) {
        // The name comes from the request and can be long, so at most 256 bytes of it go into the
        // log.
        TvnWriteLog(V4LOG_ERROR, "action %.256s is not supported!", action.c_str());
        return nullptr;
    }
    return row->make(action, fd);
}

// False is also the answer for an unknown code or action, so it does not show that the command
// exists; the make functions return null for those.
bool CUICMDHandlerFactory::NeedsPermittedPeer(int code, const std::string& action)
{
    // The row of code 99 itself says false and is passed over here: "TAC_UI_LOGIN" gives true and
    // "testAction" false.
    if (code == 99) {
        const ActionRow* row = FindAction(action);
        return row != nullptr && row->permittedPeer;
    }
    // For other codes the action plays no part.
    const CodeRow* row = FindCode(code);
    return row != nullptr && row->permittedPeer;
}
