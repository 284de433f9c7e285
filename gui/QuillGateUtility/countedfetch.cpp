/*
 * Runs a transfer through a libcurl multi handle on the calling thread and counts the body bytes
 * without keeping them. fetch drives the loop, libcurl calls onBody for each piece, and report
 * passes the running count to the caller's callback. The stop flag is shared with other threads;
 * once set it is never cleared, so the object then serves no further transfer.
 */
#include "countedfetch.h"

#include <chrono>
#include <cstdio>

#include "EasyLibcurl.h"

namespace {

// A large read buffer: fewer reads at link speed than libcurl's 16 KB.
const long kBufferBytes = 512 * 1024;
// How long one wait for the socket lasts before the stop flag is looked at
// again (a stop wakes the wait at once; this only bounds a lost wake-up).
const int kPollMs = 200;

// The steady clock is not moved by changes of the system time, so report intervals stay true.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CCountedFetch::CCountedFetch() : m_multi(curl_multi_init()), m_easy(curl_easy_init())
{
    if (m_easy == nullptr) {
        return;
    }
    // libcurl must not use signals for its timeouts, as the fetch may run on any thread.
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, kBufferBytes);
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &CCountedFetch::onBody);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
    // Without this an HTTP error page would be counted as a successful body.
    curl_easy_setopt(m_easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_error);
}

void CCountedFetch::setLimits(int stallSeconds, int totalSeconds)
{
    if (m_easy != nullptr) {
        CEasyLibcurl::ApplyVerifiedTls(m_easy, stallSeconds);
        curl_easy_setopt(m_easy, CURLOPT_TIMEOUT, static_cast<long>(totalSeconds));
    }
}

CCountedFetch::~CCountedFetch()
{
    if (m_easy != nullptr) {
        curl_easy_cleanup(m_easy);
    }
    if (m_multi != nullptr) {
        curl_multi_cleanup(m_multi);
    }
}

void CCountedFetch::stop()
{
    // The flag is set before the wake-up, so the woken loop already sees it.
    m_stopped = true;
    if (m_multi != nullptr) {
        curl_multi_wakeup(m_multi);
    }
}

size_t CCountedFetch::onBody(char*, size_t size, size_t count, void* self)
{
    auto* fetch = static_cast<CCountedFetch*>(self);
    if (fetch->m_stopped) {
        return 0;  // ends the transfer with a write error
    }
    fetch->m_received += size * count;
    fetch->report(false);
    return size * count;
}

void CCountedFetch::report(bool last)
{
    const int64_t now = nowMs();
    // With kReportMs at 20, a piece arriving 5 ms after the last report is counted but not
    // reported; the last report always passes.
    if (!last && now - m_lastReportMs < kReportMs) {
        return;
    }
    m_lastReportMs = now;
    curl_off_t total = -1;
    // The size stays at or below 0 when the server announced none. The callback then gets 0 during
    // the transfer and the received count at the end.
    curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*m_report)(m_received, total > 0 ? static_cast<uint64_t>(total) : (last ? m_received : 0));
}

CCountedFetch::Result CCountedFetch::fetch(const std::string& url, const Progress& onProgress)
{
    if (m_multi == nullptr || m_easy == nullptr) {
        return FETCH_FAILED;
    }
    m_error[0] = '\0';
    m_report = &onProgress;
    m_received = 0;
    m_lastReportMs = nowMs();
    curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str());
    curl_multi_add_handle(m_multi, m_easy);
    CURLcode code = CURLE_OK;
    bool ended = false;
    while (!ended && !m_stopped) {
        int running = 0;
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                ended = true;
            }
        }
        if (!ended && running == 0) {
            code = CURLE_RECV_ERROR;  // gone without a result: never seen, but no endless loop
            break;
        }
        if (!ended) {
            curl_multi_poll(m_multi, nullptr, 0, kPollMs, nullptr);
        }
    }
    // The handle must leave the multi handle before a later fetch can add it again; the multi
    // handle keeps the connection for reuse.
    curl_multi_remove_handle(m_multi, m_easy);
    Result result = FETCH_DONE;
    // A stop outranks the transfer's own result, because ending it through onBody also yields a
    // write error.
    if (m_stopped) {
        result = FETCH_STOPPED;
    } else if (code != CURLE_OK) {
        if (m_error[0] == '\0') {
            snprintf(m_error, sizeof(m_error), "%s", curl_easy_strerror(code));
        }
        result = FETCH_FAILED;
    } else {
        report(true);
    }
    // onProgress belongs to the caller, so the pointer must not outlive this call.
    m_report = nullptr;
    return result;
}
