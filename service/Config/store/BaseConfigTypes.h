// Records of the base settings.
#ifndef CONFIG_BASECONFIGTYPES_H
#define CONFIG_BASECONFIGTYPES_H

#include <stdint.h>

#include <list>
#include <string>

#include "VnicInfo.h"

// The std::string members make this record, and those that hold it by value, non-trivial: copy
// them by assignment and never clear them with memset.
struct qg_platform_st {
    std::string strArch;
    std::string strOSName;
    std::string strOSVersion;
};
typedef qg_platform_st QG_Platform;

// These starting values are separate from the document that BuildDefaultDocument writes; changing
// one does not change the other.
struct _st_BaseInfo {
    bool nIsAutoRun = true;
    bool nIsOpenMainPage = true;
    bool nIsOpenPanel = true;
    int32_t nCommType = 2;
    int32_t nAuthInfo = 1;
    bool nIsOpenDebugLog = false;
    bool nIsConsoleOutput = false;
    // 10318 and, on the next line, 10315 also stand in the built-in document as svr_port and
    // notify_port of commport, so a change belongs in both places.
    int32_t nUIMgrPort = 10318;
    int32_t nUIStateSvcPort = 10315;
    int32_t nDownLoadPort = 8090;
    bool nIPv6on = false;
    bool nCheckKeyEvent = true;
    bool nConsoleOutputLog = false;
    bool bCheckNewVersion = false;
    bool bAutoDetectSKFMiddleware = false;
    // Room for 255 bytes and the terminating zero. CBaseConfigStorage::UpgradeUrl hands out a
    // pointer into this array.
    char szUpdateURL[256] = {0};
    QG_Platform mPlatform;
};

struct _st_PCsetInfo {
    int32_t nIsUpdate = 0;
    int32_t nDefaultAuthType = 1;
    bool bIsClearSpiRule = true;
    bool bCheckKeyPwd = false;
    bool bDisableWarnHint = false;
    bool bShowSavePwdButton = true;
    bool bShowAutoLoginButton = true;
    bool bShowKeyAuthTab = true;
    bool bShowPwdAuthTab = true;
    bool bServicekeepalive = false;
    bool bEnableTerminalId = false;
    bool bTunnelSocketShare = true;
    bool bTunWriteDirect = true;
    bool bEnableSM4SoftEncrpty = true;
    bool bEnableDebugLevel2 = false;
    bool bEnableNODelay = false;
    bool bEnableServerDetect = false;
    bool bShowIpsecConf = true;
    char szHostID[128] = {0};
};

struct _st_AndroidWhiteListInfo {
    int32_t nType = 0;
    int32_t nAndroidWhitelist = 0;
    std::list<std::string> lstWhitelist;
    std::list<std::string> lstOutWhitelist;
};

struct _st_AndroidsetInfo {
    int32_t nIsUpdate = 0;
    int32_t nIsCloseExtranet = 0;
    char szRootcerLocation[260] = {0};
    char szP12Location[260] = {0};
    char szCertIssueName[260] = {0};
    _st_AndroidWhiteListInfo stWhitelist;
};

// Each path holds at most 259 bytes plus the terminating zero and starts as an empty string.
struct _st_CertInfo {
    char szRootCertPath[260] = {0};
    char szEncCertPath[260] = {0};
    char szEncPriKeyPath[260] = {0};
    char szSignCertPath[260] = {0};
    char szSignPrikeyPath[260] = {0};
};

struct _st_EngineInfo {
    int nIsUpdate = 0;
    char szSelectItem[256] = "SKF Engine";
};

// Held by value in CBaseConfigStorage, whose getters return pointers to these members. The
// addresses stay valid as long as that object does, while the contents can change under a reader
// that holds no lock.
struct _st_GeneralInfo {
    bool isUpdate = false;
    _st_BaseInfo stBaseInfo;
    _st_PCsetInfo stPCsetInfo;
    _st_AndroidsetInfo stAndroidsetInfo;
    _st_CertInfo stCertInfo;
    _st_EngineInfo stEngineInfo;
    std::string strEngineID;
    std::string strSKFModuleID;
    VirtualNetInterfaceCardInfo m_DefaultVNIC;
};

#endif
