/*
 * Answers the version query, the status query and the heartbeat, which take no body and refuse a
 * request that has one. The version and heartbeat handlers report a refusal only through their
 * return value, while the status handler also sends the client a failure status. The heartbeat
 * writes to the shared session timeout trigger; the other two only read state.
 */
#include "ActiveStatusHandlers.h"

#include "ActiveDocument.h"
#include "AuthClientService.h"
#include "AuthDefs.h"
#include "ClientVersion.h"
#include "SessionTimeoutTrigger.h"

#include <TvnLog.h>

#include <ctime>
#include <string>

namespace {

// The service's authentication event as its state push reports it: logged
// in while any gateway is, logging in while one is, else idle.
int ServiceAuthEvent()
{
    CAuthClientService* service = CAuthClientService::Instance();
    if (service->CheckServiceAuthed()) return AS_LOGIN_SUCCESS;
    return service->IsServiceAuthing() ? AS_AUTHING : AS_IDLE;
}

}  // namespace

int CActiveGetClientVerCMDDeal::DealUIRequest(const unsigned char* data, int len)
{
    if (data != nullptr && len > 0) return -1;
    CActiveReplyDoc doc;
    // One child that cannot be added gives up the whole document, so a reply has both values or is
    // not sent.
    if (doc.AddText(doc.Root(), "IsGWV4", "1") == nullptr ||
        doc.AddText(doc.Root(), "ClientVer", QG_CLIENT_VERSION) == nullptr) {
        return -2;
    }
    return SendActiveDoc(*this, GetCMD(), doc);
}

int CActiveQueryStatusCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    // The client gets -1 as the status; the return value is -1 when that reply went out and -3
    // when it did not.
    if (data != nullptr && len > 0) return BuildDataPack(GetFd(), GetCMD(), -1, nullptr, 0) == 0 ? -1 : -3;
    CActiveReplyDoc doc;
    std::string text;
    // The document is serialised here instead of through SendActiveDoc, so that a failure to build
    // it can be told to the client as status -2.
    if (doc.AddText(doc.Root(), "AuthEvent", std::to_string(ServiceAuthEvent())) == nullptr || !doc.Dump(text)) {
        TvnWriteLog(V4LOG_ERROR, "CActiveQueryStatusCMDHandler::DealUIRequest ConstructStateXml failed,nRet = %d", -1);
        return BuildDataPack(GetFd(), GetCMD(), -2, nullptr, 0) == 0 ? -2 : -3;
    }
    if (BuildDataPack(GetFd(), GetCMD(), 0, text.data(), static_cast<int>(text.size())) == 0) return 0;
    // After a failed send a short reply without a body is tried once, to give the client at least
    // a status. The result is -3 even if that one gets through.
    if (BuildDataPack(GetFd(), GetCMD(), -3, nullptr, 0) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CActiveQueryStatusCMDHandler::DealUIRequest Build FAILED Data failed");
    }
    return -3;
}

int CActiveHeartBeatCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    if (data != nullptr && len > 0) {
        TvnWriteLog(V4LOG_ERROR, "CActiveHeartBeatCMDHandler::DealUIRequest pData error");
        return -1;
    }
    // The time is recorded before the answer, so the heartbeat counts even when the reply cannot
    // be sent.
    CSessionTimeoutTrigger::Instance()->SetHeartBeatTime(time(nullptr));
    TvnWriteLog(V4LOG_DEBUG, "CActiveHeartBeatCMDHandler::DealUIRequest SetHeartBeatTime");
    if (BuildDataPack(GetFd(), GetCMD(), 0, nullptr, 0) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CActiveHeartBeatCMDHandler::DealUIRequest BuildDataPack error");
        return -3;
    }
    return 0;
}
