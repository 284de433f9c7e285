// Which device, application and container the engine works with: matching
// rules, searches, the soft card's preparation and closing the session.
#ifndef QG_SKFSMENG_DEFINE_H
#define QG_SKFSMENG_DEFINE_H

#include "TVNVarnoltEngine.h"

#include <SkfNameList.h>

#include <string>
#include <vector>

// The rule comes first and the name second. The prefix test is not symmetric, so swapping them
// changes the answer.
bool IsMatchRule(const char* strNameTemplate, const char* strName);
bool is_open_special_app(SKFAPI_CTX* ctx);
void EnumAllContainers(const char* list, ULONG size);

// On success the caller owns the handles it receives and has to close them, container first and
// device last.
int open_container(SKFAPI_CTX* ctx, DEVHANDLE* hDev, HAPPLICATION* hApp, HCONTAINER* hContainer);
int open_dev_container(SKFAPI_CTX* ctx, const char* szDev, DEVHANDLE* phDev, HAPPLICATION* phApp,
                       HCONTAINER* phContainer);
// hApp stays open and remains the caller's, whatever the result.
int open_container_with_apphandle(SKFAPI_CTX* ctx, HAPPLICATION hApp, HCONTAINER* phCont);
int engine_ctx_check(SKFAPI_CTX* ctx);
int CreateAppAndContainer(SKFAPI_CTX* ctx);
int dev_create_application(DEVHANDLE hdev, char* pcAppName);
int dev_create_container(HAPPLICATION hApp, char* pcContName);
int ExportPublicKey(HCONTAINER hCont, BOOL type, ECCPUBLICKEYBLOB* pkey);

int qg_key_logout(SKFAPI_CTX* ctx);
void qg_handle_errcode(SKFAPI_CTX* ctx, ULONG err);

#endif
