/*
 * Chooses the channel class for a communication type and creates it for the given server object.
 * The type comes from the stored configuration or from the caller, and both ways end in DoCreate.
 */
#include "CommFactory.h"

#include <TvnLog.h>
#include <qg_lock.h>


#include "BaseConfigStorage.h"
#include "LazyInstance.h"
#include "DirectCommClient.h"
#include "TvnSimpleClient.h"
#include "TvnTlsClient.h"

CCommFactory* CCommFactory::Instance()
{
    CCommFactory* f = LazyInstance<CCommFactory>();
    if (f == nullptr) {
        TvnWriteLog(50000, "Create Comm Factory failed!");
    }
    return f;
}

CChannelBase* CCommFactory::Create(IAuthServer* server)
{
    return DoCreate(CBaseConfigStorage::Instance()->BaseInfoCopy().nCommType, server);
}

CChannelBase* CCommFactory::CreateByType(int nCommType, IAuthServer* server)
{
    return DoCreate(nCommType, server);
}

// The factory keeps no pointer to the new channel. Null means a negative type or, through nothrow,
// a failed allocation.
CChannelBase* CCommFactory::DoCreate(int nCommType, IAuthServer* server)
{
    if (nCommType < 0) {
        TvnWriteLog(40000, "Create CommFactory CommType invalid!");
        return nullptr;
    }
    if (nCommType == COMM_TYPE_DIRECT_COMM) {
        return new (std::nothrow) CDirectCommClient(server);
    }
    if (nCommType == COMM_TYPE_SIMPLE_COMM) {
        return new (std::nothrow) CTvnSimpleClient(server);
    }
    // Also the fallback: 2 and any higher number end up here.
    return new (std::nothrow) CTvnTlsClient(server);
}
