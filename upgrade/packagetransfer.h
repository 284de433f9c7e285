// One package transfer through libcurl, run to its end on the calling
// thread: the body is appended to the file as it arrives and hashed on the
// way (the one digest asked for, on a thread of its own); a transfer cut
// short is resumed with a Range request. Every limit holds for the whole
// transfer: size, stall, and one deadline.
#ifndef PACKAGETRANSFER_H
#define PACKAGETRANSFER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "packagedigest.h"

enum PackageTransferStatus {
    TRANSFER_OK = 0,
    TRANSFER_NETWORK = -1,    // connection, TLS, stall, cut (after the resumes)
    TRANSFER_CANCELLED = -2,
    TRANSFER_TOO_LARGE = -3,
    TRANSFER_DEADLINE = -4,
    TRANSFER_FILE = -5,       // the target cannot be opened or written
    TRANSFER_REPLY = -6,      // an HTTP error, or not the part asked for
};

struct PackageTransferLimits {
    int maxResumes = 3;
    unsigned long long maxBytes = 1ULL << 30;
    int stallSeconds = 30;
    int deadlineSeconds = 3600;
};

class CPackageTransfer {
public:
    CPackageTransfer(const std::string& url, const std::string& path, const PackageTransferLimits& limits,
                     PackageDigest digest = DIGEST_SHA256);
    ~CPackageTransfer();
    CPackageTransfer(const CPackageTransfer&) = delete;
    CPackageTransfer& operator=(const CPackageTransfer&) = delete;

    // Called on the transfer's thread after bytes were written (cheap: it
    // should only note that there is news).
    void setProgressHook(std::function<void()> hook) { m_hook = std::move(hook); }

    // Runs the transfer with its resumes; one of PackageTransferStatus.
    int run();
    // From any thread: the transfer ends soon after with TRANSFER_CANCELLED.
    void cancel() { m_cancelled = true; }

    unsigned long long received() const { return m_received; }
    // Whole size when the server named one (0 otherwise).
    unsigned long long total() const { return m_total; }
    int resumes() const { return m_resumes; }
    // Lower-case hex digest of the bytes written; empty before a success.
    const std::string& digestHex() const { return m_digestHex; }

private:
    int attempt();
    bool replyFits();
    size_t write(const char* data, size_t size);
    bool pastDeadline() const;

    static size_t HeaderCallback(char* line, size_t size, size_t count, void* self);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static int ProgressCallback(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

    std::string m_url;
    std::string m_path;
    PackageTransferLimits m_limits;
    std::function<void()> m_hook;
    std::chrono::steady_clock::time_point m_deadline;
    CURL* m_curl = nullptr;
    CPackageDigest m_digest;
    int m_fd = -1;
    int m_resumes = 0;
    int m_failure = TRANSFER_OK;  // set by a callback that stopped the transfer
    bool m_statusChecked = false;
    long long m_rangeStart = -1;  // first byte of a 206 reply
    unsigned long long m_attemptStart = 0;
    std::atomic<bool> m_cancelled{false};
    std::atomic<unsigned long long> m_received{0};
    std::atomic<unsigned long long> m_total{0};
    std::string m_digestHex;
};

#endif
