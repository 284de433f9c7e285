/*
 * Performs one blocking HTTP or HTTPS transfer per CUrlHTTPClient() call. The time budget is
 * settled first, then the request head is turned into libcurl options, and during the transfer
 * libcurl calls back to fill the response head and body, to set up TLS trust and to ask whether to
 * stop. The deadline belongs to the calling thread, while the limits and the cancel flag are
 * shared by the process. An operation calls StartOperationDeadline() before its first request and
 * ClearOperationDeadline() at its end, or later transfers on that thread would be held to the old
 * deadline.
 */
#include "CUrlUtil.h"

#include <TvnLog.h>
#include <QGConfig.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <strings.h>


// The host's trusted-certificate list: 1 when the DER certificate is pinned.
// Weak: a host without the list pins nothing.
extern "C" int IdAuthHostIsPinnedCert(const unsigned char* der, int len) __attribute__((weak));

// The extern declaration in the header gives this constant external linkage, which a const at
// namespace scope lacks by default.
const char* const kIdAuthCaBundleName = "IdentityServerCA.pem";

namespace {

// Only a file that root owns and nobody else may change adds trust.
bool IsTrustedBundle(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Mode 0644 passes; 0664 and 0646 do not, since group or others could write.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsPinned(X509* leaf)
{
    // The weak function's address is null when the host does not define it, so this test must come
    // before the call.
    if (IdAuthHostIsPinnedCert == nullptr || leaf == nullptr) return false;
    unsigned char* der = nullptr;
    // With der null, i2d_X509() allocates the buffer, which is released below; on failure der
    // stays null and freeing it does nothing.
    int n = i2d_X509(leaf, &der);
    bool pinned = n > 0 && IdAuthHostIsPinnedCert(der, n) == 1;
    OPENSSL_free(der);
    return pinned;
}

// Gives the callback the signature OpenSSL expects, while the header gets by with void* and no
// OpenSSL types.
int VerifyThunk(int preverified, X509_STORE_CTX* ctx) { return IdAuthVerifyCallback(preverified, ctx); }

// libcurl calls this after applying its own TLS options, so the bundle adds to the certificates
// already in the store and the verify callback replaces libcurl's. A missing or unreadable bundle
// does not stop the transfer; it goes on with the other trust sources.
CURLcode SslContextSetUp(CURL*, void* sslCtx, void*)
{
    SSL_CTX* ctx = static_cast<SSL_CTX*>(sslCtx);
    std::string bundle = std::string(GetCfgDirPath()) + kIdAuthCaBundleName;
    if (IsTrustedBundle(bundle)) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        if (X509_STORE_load_file(store, bundle.c_str()) != 1) {
            TvnWriteLog(V4LOG_ERROR, "identity server CA bundle unreadable");
        }
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyThunk);
    return CURLE_OK;
}

}  // namespace

SCurlLimits& CurlLimits()
{
    static SCurlLimits limits;
    return limits;
}

namespace {

using Clock = std::chrono::steady_clock;
// t_deadline has a meaning only while t_hasDeadline is true.
thread_local bool t_hasDeadline = false;
thread_local Clock::time_point t_deadline;
std::atomic<bool> g_cancelled{false};

// Milliseconds left for a transfer: the per-transfer limit, cut to the
// operation's deadline; 0 when it has passed or transfers are cancelled.
long TransferMilliseconds()
{
    if (TransfersCancelled()) return 0;
    return OperationMillisecondsLeft();
}

// libcurl asks this often while a transfer runs: a stop ends it at once.
int TransferProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return TransfersCancelled() ? 1 : 0; }

}  // namespace

void StartOperationDeadline()
{
    // The steady clock keeps the deadline unaffected by changes of the system time.
    t_deadline = Clock::now() + std::chrono::seconds(CurlLimits().totalSeconds);
    t_hasDeadline = true;
}

void ClearOperationDeadline() { t_hasDeadline = false; }

long OperationMillisecondsLeft()
{
    long limit = CurlLimits().totalSeconds * 1000;
    if (!t_hasDeadline) return limit;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // With a 200 s limit, 150 s into an operation leaves 50000 ms for the next transfer.
    return left < limit ? static_cast<long>(left) : limit;
}

void SetTransfersCancelled(bool cancelled) { g_cancelled = cancelled; }

bool TransfersCancelled() { return g_cancelled; }

int IdAuthVerifyCallback(int preverified, void* storeCtx)
{
    // OpenSSL may call this several times for one chain, and each error is judged separately. A
    // pinned self-signed leaf passes the trust error, but if it has also expired, that error is
    // not in the list and still fails the handshake.
    if (preverified == 1) return 1;
    X509_STORE_CTX* ctx = static_cast<X509_STORE_CTX*>(storeCtx);
    int err = X509_STORE_CTX_get_error(ctx);
    bool untrusted = err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                     err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                     err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || err == X509_V_ERR_CERT_UNTRUSTED ||
                     err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    // Entry 0 of the chain is the leaf. The pin is checked against it even when the error concerns
    // an issuer higher up; without a built chain the certificate under verification is used.
    X509* leaf = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : X509_STORE_CTX_get0_cert(ctx);
    if (untrusted && IsPinned(leaf)) {
        // The verdict libcurl reads after the handshake must agree.
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    return 0;
}

size_t curl_recv_string_data(void* data, size_t size, size_t count, void* body)
{
    // A return value other than the byte count makes libcurl abort the transfer with a write
    // error; the size cap below relies on this too.
    if (data == nullptr || body == nullptr) return static_cast<size_t>(-1);
    std::string* text = static_cast<std::string*>(body);
    size_t n = size * count;
    // The size counts what body already held and the bytes after decompression, so a small
    // compressed reply cannot expand past the cap.
    if (text->size() + n > CurlLimits().maxBody) {
        TvnWriteLog(V4LOG_ERROR, "CUrlHTTPClient reply body over %zu bytes", CurlLimits().maxBody);
        return 0;
    }
    text->append(static_cast<const char*>(data), n);
    return n;
}

size_t curl_recv_header_data(void* data, size_t size, size_t count, void* response)
{
    // Called once per header line. The full count is returned on every path, so a line that cannot
    // be parsed is skipped without ending the transfer.
    size_t n = size * count;
    if (data == nullptr || response == nullptr) return n;
    CHttpResponseHead* head = static_cast<CHttpResponseHead*>(response);
    std::string line(static_cast<const char*>(data), n);
    if (n >= 4 && strncasecmp(line.c_str(), "HTTP/1.", 7) == 0) {
        // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, giving version "HTTP/1.1" and status
        // "200".
        size_t sp1 = line.find(' ');
        head->SetVersion(line.substr(0, sp1).c_str());
        if (sp1 == std::string::npos) return n;
        size_t sp2 = line.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) return n;
        head->SetStatusCode(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
        head->SetReadon(line.substr(sp2 + 1).c_str());
        return n;
    }
    size_t colon = line.find(": ");
    if (colon == std::string::npos) return n;
    std::string value = line.substr(colon + 2);
    // Cuts the closing CR LF: "Content-Type: text/html" splits at 12 and yields "text/html". The
    // size test prevents a wrap-around on a value shorter than two bytes.
    value.resize(value.size() >= 2 ? value.size() - 2 : 0);
    std::string name = line.substr(0, colon);
    // A new name past the cap is dropped; known names still update.
    if (head->FieldCount() >= CurlLimits().maxFields && head->GetHeadField(name.c_str()) == nullptr) return n;
    head->SetHeadField(name.c_str(), value.c_str());
    return n;
}

int CUrlHTTPClient(std::string url, CHttpRequestHead& request, CHttpResponseHead& response, std::string& body,
                   const char* postData, int* curlCode)
{
    long milliseconds = TransferMilliseconds();
    // Preset so that the early returns below also leave a failure code for the caller.
    if (curlCode != nullptr) *curlCode = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
    // Must be caught here, because libcurl takes a time-out of 0 as no time-out at all.
    if (milliseconds == 0) {
        TvnWriteLog(V4LOG_ERROR, "CUrlHTTPClient faild, iRet=%d", -2);
        return -2;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CUrlHTTPClient faild, iRet=%d", -1);
        return -1;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (strcasecmp(request.GetMethod(), "POST") == 0) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy the data, so postData must stay valid until the transfer ends. The
        // empty string stands in for null, since libcurl would otherwise try to read the body from
        // its read callback.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postData ? postData : "");
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 0L);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    std::list<_Http_Message_Field_st_> fields;
    request.GetHeadFieldList(fields);
    curl_slist* list = nullptr;
    for (const auto& f : fields) {
        // "Name;" is libcurl's form of a field sent with an empty value.
        std::string line = f.sFieldVaule.empty() ? f.sFieldName + ";" : f.sFieldName + ": " + f.sFieldVaule;
        // On failure curl_slist_append() returns null and leaves the old list intact, so list is
        // kept to be sent and freed.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next != nullptr) list = next;
    }
    if (list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip,deflate");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_recv_string_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curl_recv_header_data);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    long connectMs = CurlLimits().connectSeconds * 1000;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds);
    // With 10 s left of the operation, the 15 s connect limit is cut to 10 s.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs < milliseconds ? connectMs : milliseconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, TransferProgress);
    // libcurl calls the progress function only when NOPROGRESS is 0; without this a cancel could
    // not interrupt a running transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is handed to the caller as a completed transfer with its 3xx status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Verification stays on whatever the https flag says.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The host name check is separate from the verify callback, so a pinned certificate must still
    // name the host. TLS 1.2 below is the lowest version accepted.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SslContextSetUp);
    // The callbacks run inside this call. After a failure, body and response may hold the part
    // received so far.
    CURLcode rc = curl_easy_perform(curl);
    if (curlCode != nullptr) *curlCode = static_cast<int>(rc);
    int result = 0;
    if (rc != CURLE_OK) {
        TvnWriteLog(V4LOG_ERROR, "CUrlHTTPClient curl_easy_perform return %d", static_cast<int>(rc));
        TvnWriteLog(V4LOG_ERROR, "CUrlHTTPClient faild, iRet=%d", -2);
        result = -2;
    }
    // The handle refers to this list without copying it, so it can be freed only once the transfer
    // is over.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return result;
}
