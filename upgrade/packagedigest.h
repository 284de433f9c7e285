// The package's digest, taken on a thread of its own while the transfer
// writes the file: the receiving thread only copies each block into one of
// a few buffers, so hashing overlaps the network and the disk. Blocks are
// hashed in the order they were fed.
#ifndef PACKAGEDIGEST_H
#define PACKAGEDIGEST_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct evp_md_ctx_st;

// Which digest the package's index gives; only that one is taken.
enum PackageDigest {
    DIGEST_SHA256 = 0,
    DIGEST_MD5 = 1,
};

class CPackageDigest {
public:
    explicit CPackageDigest(PackageDigest kind);
    ~CPackageDigest();
    CPackageDigest(const CPackageDigest&) = delete;
    CPackageDigest& operator=(const CPackageDigest&) = delete;

    // Sets the digest up and starts its thread; false when it cannot.
    bool start();
    // Copies the bytes for the thread; waits while every buffer is taken.
    void feed(const char* data, size_t size);
    // Hashes what is left and ends the thread: lower-case hex, or false.
    bool finish(std::string* hex);

private:
    // Bounded: at most this much of the package is held at once.
    static const size_t kBlockBytes = 1 << 20;
    static const int kBlocks = 4;

    void run();
    void stop();
    // Under m_lock: hands the block being filled to the thread.
    void postLocked();

    PackageDigest m_kind;
    evp_md_ctx_st* m_ctx = nullptr;
    std::vector<std::vector<unsigned char>> m_blocks;
    std::deque<int> m_free;
    std::deque<int> m_filled;
    int m_current = -1;  // being filled by the feeding thread
    bool m_ended = false;
    bool m_failed = false;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::thread m_thread;
};

#endif
