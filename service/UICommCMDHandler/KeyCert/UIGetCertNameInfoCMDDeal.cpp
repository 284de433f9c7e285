/*
 * Reads the signing certificate from the USB key and replies with its subject name and remaining
 * days. DoGetCertNameInfoWork finds the key and calls GetCertName, which leaves its results in
 * m_szCertName and m_nCertValidDays; DoReponseWork then builds the reply from these members and
 * the code. DealUIRequest runs the two in sequence, and do_work follows the same path as a task.
 * An action name selects a JSON reply, its absence the XML of command 25.
 */
#include "UIGetCertNameInfoCMDDeal.h"

#include "EngineTcUtility.h"
#include "v4_error.h"

#include <engutil/QGSMInterface.h>

#include "AuthClientService.h"
#include "BaseConfigStorage.h"
#include "EngineManagement.h"
#include "v4_util.h"

#include <CJsonObject.hpp>
#include <CertUtils.h>
#include <TvnLog.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const int kCertReadRoom = 10240;
const int kSignCert = 1;
const int kSecondsPerDay = 86400;

}  // namespace

CUIGetCertNameInfoCMDDeal::CUIGetCertNameInfoCMDDeal(int fd) : CUICommandBaseHandler(25, fd), m_cfd(fd) {}

CUIGetCertNameInfoCMDDeal::CUIGetCertNameInfoCMDDeal(const std::string& action, int fd)
    : CUICommandBaseHandler(action, fd), m_cfd(fd)
{
}

CUIGetCertNameInfoCMDDeal::~CUIGetCertNameInfoCMDDeal() = default;

int CUIGetCertNameInfoCMDDeal::DealUIRequest(const unsigned char*, int)
{
    TvnWriteLog(V4LOG_INFO, "CUIGetCertNameInfoCMDDeal::DealUIRequest begin----->");
    // Set before the key is looked for, so it takes effect even when no certificate can be read.
    CAuthClientService::Instance()->SetAuthType(1);
    int ret = DoReponseWork(DoGetCertNameInfoWork());
    TvnWriteLog(V4LOG_INFO, "CUIGetCertNameInfoCMDDeal::DealUIRequest end, nRet=%d----->", ret);
    return ret;
}

int CUIGetCertNameInfoCMDDeal::DoGetCertNameInfoWork()
{
    CEngineTcUtility* dev = CEngineTcUtility::Instance();
    CAuthClientService* svc = CAuthClientService::Instance();
    if (!dev->IsLoadEngine()) {
        TvnWriteLog(V4LOG_ERROR, "CUIGetCertNameInfoCMDDeal engine not load");
        svc->ShowMsgBox("引擎未加载成功，证书认证功能不可用，请联系管理员");
        return V4_E_ENGINE_NOT_LOAD;
    }
    // Nonzero means a key is present. A failed read does not end the search: it goes on to the
    // middleware detection below.
    if (dev->CheckKeyExist() != 0) {
        int rc = GetCertName();
        if (rc == 0) return 0;
        TvnWriteLog(V4LOG_ERROR, "CUIGetCertNameInfoCMDDeal GetCertName fun failed,nRet = %d,szError=%s", rc,
                    v4_err_desp(rc).c_str());
    }
    // The second attempt needs both the setting and a detection that returns 0. Its result is
    // final, whether good or bad.
    if (CBaseConfigStorage::Instance()->GetGeneralBaseInfo()->bAutoDetectSKFMiddleware &&
        CEngineManagement::Instance()->AutoDetectSKFMiddleware() == 0) {
        int rc = GetCertName();
        if (rc != 0)
            TvnWriteLog(V4LOG_ERROR, "CUIGetCertNameInfoCMDDeal GetCertName fun failed,nRet = %d,szError=%s", rc,
                        v4_err_desp(rc).c_str());
        return rc;
    }
    if (dev->GetErrorCode() == V4_E_ENGINE_LOAD_SKF_ERROR)
        svc->ShowMsgNotify("算法引擎加载密码中间件失败！请确认系统已正确安装USBKEY驱动!");
    TvnWriteLog(V4LOG_ERROR, "CUIGetCertNameInfoCMDDeal key is not exist");
    return V4_E_KEY_NOT_EXIST;
}

// The start is included and the end is not: now equal to notBefore is valid, now equal to notAfter
// is expired. Part days are dropped, so 200000 seconds left give 2, and less than 86400 give 0,
// which still means valid.
int CUIGetCertNameInfoCMDDeal::ValidDays(time_t now, time_t notBefore, time_t notAfter)
{
    if (notBefore > now) return -2;
    if (now >= notAfter) return -1;
    return static_cast<int>((notAfter - now) / kSecondsPerDay);
}

int CUIGetCertNameInfoCMDDeal::GetCertName()
{
    time_t now = time(nullptr);
    std::vector<char> cert(kCertReadRoom, 0);
    // Holds the buffer's room going in and is then used as the certificate's length for
    // GetCertInfo.
    int certLen = kCertReadRoom;
    if (CEngineTcUtility::Instance()->GetCert(kSignCert, cert.data(), &certLen) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIGetCertNameInfoCMDDeal::GetCertName():GetCert failed");
        return V4_E_KEY_GET_CERT_FAIL;
    }
    memset(m_szCertName, 0, sizeof(m_szCertName));
    SCertInfoV3 info;
    memset(&info, 0, sizeof(info));
    if (GetCertInfo(cert.data(), certLen, &info, sizeof(info), 2) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CUIGetCertNameInfoCMDDeal::GetCertName():GetCertInfo Failed!");
        return V4_E_KEY_GET_CERT_FAIL;
    }
    std::string name = util::v4_strtoutf8(info.szDisName);
    // memcpy adds no terminator; the memset above and the limit of 255 bytes provide it.
    memcpy(m_szCertName, name.data(), name.size() < sizeof(m_szCertName) ? name.size() : sizeof(m_szCertName) - 1);
    m_nCertValidDays = ValidDays(now, info.beginTime, info.endTime);
    return 0;
}

// On success the caller owns *xml and must release it with xmlFree. On failure *xml is not set.
int CUIGetCertNameInfoCMDDeal::ConstructCertNameXml(char** xml, int* len)
{
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    int rc = NewReplyDoc("AuthTerminalUI", &doc, &root);
    if (rc != 0) return rc;
    // xmlNewTextChild escapes characters such as "&" in the name, which xmlNewChild would take as
    // the start of an entity.
    xmlNewTextChild(root, nullptr, BAD_CAST "DNInfoValue", BAD_CAST m_szCertName);
    xmlNewTextChild(root, nullptr, BAD_CAST "CertValidDays", BAD_CAST std::to_string(m_nCertValidDays).c_str());
    xmlChar* out = nullptr;
    xmlDocDumpFormatMemoryEnc(doc, &out, len, "UTF-8", 0);
    // The document is freed before the dump is checked, so the failure path does not leak it.
    xmlFreeDoc(doc);
    if (out == nullptr) return -3;
    *xml = reinterpret_cast<char*>(out);
    return 0;
}

int CUIGetCertNameInfoCMDDeal::DoReponseWork(int code)
{
    // The reply names the failure with the error table's text.
    std::string errText = code != 0 ? v4_err_desp(code) : std::string();
    if (!m_strAction.empty()) {
        neb::CJsonObject reply;
        reply.Add("action", m_strAction);
        reply.Add("errCode", code);
        if (code == 0) {
            reply.Add("DNInfoValue", std::string(m_szCertName));
            reply.Add("CertValidDays", m_nCertValidDays);
        } else {
            reply.Add("errInfo", errText);
        }
        std::string text = reply.ToString();
        // The packet's own status is 0 even for a failure, which an action's client finds in
        // "errCode". The XML form below puts the code in the packet instead.
        BuildDataPack(m_cfd, 99, 0, text.c_str(), static_cast<int>(text.size()));
        return 0;
    }
    char* xml = nullptr;
    int xmlLen = 0;
    int built = 0;
    if (code == 0) {
        built = ConstructCertNameXml(&xml, &xmlLen);
        TvnWriteLog(V4LOG_INFO, "UI Get Cert Name success, name=%s", m_szCertName);
    } else {
        built = ConstructErrorInfoXml(errText.c_str(), &xml, &xmlLen, 0);
    }
    // A reply that could not be built still goes out as an empty packet carrying the code.
    if (built != 0) {
        xml = nullptr;
        xmlLen = 0;
    }
    if (BuildDataPack(m_cfd, m_nCMD, code, xml, xmlLen) != 0)
        TvnWriteLog(V4LOG_ERROR, "CUIGetCertNameInfoCMDDeal::DoReponseWork BuildDataPack failed");
    if (xml != nullptr) xmlFree(xml);
    return code;
}
