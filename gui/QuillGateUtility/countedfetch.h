// A GET whose body is only counted, never kept: libcurl reads straight into
// its own buffer and the bytes are dropped there, with no copy and no signal
// per read. Progress goes to a callback at most every few milliseconds, and
// another thread can end a running transfer at once.
#ifndef COUNTEDFETCH_H
#define COUNTEDFETCH_H

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class CCountedFetch {
public:
    // received so far, and the size the server announced (0: unknown).
    using Progress = std::function<void(uint64_t received, uint64_t total)>;
    enum Result { FETCH_DONE = 0, FETCH_FAILED = 1, FETCH_STOPPED = 2 };

    // Progress reports are this far apart at least (and once at the end).
    static const int kReportMs = 20;

    CCountedFetch();
    ~CCountedFetch();
    CCountedFetch(const CCountedFetch&) = delete;
    CCountedFetch& operator=(const CCountedFetch&) = delete;

    // A transfer that moves no byte for stallSeconds fails, and so does one
    // longer than totalSeconds (0: no such limit).
    void setLimits(int stallSeconds, int totalSeconds);
    // One transfer of url on the calling thread; a later call may reuse the
    // connection. FETCH_FAILED covers an HTTP error status too.
    Result fetch(const std::string& url, const Progress& onProgress);
    // From any thread: the running fetch and every later one end with
    // FETCH_STOPPED.
    void stop();
    const char* error() const { return m_error; }

private:
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    void report(bool last);

    CURLM* m_multi;
    CURL* m_easy;
    std::atomic<bool> m_stopped{false};
    const Progress* m_report = nullptr;
    uint64_t m_received = 0;
    int64_t m_lastReportMs = 0;
    char m_error[CURL_ERROR_SIZE] = {0};
};

#endif
