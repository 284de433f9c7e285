// One libcurl easy handle for simple HTTP(S) exchanges: GET or POST with the
// body collected in memory and the response head parsed.
#ifndef EASYLIBCURL_H
#define EASYLIBCURL_H

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "EasyLibcurlResHeader.h"

class CLibcurlCallback {
public:
    virtual ~CLibcurlCallback() = default;
    virtual void Progress(void* param, double dltotal, double dlnow, double ultotal, double ulnow) = 0;
};

class CEasyLibcurl {
public:
    enum RequestKind { REQUEST_NONE = 0, REQUEST_FILE = 1, REQUEST_POST = 2, REQUEST_GET = 3 };

    // Limit of the verified transfers (Get, sized Post): connecting, and a
    // transfer that moves no byte, for this long.
    static const int kStallSeconds = 30;

    CEasyLibcurl();
    ~CEasyLibcurl();
    CEasyLibcurl(const CEasyLibcurl&) = delete;
    CEasyLibcurl& operator=(const CEasyLibcurl&) = delete;

    bool SetCurlPort(int port);
    bool SetTimeout(int seconds);
    bool SetConnectTimeout(int seconds);
    bool SetUserAgent(const char* agent);
    bool SetResumeFrom(int offset);
    bool SetResumeFromLarge(long long offset);
    bool AddHeader(const char* key, const char* value);
    void ClearHeaderList();
    bool SetCookie(const char* cookie);
    bool SetCookieFile(const char* path);
    void SetCallback(CLibcurlCallback* cb, void* param);
    void SetStallTimeout(int seconds) { m_stallSeconds = seconds; }
    // The verified-TLS and no-hang options of this class on any easy handle.
    static void ApplyVerifiedTls(CURL* curl, int stallSeconds);
    // Largest body kept in memory; a longer answer fails the request (0: no limit).
    void SetBodyLimit(size_t bytes) { m_bodyLimit = bytes; }

    // Once *stop is true, a running transfer ends within about a second
    // (the flag is read from libcurl's progress calls).
    void SetStopFlag(const std::atomic<bool>* stop) { m_stop = stop; }

    bool Get(const char* url);
    bool Post(const char* url, const char* data);
    bool Post(const char* url, const char* data, size_t size);
    bool DownloadToFile(const char* url, const char* path);
    std::string GetRedirectUrl(const char* url);

    const std::string& GetResponse() const { return m_response.body; }
    const char* GetResponsPtr() const { return m_response.body.c_str(); }
    const char* GetError() const { return curl_easy_strerror(m_lastResult); }
    CHttpResponseHeader& GetResponseHeader() { return m_header; }

private:
    struct Response {
        std::string body;
        CEasyLibcurl* owner;
    };

    static size_t WriteCallback(char* data, size_t size, size_t count, void* userdata);
    static size_t HeaderCallback(char* line, size_t size, size_t count, void* userdata);
    static int ProgressCallback(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                curl_off_t ulnow);
    void SetVerifiedTls();
    bool Perform();

    CURL* m_curl;
    int m_port = 80;
    CURLcode m_lastResult = CURLE_OK;
    Response m_response;
    CHttpResponseHeader m_header;
    int m_requestKind = REQUEST_NONE;
    struct curl_slist* m_headers = nullptr;
    void* m_callbackParam = nullptr;
    CLibcurlCallback* m_callback = nullptr;
    FILE* m_file = nullptr;
    int m_stallSeconds = kStallSeconds;
    size_t m_bodyLimit = 0;
    const std::atomic<bool>* m_stop = nullptr;
};

#endif
