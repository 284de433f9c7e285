/*
 * Brings the user's SMS code, or the user's refusal to give one, to the login that CUISmsCodeWait
 * holds. The body is decrypted and parsed into a command and a code. A code or a cancel takes the
 * login out of the wait and moves it to this connection, so the login itself answers here; a
 * request for a new code only peeks, and the login goes on waiting. m_szMessageCode holds the code
 * between parsing and submitting.
 */
#include "UIMobileMessageCMDHandler.h"

#include "UILoginCMDHandler.h"
#include "UISmsCodeWait.h"
#include "v4_error.h"

#include <TvnLog.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kPlainRoom = 16384;

enum { kCancel = 0, kCode = 1, kNewCode = 2 };

}  // namespace

CUIMobileMessageCMDHandler::~CUIMobileMessageCMDHandler()
{
    OPENSSL_cleanse(m_szMessageCode, sizeof(m_szMessageCode));
}

int CUIMobileMessageCMDHandler::PraseMobileMessageXml(const char* xml, int len, int* cmd, char code[64])
{
    xmlDocPtr doc = xmlReadMemory(xml, len, nullptr, nullptr,
                                  XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return -1;
    int rc = 0;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        rc = -2;
    } else if (xmlStrcmp(root->name, BAD_CAST "AuthTerminalUI") != 0) {
        rc = -3;
    } else if (root->children == nullptr) {
        rc = -4;
    } else {
        // Unknown elements are skipped, and if one is repeated the last wins. Without a "Cmd" the
        // caller's cmd stays unchanged, which DealUIRequest sets to -1 and refuses.
        for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            bool isCmd = xmlStrcmp(n->name, BAD_CAST "Cmd") == 0;
            if (!isCmd && xmlStrcmp(n->name, BAD_CAST "MessageCode") != 0) continue;
            xmlChar* content = xmlNodeGetContent(n);
            const char* text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
            // Only the low byte counts, so 257 is read as 1. An empty or non-numeric text gives 0,
            // which is kCancel.
            if (isCmd) {
                *cmd = static_cast<int>(strtol(text, nullptr, 10) & 0xFF);
            } else {
                // The whole field is zeroed before at most 63 bytes are copied, so the code stays
                // terminated and nothing of a longer earlier one remains.
                memset(code, 0, 64);
                memcpy(code, text, strnlen(text, 63));
            }
            if (content != nullptr) {
                // text points into content here, so its length must be taken and the bytes wiped
                // before xmlFree.
                OPENSSL_cleanse(content, strlen(text));
                xmlFree(content);
            }
        }
    }
    xmlFreeDoc(doc);
    return rc;
}

int CUIMobileMessageCMDHandler::RequestNewCode()
{
    CUISmsCodeWait::Waiting w;
    // No login waits for a code: nothing to wait for either.
    if (!CUISmsCodeWait::Instance()->Peek(&w)) return BuildDataPack(GetFd(), 104, 0, "0", 1);
    char text[256] = {0};
    // Zero or more is the interval to report, so 60 is answered as the text "60"; a negative value
    // is the failure code.
    int interval = CUISmsCodeWait::RequestCode(w, text, sizeof(text));
    if (interval >= 0) {
        const std::string answer = std::to_string(interval);
        return BuildDataPack(GetFd(), 104, 0, answer.c_str(), static_cast<int>(answer.size()));
    }
    // The gateway's channel is unusable or it refused: the waiting login
    // ends with that result on its own connection.
    TvnWriteLog(V4LOG_ERROR, "SMS code request failed %d: %s", interval, text);
    CUISmsCodeWait::Waiting taken;
    // Another login may have taken the place since the Peek, so the gateway is compared. The same
    // one is ended with the failure. A different one is put back, and if the place is occupied
    // again by then, it is ended, as it could no longer receive a code.
    if (CUISmsCodeWait::Instance()->Take(&taken)) {
        if (taken.server.get() == w.server.get()) {
            CUISmsCodeWait::End(taken, interval, text);
        } else if (!CUISmsCodeWait::Instance()->Claim(taken.server.get(), taken.login)) {
            CUISmsCodeWait::End(taken, V4_E_INNER_DATA_ERROR, nullptr);
        }
    }
    BuildDataPack(GetFd(), 104, V4_E_INNER_DATA_ERROR, text, static_cast<int>(strlen(text)));
    return V4_E_INNER_DATA_ERROR;
}

int CUIMobileMessageCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    int cmd = -1;
    int ret = 0;
    const char* failure = nullptr;
    if (data == nullptr || len <= 0) {
        ret = V4_E_INNER_DATA_ERROR;
        failure = "登录请求数据无效!";
    } else {
        std::vector<unsigned char> plain(kPlainRoom, 0);
        int plainLen = 0;
        if (DecData(data, len, plain.data(), &plainLen) != 0 || plainLen < 0 || plainLen >= kPlainRoom) {
            ret = V4_E_INNER_DATA_ERROR;
            failure = "登录数据解密错误";
        } else if (PraseMobileMessageXml(reinterpret_cast<char*>(plain.data()), plainLen, &cmd, m_szMessageCode) !=
                   0) {
            cmd = -1;
            ret = V4_E_INNER_DATA_ERROR;
            failure = "数据解析失败";
        }
        // The decrypted XML contains the code as well, so it is wiped whether or not it could be
        // parsed.
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    if (ret == 0 && (cmd == kCode || cmd == kCancel)) {
        CUISmsCodeWait::Waiting w;
        // Take removes the login from the wait, so a second code or cancel finds nobody; that is
        // logged and returns 0 without a reply.
        if (!CUISmsCodeWait::Instance()->Take(&w)) {
            TvnWriteLog(V4LOG_ERROR, "SMS command %d: no login waits for a code", cmd);
            return 0;
        }
        // The login answers on this connection before the request ends.
        w.login->SetFd(GetFd());
        if (cmd == kCode)
            CUISmsCodeWait::Submit(w, m_szMessageCode, static_cast<int>(strlen(m_szMessageCode)));
        else
            CUISmsCodeWait::End(w, V4_E_LOGIN_CANCELLED, v4_err_desp(V4_E_LOGIN_CANCELLED).c_str());
        // Comes after Submit, which reads the code from this buffer.
        OPENSSL_cleanse(m_szMessageCode, sizeof(m_szMessageCode));
        return 0;
    }
    OPENSSL_cleanse(m_szMessageCode, sizeof(m_szMessageCode));
    if (ret == 0 && cmd == kNewCode) return RequestNewCode();
    // Reached by a command other than 0, 1 or 2, for example 3 or a missing one. It sets failure,
    // which the strlen below needs; the earlier errors have set theirs already.
    if (ret == 0) {
        ret = V4_E_INNER_DATA_ERROR;
        failure = "数据解析失败";
    }
    BuildDataPack(GetFd(), 104, ret, failure, static_cast<int>(strlen(failure)));
    return ret;
}
