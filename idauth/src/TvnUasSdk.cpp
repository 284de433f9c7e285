#include "TvnUasSdk.h"

#include <cJSON.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>

#include "CUrlUtil.h"
#include "IdentityAuthent.h"
#include "IdentityAuthentFactory.h"
#include "IdentityAuthentResult.h"
#include "TvnCryptoUtility.h"

namespace {

// libcurl's first global set-up (through libssh2) registers every engine
// OpenSSL knows as the default for all its algorithms. Done when the library
// is loaded, before the host loads the device's engine, it cannot make the
// device the process's default digest and key engine.
[[maybe_unused]] const CURLcode g_curlReady = curl_global_init(CURL_GLOBAL_ALL);

// The session store and the facade's device state are process-wide: one
// operation at a time, whichever thread of the host calls. A caller waits
// for its turn only until its own operation's deadline, and not at all once
// the host cancels.
class COperationGate {
public:
    enum EResult { kEntered, kTimedOut, kCancelled };

    EResult Enter()
    {
        std::unique_lock<std::mutex> l(m_lock);
        for (;;) {
            if (TransfersCancelled()) return kCancelled;
            if (!m_busy) break;
            long left = OperationMillisecondsLeft();
            if (left <= 0) return kTimedOut;
            m_free.wait_for(l, std::chrono::milliseconds(left));
        }
        m_busy = true;
        return kEntered;
    }
    void Leave()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_busy = false;
        }
        m_free.notify_one();
    }
    // Wakes the waiting callers so that they see a cancel.
    void WakeAll()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
        }
        m_free.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_free;
    bool m_busy = false;
};

COperationGate& OperationGate()
{
    static COperationGate gate;
    return gate;
}

bool OneOf(const std::string& name, std::initializer_list<const char*> names)
{
    for (const char* n : names) {
        if (strcasecmp(n, name.c_str()) == 0) return true;
    }
    return false;
}

bool HasMembers(cJSON* item)
{
    int type = item ? item->type & 0xff : 0;
    return item != nullptr && (type == JSON_OBJECT || type == JSON_ARRAY) && item->child != nullptr;
}

// Every text of a tree wiped: the request carries passwords and PINs.
void WipeTexts(cJSON* item)
{
    for (; item != nullptr; item = item->next) {
        if (item->valuestring != nullptr) OPENSSL_cleanse(item->valuestring, strlen(item->valuestring));
        WipeTexts(item->child);
    }
}

struct SJsonTree {
    cJSON* root = nullptr;
    ~SJsonTree()
    {
        WipeTexts(root);
        cJSON_Delete(root);
    }
};

// The steps of one operation; the answer text in answer.
int RunOperation(const char* request, std::string& answer)
{
    IdentityAuthentResult result;
    SJsonTree tree;
    tree.root = cJSON_Parse(request);
    if (tree.root == nullptr) {
        answer = FailureAnswer(-1, "参数错误：解析认证JSON参数失败");
        return -1;
    }
    const char* authTypeText = JsonString(tree.root, "authType");
    if (authTypeText == nullptr) {
        answer = FailureAnswer(-1, "参数错误：authType认证类型为空");
        return -1;
    }
    std::string authType = authTypeText;
    IdentityAuthentFactory* store = IdentityAuthentFactory::Instance();
    std::string url;
    if (!OneOf(authType, {"changeKeyPassword", "offlineScanCode", "queryHaveCert", "queryCertInfo", "openDevice"})) {
        const char* urlText = JsonString(tree.root, "authUrl");
        if (urlText == nullptr || *urlText == '\0') {
            answer = FailureAnswer(-1, "参数错误：authUrl服务器URL为空");
            return -1;
        }
        url = urlText;
        if (url.back() == '/') url.pop_back();
        store->setHttps(url.find("https") != std::string::npos);
        store->SetServerUrl(url);
        if (store->getSid().empty()) {
            int rc = store->getServerSalt();
            if (rc != 0) {
                answer = FailureAnswer(rc, store->getError());
                return rc;
            }
        }
    }
    std::unique_ptr<IdentityAuthent> provider(store->createIdentityAuthentProvider(authType));
    if (!provider) {
        answer = FailureAnswer(-1, "参数错误：不支持的authType认证类型");
        return -1;
    }
    bool deviceQuery = OneOf(authType, {"queryHaveCert", "queryCertInfo"});
    if (!deviceQuery && !OneOf(authType, {"changeKeyPassword", "offlineScanCode"})) {
        if (provider->getParam("sid").empty()) provider->setParam("sid", store->getSid());
        provider->setServerUrl(url);
    }
    if (!deviceQuery && !OneOf(authType, {"queryIdCertification", "getAuthMethods", "logout", "GetUserAPPList",
                                          "getDynamicCode", "getImageCode"})) {
        cJSON* param = JsonMember(tree.root, "authParam");
        if (!HasMembers(param)) {
            answer = FailureAnswer(-1, "参数错误：authParam认证参数为空");
            return -1;
        }
        if (provider->parseParam(param) != 0) {
            answer = FailureAnswer(-1, provider->getError());
            return -1;
        }
    }
    int rc = provider->verify(result);
    if (rc != 0) {
        answer = FailureAnswer(rc, provider->getError());
        return rc;
    }
    result.toJsonString(answer, authType);
    // The exchange succeeded: a verdict of the server travels in the
    // answer's "errcode", which is what callers read.
    return 0;
}

}  // namespace

extern "C" int TvnUasSdkInit(void)
{
    OpenSSL_add_all_algorithms();
    ENGINE_load_builtin_engines();
    ERR_load_crypto_strings();
    curl_global_init(CURL_GLOBAL_ALL);
    CTvnCryptoUtility::Instance()->Init();
    return 0;
}

extern "C" int TvnUasIdentifyAuth(const char* request, char** answer)
{
    if (answer == nullptr) return -1;
    std::string text;
    int rc;
    if (request == nullptr) {
        text = FailureAnswer(-1, "");
        rc = -1;
    } else {
        // The deadline covers the wait for a turn too.
        StartOperationDeadline();
        COperationGate::EResult entered = OperationGate().Enter();
        if (entered == COperationGate::kEntered) {
            rc = RunOperation(request, text);
            OperationGate().Leave();
        } else {
            rc = -2;
            text = FailureAnswer(rc, entered == COperationGate::kCancelled ? "请求取消：服务正在停止"
                                                                           : "请求超时：身份服务器的前一请求未结束");
        }
        ClearOperationDeadline();
    }
    *answer = static_cast<char*>(malloc(text.size() + 1));
    if (*answer != nullptr) memcpy(*answer, text.c_str(), text.size() + 1);
    return rc;
}

extern "C" void TvnUasSdkCancel(int cancelled)
{
    SetTransfersCancelled(cancelled != 0);
    OperationGate().WakeAll();
}

extern "C" int TvnUasSdkFree(void* answer)
{
    free(answer);
    return 0;
}
