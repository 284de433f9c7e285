// The service library exports the JSON functions to the libraries it loads,
// the identity library's certificate-pin hook, the program's entry, the host
// entry functions and the embedded gateway client, and no other function of
// its own; the program itself exports nothing of its own.
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include "qg_testing/TestPaths.h"

namespace {

// The functions the program defines in its dynamic symbol table. Weak ones
// are the standard library's template code, which the linker exports because
// the C++ library defines it too.
std::set<std::string> ExportedFunctions(const std::string& program)
{
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + program + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return names;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::istringstream in(line);
        std::string addr, type, name;
        if (in >> addr >> type >> name && type == "T") names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(ServiceExports, TheJsonFunctionsThePinHookTheHostEntriesAndNothingElse)
{
    const std::set<std::string> expected = {
        "cJSON_InitHooks", "cJSON_Parse", "cJSON_GetErrorPtr", "cJSON_Delete", "cJSON_Print",
        "cJSON_PrintUnformatted", "cJSON_GetArraySize", "cJSON_GetArrayItem", "cJSON_GetObjectItem",
        "cJSON_AddItemToArray", "cJSON_AddItemToArrayHead", "cJSON_AddItemToObject",
        "cJSON_AddItemReferenceToArray", "cJSON_AddItemReferenceToObject", "cJSON_DetachItemFromArray",
        "cJSON_DeleteItemFromArray", "cJSON_DetachItemFromObject", "cJSON_DeleteItemFromObject",
        "cJSON_ReplaceItemInArray", "cJSON_ReplaceItemInObject", "cJSON_CreateNull", "cJSON_CreateTrue",
        "cJSON_CreateFalse", "cJSON_CreateBool", "cJSON_CreateDouble", "cJSON_CreateInt", "cJSON_CreateString",
        "cJSON_CreateArray", "cJSON_CreateObject", "cJSON_CreateIntArray", "cJSON_CreateFloatArray",
        "cJSON_CreateDoubleArray", "cJSON_CreateStringArray", "IdAuthHostIsPinnedCert",
        "QuillGateServiceMain", "SetTunFD", "CloseTunFD", "resetTunFD", "UpdateConfig", "SetServerInfo",
        "SetServerSpecialConfInfo", "SetAPPDataPath", "SetDeviceInfo", "GetOauth2Code", "CalcInputData",
        "HandleUICommandDirect", "createPKCS10", "UpdateServerStateToSuccess", "ResetVNICFunC",
        "NativeLibraryCrashedCallback", "qg_init", "qg_login", "qg_logout", "qg_tls_connect", "qg_tls_read",
        "qg_tls_write", "qg_get_fd", "qg_tls_close", "qg_get_error_desp", "_Z10SocksTreatR9SSocksReqP12CChannelBase",
    };
    std::set<std::string> exported = ExportedFunctions(QG_SERVICE_LIBRARY);
    for (const auto& name : expected) EXPECT_EQ(1u, exported.count(name)) << name;
    for (const auto& name : exported) {
        // The start-up code's own entries are not ours.
        if (name == "_init" || name == "_fini" || name == "_start" || name == "main") continue;
        EXPECT_EQ(1u, expected.count(name)) << "also exported: " << name;
    }
    for (const auto& name : ExportedFunctions(CServiceProcess::Program())) {
        EXPECT_TRUE(name == "_init" || name == "_fini" || name == "_start" || name == "main")
            << "program exports: " << name;
    }
}

}  // namespace
