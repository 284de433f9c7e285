/*
 * Runs HTTP requests on one libcurl handle that lives as long as the object, so options set once
 * stay in force for later requests until changed. Get, Post and DownloadToFile record a request
 * kind before Perform blocks for the transfer. Meanwhile libcurl calls the static callbacks, which
 * use that kind to send body bytes to memory or to the open file, and header lines to m_header.
 * m_lastResult holds the latest recorded outcome, which GetError turns into text. A stop flag has
 * to be set before the request, because Perform looks for it just before the transfer.
 */
#include "EasyLibcurl.h"

#include <strings.h>

#include <cstring>

#include <QByteArray>

#include "rootsettings.h"

// The handle keeps raw pointers to m_response and m_header, so the object must stay at one
// address; the deleted copy operations keep that rule.
CEasyLibcurl::CEasyLibcurl() : m_curl(curl_easy_init()), m_response{std::string(), this}, m_header(this)
{
    if (m_curl != nullptr) {
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CEasyLibcurl::WriteCallback);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_response);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &CEasyLibcurl::HeaderCallback);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &m_header);
        // Without this option libcurl may use signals for name lookup timeouts, which is dangerous
        // in a program with several threads.
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    }
}

CEasyLibcurl::~CEasyLibcurl()
{
    // The list goes first, because ClearHeaderList still sets an option on the handle.
    ClearHeaderList();
    if (m_curl != nullptr) {
        curl_easy_cleanup(m_curl);
    }
}

bool CEasyLibcurl::SetCurlPort(int port)
{
    if (port == m_port) {
        return true;
    }
    m_port = port;
    m_lastResult = curl_easy_setopt(m_curl, CURLOPT_PORT, static_cast<long>(port));
    return m_lastResult == CURLE_OK;
}

bool CEasyLibcurl::SetTimeout(int seconds)
{
    // A negative value is refused without touching m_lastResult. Zero passes and means no overall
    // time limit to libcurl.
    if (seconds < 0) {
        return false;
    }
    m_lastResult = curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, static_cast<long>(seconds));
    return m_lastResult == CURLE_OK;
}

bool CEasyLibcurl::SetConnectTimeout(int seconds)
{
    if (seconds < 0) {
        return false;
    }
    // Get and the sized Post overwrite this value with m_stallSeconds through SetVerifiedTls.
    m_lastResult = curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(seconds));
    return m_lastResult == CURLE_OK;
}

bool CEasyLibcurl::SetUserAgent(const char* agent)
{
    if (agent == nullptr || agent[0] == '\0') {
        return false;
    }
    // libcurl copies the string, so agent needs to live only for this call.
    m_lastResult = curl_easy_setopt(m_curl, CURLOPT_USERAGENT, agent);
    return m_lastResult == CURLE_OK;
}

bool CEasyLibcurl::SetResumeFrom(int offset)
{
    if (offset < 0) {
        return false;
    }
    m_lastResult = curl_easy_setopt(m_curl, CURLOPT_RESUME_FROM, static_cast<long>(offset));
    return m_lastResult == CURLE_OK;
}

bool CEasyLibcurl::SetResumeFromLarge(long long offset)
{
    if (offset < 0) {
        return false;
    }
    // curl_off_t carries offsets past 2 GB, which the int parameter of SetResumeFrom cannot
    // express.
    m_lastResult = curl_easy_setopt(m_curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    return m_lastResult == CURLE_OK;
}

bool CEasyLibcurl::AddHeader(const char* key, const char* value)
{
    if (key == nullptr || key[0] == '\0' || value == nullptr || value[0] == '\0') {
        m_lastResult = CURLE_BAD_FUNCTION_ARGUMENT;
        return false;
    }
    // "Accept" and "text/html" become the line "Accept: text/html".
    std::string line = std::string(key) + ": " + value;
    // On failure the append returns null and leaves the old list intact. Storing the result
    // straight into m_headers would lose that list.
    struct curl_slist* list = curl_slist_append(m_headers, line.c_str());
    if (list == nullptr) {
        m_lastResult = CURLE_OUT_OF_MEMORY;
        return false;
    }
    m_headers = list;
    // The handle stores only the list pointer, so m_headers has to stay allocated for as long as
    // requests may use it.
    m_lastResult = curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
    return m_lastResult == CURLE_OK;
}

void CEasyLibcurl::ClearHeaderList()
{
    if (m_headers != nullptr) {
        // The handle must let go of the list before it is freed, or the next request would read
        // freed memory.
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(m_headers);
        m_headers = nullptr;
    }
}

bool CEasyLibcurl::SetCookie(const char* cookie)
{
    if (cookie == nullptr) {
        m_lastResult = CURLE_BAD_FUNCTION_ARGUMENT;
        return false;
    }
    m_lastResult = curl_easy_setopt(m_curl, CURLOPT_COOKIE, cookie);
    return m_lastResult == CURLE_OK;
}

bool CEasyLibcurl::SetCookieFile(const char* path)
{
    if (path == nullptr) {
        m_lastResult = CURLE_BAD_FUNCTION_ARGUMENT;
        return false;
    }
    m_lastResult = curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, path);
    return m_lastResult == CURLE_OK;
}

void CEasyLibcurl::SetCallback(CLibcurlCallback* cb, void* param)
{
    // Neither pointer is owned: both must stay usable during later transfers. A null cb turns
    // reporting off.
    m_callback = cb;
    m_callbackParam = param;
}

// Server certificate and host name checked against the system store plus the
// administrator's CA bundle, TLS 1.2 or later, and no transfer hangs.
void CEasyLibcurl::ApplyVerifiedTls(CURL* curl, int stallSeconds)
{
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    QByteArray bundle = RootSettings::value(QStringLiteral("ca_bundle")).toLocal8Bit();
    if (!bundle.isEmpty()) {
        // The administrator's bundle takes the place of libcurl's default CA file, so the system
        // directory is named too and the usual authorities stay accepted. libcurl copies both
        // strings, so bundle may end with this function.
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.constData());
        curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(stallSeconds));
    // These two work as a pair: a transfer averaging under 1 byte per second for stallSeconds is
    // ended, while a slow one that keeps moving may take as long as it needs.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallSeconds));
}

void CEasyLibcurl::SetVerifiedTls()
{
    ApplyVerifiedTls(m_curl, m_stallSeconds);
}

bool CEasyLibcurl::Perform()
{
    if (m_stop != nullptr) {
        // libcurl calls the progress function only while NOPROGRESS is 0. Without these options a
        // Get or Post would never read the stop flag.
        curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CEasyLibcurl::ProgressCallback);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    }
    m_lastResult = curl_easy_perform(m_curl);
    return m_lastResult == CURLE_OK;
}

bool CEasyLibcurl::Get(const char* url)
{
    if (url == nullptr) {
        m_lastResult = CURLE_BAD_FUNCTION_ARGUMENT;
        return false;
    }
    // Switches the handle back from the POST mode an earlier request may have left.
    curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(m_curl, CURLOPT_URL, url);
    // libcurl unpacks the answer before WriteCallback sees it, so the body limit counts unpacked
    // bytes.
    curl_easy_setopt(m_curl, CURLOPT_ACCEPT_ENCODING, "gzip,deflate");
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, 10L);
    SetVerifiedTls();
    m_requestKind = REQUEST_GET;
    // WriteCallback appends, so the previous answer has to be cleared before the transfer starts.
    m_response.body.clear();
    return Perform();
}

bool CEasyLibcurl::Post(const char* url, const char* data)
{
    if (url == nullptr || data == nullptr) {
        m_lastResult = CURLE_BAD_FUNCTION_ARGUMENT;
        return false;
    }
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(m_curl, CURLOPT_URL, url);
    m_requestKind = REQUEST_POST;
    m_response.body.clear();
    return Perform();
}

bool CEasyLibcurl::Post(const char* url, const char* data, size_t size)
{
    if (url == nullptr || data == nullptr || size == 0) {
        m_lastResult = CURLE_BAD_FUNCTION_ARGUMENT;
        return false;
    }
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    // libcurl reads the body from data without copying it, so the buffer must stay valid until
    // Perform returns. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(m_curl, CURLOPT_ACCEPT_ENCODING, "gzip,deflate");
    SetVerifiedTls();
    curl_easy_setopt(m_curl, CURLOPT_URL, url);
    m_requestKind = REQUEST_POST;
    m_response.body.clear();
    return Perform();
}

// The body goes into the file at path; progress reaches the callback.
bool CEasyLibcurl::DownloadToFile(const char* url, const char* path)
{
    if (url == nullptr || path == nullptr) {
        m_lastResult = CURLE_BAD_FUNCTION_ARGUMENT;
        return false;
    }
    // Opening empties an existing file before anything is received, and a failed transfer leaves
    // the bytes that arrived on disk.
    m_file = fopen(path, "wb");
    if (m_file == nullptr) {
        m_lastResult = CURLE_WRITE_ERROR;
        return false;
    }
    curl_easy_setopt(m_curl, CURLOPT_URL, url);
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CEasyLibcurl::ProgressCallback);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
    m_requestKind = REQUEST_FILE;
    bool ok = Perform();
    // Buffered bytes are written out by fclose, so a full disk may show only here. If the transfer
    // had already failed, its own error code is kept.
    if (fclose(m_file) != 0 && ok) {
        m_lastResult = CURLE_WRITE_ERROR;
        ok = false;
    }
    m_file = nullptr;
    // Progress calls are switched off again so that they do not carry over into later requests;
    // Perform turns them on when a stop flag is set.
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 1L);
    return ok;
}

std::string CEasyLibcurl::GetRedirectUrl(const char* url)
{
    if (url == nullptr) {
        return std::string();
    }
    curl_easy_setopt(m_curl, CURLOPT_URL, url);
    Perform();
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
    char* redirect = nullptr;
    if (curl_easy_getinfo(m_curl, CURLINFO_REDIRECT_URL, &redirect) != CURLE_OK || redirect == nullptr) {
        return std::string();
    }
    // The redirect text belongs to the handle, so it is copied before another request can replace
    // it.
    return std::string(redirect);
}

size_t CEasyLibcurl::WriteCallback(char* data, size_t size, size_t count, void* userdata)
{
    Response* response = static_cast<Response*>(userdata);
    size_t n = size * count;
    CEasyLibcurl* self = response->owner;
    if (self->m_requestKind == REQUEST_GET || self->m_requestKind == REQUEST_POST) {
        // With a limit of 1000, 900 bytes held and a block of 200, the sum 1100 is too large: the
        // block is dropped and the 900 bytes stay in body.
        if (self->m_bodyLimit != 0 && response->body.size() + n > self->m_bodyLimit) {
            return 0;  // ends the transfer with a write error
        }
        response->body.append(data, n);
        return n;
    }
    if (self->m_requestKind == REQUEST_FILE && self->m_file != nullptr) {
        // With an item size of 1, fwrite returns a byte count. A short write therefore differs
        // from n, and libcurl ends the transfer.
        return fwrite(data, 1, n, self->m_file);
    }
    return 0;
}

size_t CEasyLibcurl::HeaderCallback(char* line, size_t size, size_t count, void* userdata)
{
    CHttpResponseHeader* header = static_cast<CHttpResponseHeader*>(userdata);
    size_t n = size * count;
    // libcurl does not end the line with a zero byte, so it is copied by length.
    std::string text(line, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // The comparison length shrinks with short lines, so nothing past the n received bytes is
    // read.
    if (n >= 4 && strncasecmp(line, "HTTP/1.", n < 7 ? n : 7) == 0) {
        size_t first = text.find(' ');
        header->SetVersion(text.substr(0, first).c_str());
        if (first != std::string::npos) {
            // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving the code "404" and
            // the reason "Not Found". The reason may itself contain spaces.
            size_t second = text.find(' ', first + 1);
            if (second != std::string::npos) {
                header->SetStatusCode(text.substr(first + 1, second - first - 1).c_str());
                header->SetReason(text.substr(second + 1).c_str());
            }
        }
        return n;
    }
    // The split is at the first separator, so a value may contain further ones. The blank line
    // that ends the head has none and is passed over.
    size_t sep = text.find(": ");
    if (sep != std::string::npos) {
        std::string name = text.substr(0, sep);
        std::string value = text.substr(sep + 2);
        header->AddHeader(name, value);
    }
    return n;
}

int CEasyLibcurl::ProgressCallback(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                   curl_off_t ulnow)
{
    CEasyLibcurl* self = static_cast<CEasyLibcurl*>(userdata);
    // The flag is checked before the callback, so a stopped transfer reports no further progress.
    if (self->m_stop != nullptr && self->m_stop->load()) {
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    if (self->m_callback != nullptr) {
        self->m_callback->Progress(self->m_callbackParam, static_cast<double>(dltotal), static_cast<double>(dlnow),
                                   static_cast<double>(ultotal), static_cast<double>(ulnow));
    }
    return 0;
}
