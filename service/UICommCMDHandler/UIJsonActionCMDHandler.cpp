/*
 * Deciphers the body, reads its JSON action and lets the factory's handler for that action answer
 * on the same descriptor. The inner handler gets the plaintext; this object passes on its return
 * code and, for an in-process request, its result text. The plaintext buffer is wiped on each path
 * once deciphering has succeeded.
 */
#include "UIJsonActionCMDHandler.h"

#include "UICMDHandlerFactory.h"
#include "UICommandPeer.h"
#include "v4_error.h"

#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <vector>

namespace {

}  // namespace

int CUIJsonActionCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIJsonActionCMDHandler::DealUIRequest:Request Data InValid!");
        return V4_E_INNER_DATA_ERROR;
    }
    std::vector<unsigned char> plain(CUICommandBaseHandler::kPlainRoom, 0);
    int plainLen = 0;
    if (len >= CUICommandBaseHandler::kPlainRoom || DecData(data, len, plain.data(), &plainLen) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIJsonActionCMDHandler::DealUIRequest:Request Data Decrypt Fail!");
        return V4_E_INNER_DATA_ERROR;
    }
    neb::CJsonObject req;
    std::string action;
    if (req.Parse(std::string(reinterpret_cast<char*>(plain.data())))) req.Get("action", action);
    CUICMDHandlerFactory* factory = CUICMDHandlerFactory::Instance();
    CUICommandBaseHandler* h = factory->MakeCommandHandlerByAction(action, GetFd());
    if (h == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CUIJsonActionCMDHandler Make CMDHandler failed! Action is:%.256s", action.c_str());
        OPENSSL_cleanse(plain.data(), plain.size());
        return 0;
    }
    h->bDirectUICommand = bDirectUICommand;
    int ret;
    uid_t uid = static_cast<uid_t>(-1);
    // In-process requests skip the peer test. The uid starts at -1, which the log shows if the
    // test does not fill it in.
    if (!bDirectUICommand && factory->NeedsPermittedPeer(99, action) && !IsPermittedPeer(GetFd(), &uid)) {
        TvnWriteLog(V4LOG_ERROR, "CUIJsonActionCMDHandler refused action %.256s: caller uid %d not permitted",
                    action.c_str(), static_cast<int>(uid));
        ret = h->RefuseRequest(V4_E_CALLER_NOT_PERMITTED);
    } else {
        // The event is moved, not shared, so that one handler at a time holds it.
        h->m_pctx = m_pctx;
        m_pctx = nullptr;
        ret = h->DealUIRequest(plain.data(), plainLen);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (bDirectUICommand) m_result = h->m_result;
    // The inner handler now keeps the connection and answers later, so it must not be deleted
    // here.
    if (ret == V4_E_WOULD_BOLCK) return ret;
    // The event goes back to the caller, which closes the connection.
    m_pctx = h->m_pctx;
    h->m_pctx = nullptr;
    delete h;
    return ret;
}
