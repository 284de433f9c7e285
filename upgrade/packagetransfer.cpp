#include "packagetransfer.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "EasyLibcurl.h"

namespace {

// Larger blocks than libcurl's default: fewer writes.
const long kBufferBytes = 512 * 1024;
const auto kDeadlineSlack = std::chrono::milliseconds(5);

}  // namespace

CPackageTransfer::CPackageTransfer(const std::string& url, const std::string& path, const PackageTransferLimits& limits,
                                   PackageDigest digest)
    : m_url(url), m_path(path), m_limits(limits), m_digest(digest)
{
}

CPackageTransfer::~CPackageTransfer()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
    if (m_curl != nullptr) {
        curl_easy_cleanup(m_curl);
    }
}

bool CPackageTransfer::pastDeadline() const
{
    return std::chrono::steady_clock::now() >= m_deadline;
}

int CPackageTransfer::run()
{
    m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_limits.deadlineSeconds);
    // Truncated, never through a link: the hash covers the file from its
    // first byte.
    m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    m_curl = curl_easy_init();
    if (m_fd < 0 || m_curl == nullptr || !m_digest.start()) {
        return m_fd < 0 ? TRANSFER_FILE : TRANSFER_NETWORK;
    }
    curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(m_curl, CURLOPT_BUFFERSIZE, kBufferBytes);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &CPackageTransfer::HeaderCallback);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CPackageTransfer::WriteCallback);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CPackageTransfer::ProgressCallback);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
    CEasyLibcurl::ApplyVerifiedTls(m_curl, m_limits.stallSeconds);

    for (;;) {
        const int ret = attempt();
        if (ret == TRANSFER_OK) {
            break;
        }
        // Resume only a cut that brought something: a server that keeps
        // failing at once is not asked again.
        if (ret != TRANSFER_NETWORK || m_resumes >= m_limits.maxResumes || m_received == m_attemptStart) {
            return ret;
        }
        m_resumes++;
    }
    return m_digest.finish(&m_digestHex) ? TRANSFER_OK : TRANSFER_NETWORK;
}

int CPackageTransfer::attempt()
{
    if (m_cancelled) {
        return TRANSFER_CANCELLED;
    }
    // Rounded up: libcurl must not give up before the deadline does.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return TRANSFER_DEADLINE;
    }
    m_attemptStart = m_received;
    m_statusChecked = false;
    m_rangeStart = -1;
    m_failure = TRANSFER_OK;
    // Always a range, from the bytes already held (0 on the first attempt).
    const std::string range = std::to_string(m_attemptStart) + "-";
    curl_easy_setopt(m_curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(m_curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_limits.maxBytes - m_attemptStart));
    const CURLcode rc = curl_easy_perform(m_curl);
    if (m_failure != TRANSFER_OK) {
        return m_failure;
    }
    switch (rc) {
    case CURLE_OK:
        // An empty body never reached the write check.
        return m_statusChecked || replyFits() ? TRANSFER_OK : TRANSFER_REPLY;
    case CURLE_OPERATION_TIMEDOUT:
        // libcurl's clock may fire a millisecond early: a time-out that close
        // to the deadline is the deadline, not a stalled network.
        return std::chrono::steady_clock::now() + kDeadlineSlack >= m_deadline ? TRANSFER_DEADLINE : TRANSFER_NETWORK;
    case CURLE_FILESIZE_EXCEEDED:
        return TRANSFER_TOO_LARGE;
    case CURLE_HTTP_RETURNED_ERROR:
        return TRANSFER_REPLY;
    default:
        return TRANSFER_NETWORK;
    }
}

// The reply holds the bytes asked for: the whole file from a first request,
// or a part starting exactly where the file ends.
bool CPackageTransfer::replyFits()
{
    long code = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code);
    const bool whole = code == 200 && m_attemptStart == 0;
    const bool part = code == 206 && m_rangeStart >= 0 && static_cast<unsigned long long>(m_rangeStart) == m_attemptStart;
    if (!whole && !part) {
        return false;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        m_total = m_attemptStart + static_cast<unsigned long long>(length);
    }
    return true;
}

size_t CPackageTransfer::write(const char* data, size_t size)
{
    if (!m_statusChecked) {
        if (!replyFits()) {
            m_failure = TRANSFER_REPLY;
            return 0;
        }
        m_statusChecked = true;
    }
    if (m_cancelled) {
        m_failure = TRANSFER_CANCELLED;
        return 0;
    }
    // A reply without a length is counted as it comes.
    if (m_received + size > m_limits.maxBytes) {
        m_failure = TRANSFER_TOO_LARGE;
        return 0;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_failure = TRANSFER_FILE;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    m_digest.feed(data, size);
    m_received += size;
    if (m_hook) {
        m_hook();
    }
    return size;
}

size_t CPackageTransfer::HeaderCallback(char* line, size_t size, size_t count, void* self)
{
    CPackageTransfer* transfer = static_cast<CPackageTransfer*>(self);
    const size_t n = size * count;
    static const char kName[] = "content-range: bytes ";
    const size_t nameLength = sizeof(kName) - 1;
    if (n > nameLength && strncasecmp(line, kName, nameLength) == 0) {
        const std::string value(line + nameLength, n - nameLength);
        char* end = nullptr;
        errno = 0;
        // Digits only: strtoull would also take a sign or blanks.
        const bool digit = value[0] >= '0' && value[0] <= '9';
        const unsigned long long start = digit ? strtoull(value.c_str(), &end, 10) : 0;
        transfer->m_rangeStart = digit && errno == 0 && *end == '-' && start <= (1ULL << 62) ? static_cast<long long>(start) : -1;
    }
    return n;
}

size_t CPackageTransfer::WriteCallback(char* data, size_t size, size_t count, void* self)
{
    return static_cast<CPackageTransfer*>(self)->write(data, size * count);
}

int CPackageTransfer::ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    CPackageTransfer* transfer = static_cast<CPackageTransfer*>(self);
    if (transfer->m_cancelled) {
        transfer->m_failure = TRANSFER_CANCELLED;
        return 1;
    }
    if (transfer->pastDeadline()) {
        transfer->m_failure = TRANSFER_DEADLINE;
        return 1;
    }
    return 0;
}
