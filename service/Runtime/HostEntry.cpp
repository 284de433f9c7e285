/*
 * Turns C strings and caller-owned buffers into calls on the service's singletons and the QGSM
 * crypto functions. Lasting state sits in those singletons and the stored folder paths, apart from
 * the package name and its flag, which ServiceLifecycle.cpp defines and StopService clears.
 * SetAPPDataPath belongs before the service start, because the start derives its own folders
 * unless some are already kept. The command, digest and PKCS#10 functions build their result in
 * handler or local memory and copy it out only once it is known to fit.
 */
#include "HostEntry.h"

#include <Base64.h>
#include <CJsonObject.hpp>
#include <QGConfig.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <engutil/QGSMInterface.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "AuthClientService.h"
#include "ConfigFile.h"
#include "ServerConfigStorage.h"
#include "ServiceFolders.h"
#include "ServiceLifecycle.h"
#include "TerminalInfo.h"
#include "TunnelMgr.h"
#include "UICMDHandlerFactory.h"
#include "UICommandBaseHandler.h"
#include "UIConfigServerHandler.h"
#include "v4_error.h"

namespace {

// Base64 turns 3 bytes into 4 characters, so even a full 256-byte digest buffer gives 344
// characters, which fits the text buffer of twice this size.
const int kDigestRoom = 256;
const int kRequestRoom = 2048;
const int kPublicKeyRoom = 256;

// Taking the field as a reference to an array keeps sizeof at 128; a plain pointer would make it
// the pointer's size. Longer values are cut to 127 characters, and a missing key leaves the field
// as it was.
void CopyMember(const neb::CJsonObject& json, const char* key, char (&field)[128])
{
    std::string v;
    if (json.Get(key, v)) snprintf(field, sizeof(field), "%s", v.c_str());
}

}  // namespace

extern "C" {

int SetTunFD(int fd, const char* virtualIp)
{
    TvnWriteLog(V4LOG_INFO, "TvnAuthService::set tun fd begin!  fd:%d, virIp:%s", fd, virtualIp ? virtualIp : "");
    in_addr a = {};
    // A null or unreadable address leaves the zero from the line above, so InitVNC then gets 0.
    // Otherwise s_addr is in network byte order, as inet_pton writes it.
    if (virtualIp != nullptr) inet_pton(AF_INET, virtualIp, &a);
    TunnelMgr::Instance()->InitVNC(fd, a.s_addr);
    TvnWriteLog(V4LOG_INFO, "TvnAuthService::set tun fd end!");
    return 0;
}

int CloseTunFD()
{
    TvnWriteLog(V4LOG_DEBUG, "TvnAuthService::CloseTunFD() begin!");
    TunnelMgr::Instance()->CloseTunFd();
    TvnWriteLog(V4LOG_DEBUG, "TvnAuthService::CloseTunFD() end!");
    return 0;
}

int resetTunFD()
{
    TvnWriteLog(V4LOG_DEBUG, "TvnAuthService::resetTunFD() begin!");
    TunnelMgr::Instance()->ReSetTunFd();
    TvnWriteLog(V4LOG_DEBUG, "TvnAuthService::resetTunFD() end!");
    return 0;
}

int UpdateConfig(const char* json)
{
    if (json == nullptr) return -1;
    // Whatever error number the configuration returns becomes -2, which keeps it apart from the -1
    // for a null argument.
    return CConfigFile::Instance()->UpdateConfig(json, static_cast<int>(strlen(json)), true) != 0 ? -2 : 0;
}

int SetServerInfo(int operation, const char* json)
{
    if (json == nullptr) return V4_E_PARAMETER_INVALID;
    neb::CJsonObject gateway;
    // Text that does not parse goes on as a cleared object, and the 0 below says only that json
    // was not null.
    if (!gateway.Parse(json)) gateway.Clear();
    CServerConfigStorage::Instance()->UpdateSrvConf(operation, gateway);
    return 0;
}

int SetServerSpecialConfInfo(const char* serverId, const char* json)
{
    if (serverId == nullptr || json == nullptr) return V4_E_PARAMETER_INVALID;
    // The std::string arguments select the C++ overload; passing the two pointers would call this
    // function again without end.
    return SetServerSpecialConfInfo(std::string(serverId), std::string(json));
}

int SetAPPDataPath(const char* packageName)
{
    // The first package name wins: later calls return 0 and change nothing until StopService sets
    // the flag back to 0.
    if (packageName == nullptr || g_IsReSetAppPktName != 0) return 0;
    g_IsReSetAppPktName = 1;
    snprintf(g_app_pkt_name, sizeof(g_app_pkt_name), "%s", packageName);
    printf("[QuillGate]::set app package name %s\n\n", g_app_pkt_name);
    std::string module = std::string(g_app_pkt_name) + "/";
    // Must precede ResetClientPath, which reads the module folder back to build the other two:
    // "/data/app" is stored as "/data/app/", with etc/ and data/ placed below it.
    SetModuleDirPath(module.c_str());
    // The package's folders apply to every later file access.
    KeepSetDirPaths(true);
    ResetClientPath();
    TvnWriteLog(V4LOG_INFO, "set APP data path %s\n", GetModuleDirPath());
    return 0;
}

int SetDeviceInfo(const char* json)
{
    if (json == nullptr) return -1;
    return CV4TermianlInfo::Instance()->SetTerminalJsonstr(json, static_cast<int>(strlen(json)));
}

void GetOauth2Code(const char* json, char* out, int* outLen)
{
    CAuthClientService::Instance()->GetOauth2Code(json, out, outLen);
}

// There is no return value, so a caller sees failure only by out and *outLen being unchanged; both
// are written at the very end.
void CalcInputData(const char* json, char* out, int* outLen)
{
    if (json == nullptr || out == nullptr || outLen == nullptr || *outLen <= 0) return;
    neb::CJsonObject request;
    if (!request.Parse(json)) request.Clear();
    std::string input, alg;
    int32 length = 0;
    request.Get("Input", input);
    request.Get("Length", length);
    request.Get("Alg", alg);
    if (strcasecmp(alg.c_str(), "SM3") != 0) {
        TvnWriteLog(V4LOG_ERROR, "Not Support Input Alg, Alg:%s", alg.c_str());
        return;
    }
    // Length is the caller's claim and is held to the text received: 10 with "abc" hashes 3 bytes,
    // and a negative or missing Length hashes none.
    size_t n = length < 0 ? 0 : static_cast<size_t>(length);
    if (n > input.size()) n = input.size();
    unsigned char digest[kDigestRoom] = {0};
    int digestLen = sizeof(digest);
    int ret = QGSM_Hash(input.data(), n, digest, &digestLen);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "CalcInputData sm3 hash fail, nRet:%d", ret);
        return;
    }
    // The encoder does not look at the caller's size: the text is made here
    // and written only when it fits with its terminator.
    char text[kDigestRoom * 2] = {0};
    int textLen = 0;
    if (EncodeBase64(reinterpret_cast<const char*>(digest), digestLen, text, sizeof(text), &textLen) != 1 ||
        textLen <= 0)
        return;
    // The equal case is refused too, since the terminator needs one more byte: a 44-character text
    // needs *outLen of at least 45.
    if (textLen >= *outLen) {
        TvnWriteLog(V4LOG_ERROR, "CalcInputData buffer too small, need %d, have %d", textLen + 1, *outLen);
        return;
    }
    memcpy(out, text, static_cast<size_t>(textLen));
    out[textLen] = '\0';
    *outLen = textLen;
}

// An action without a handler returns 0 and leaves out untouched, so 0 alone does not prove that a
// result was written.
int HandleUICommandDirect(const char* json, char* out, size_t outLen)
{
    if (json == nullptr) return V4_E_PARAMETER_INVALID;
    neb::CJsonObject request;
    std::string action;
    if (request.Parse(json)) request.Get("action", action);
    CUICommandBaseHandler* handler = CUICMDHandlerFactory::Instance()->MakeCommandHandlerByAction(action, -1);
    if (handler == nullptr) return 0;
    handler->m_pctx = nullptr;
    handler->bDirectUICommand = true;
    int ret = handler->DealUIRequest(reinterpret_cast<const unsigned char*>(json), static_cast<int>(strlen(json)));
    if (ret == V4_E_WOULD_BOLCK) {
        // The handler finishes on the command service's threads.
        TvnWriteLog(V4LOG_ERROR, "HandleUICommandDirect meet error, ret V4_E_WOULD_BOLCK");
        // The handler is deliberately not deleted on this path, because other threads still use
        // it. Ownership is taken only below, once the request has finished here.
        return V4_E_WOULD_BOLCK;
    }
    std::unique_ptr<CUICommandBaseHandler> done(handler);
    // At least one byte must remain for the zero fill, so a 10-byte result needs outLen of 11. The
    // command has already run by now, so this error does not mean that nothing was done.
    if (out == nullptr || outLen <= done->m_result.size()) return V4_E_BUFFER_INSUFFICIENT;
    memcpy(out, done->m_result.data(), done->m_result.size());
    memset(out + done->m_result.size(), 0, outLen - done->m_result.size());
    return ret;
}

int createPKCS10(const char* json, char* out, unsigned long* outLen)
{
    if (json == nullptr) return 0;
    // The order matters: the container comes first, then the key pair, then the request. A failure
    // at a later step does not undo the earlier ones.
    int ret = QGSM_CreateAppAndContainer(nullptr, nullptr);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "create p10 failed, create app and container failed ret %d", ret);
        return ret;
    }
    char publicKey[kPublicKeyRoom] = {0};
    int publicKeyLen = sizeof(publicKey);
    ret = QGSM_GenKeyPair(publicKey, &publicKeyLen);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "QGSM_CreatePKCS10 GenKeyPair failed! error %d", ret);
        return ret;
    }
    neb::CJsonObject request;
    if (!request.Parse(json)) request.Clear();
    PKCS10Req subject;
    // Members absent from the JSON stay empty strings, because CopyMember leaves their fields
    // alone.
    memset(&subject, 0, sizeof(subject));
    CopyMember(request, "Country", subject.szCountryName);
    CopyMember(request, "Province", subject.szProvinceName);
    CopyMember(request, "City", subject.szCityName);
    CopyMember(request, "Organize", subject.szOrganizeName);
    CopyMember(request, "Common", subject.szCommonName);
    CopyMember(request, "Depart", subject.szDepartName);
    CopyMember(request, "Email", subject.szEmail);
    char pem[kRequestRoom] = {0};
    int pemLen = sizeof(pem);
    ret = QGSM_CreatePKCS10(&subject, pem, &pemLen);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "QGSM_CreatePKCS10 failed! error %d", ret);
        return ret;
    }
    // Only pemLen bytes are copied and no terminator is added, so the caller must go by *outLen.
    // The check comes after key generation, so a retry with a larger buffer generates a key pair
    // again.
    if (out == nullptr || outLen == nullptr || *outLen < static_cast<unsigned long>(pemLen))
        return V4_E_BUFFER_INSUFFICIENT;
    memcpy(out, pem, static_cast<size_t>(pemLen));
    *outLen = static_cast<unsigned long>(pemLen);
    return 0;
}

// These last entry points have no effect, and their argument is never read, so null is fine.
int UpdateServerStateToSuccess(const char*) { return 0; }
int ResetVNICFunC(const char*) { return 0; }
void NativeLibraryCrashedCallback() {}

}  // extern "C"
