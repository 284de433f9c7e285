/*
 * Passes data from a feeding thread to a hashing thread through a fixed set of buffers. An index
 * moves from m_free to m_current, then to m_filled, and back to m_free once its block is hashed.
 * m_lock guards both queues and the end flag, while a block's bytes are touched without it because
 * one thread at a time owns the index. start() must succeed before feed(), and finish() ends the
 * thread.
 */
#include "packagedigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <system_error>

CPackageDigest::CPackageDigest(PackageDigest kind) : m_kind(kind) {}

CPackageDigest::~CPackageDigest()
{
    // The thread must be gone before the context it hashes with is freed.
    stop();
    EVP_MD_CTX_free(m_ctx);
}

bool CPackageDigest::start()
{
    m_ctx = EVP_MD_CTX_new();
    const EVP_MD* md = m_kind == DIGEST_MD5 ? EVP_md5() : EVP_sha256();
    if (m_ctx == nullptr || EVP_DigestInit_ex(m_ctx, md, nullptr) != 1) {
        return false;
    }
    m_blocks.resize(kBlocks);
    for (int i = 0; i < kBlocks; i++) {
        m_blocks[i].reserve(kBlockBytes);
        m_free.push_back(i);
    }
    // Out of threads is a failed set-up, not an exception leaving the tool's code.
    try {
        // Started last: run() uses the context, the blocks and the queues at once.
        m_thread = std::thread(&CPackageDigest::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CPackageDigest::postLocked()
{
    if (m_current >= 0) {
        m_filled.push_back(m_current);
        m_current = -1;
        m_changed.notify_all();
    }
}

void CPackageDigest::feed(const char* data, size_t size)
{
    while (size > 0) {
        if (m_current < 0) {
            std::unique_lock<std::mutex> g(m_lock);
            // Needs the running thread, as run() is what returns buffers to m_free.
            m_changed.wait(g, [this] { return !m_free.empty(); });
            m_current = m_free.front();
            m_free.pop_front();
            m_blocks[m_current].clear();
        }
        std::vector<unsigned char>& block = m_blocks[m_current];
        // Feeding 1.5 MiB with no block begun copies 1048576 bytes and posts them, then leaves
        // 524288 in a second block for later calls or finish().
        const size_t n = std::min(size, kBlockBytes - block.size());
        block.insert(block.end(), data, data + n);
        data += n;
        size -= n;
        if (block.size() == kBlockBytes) {
            std::lock_guard<std::mutex> g(m_lock);
            postLocked();
        }
    }
}

void CPackageDigest::run()
{
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        m_changed.wait(g, [this] { return !m_filled.empty() || m_ended; });
        // Reached with m_ended set and the queue drained, so no posted block is lost.
        if (m_filled.empty()) {
            return;
        }
        const int index = m_filled.front();
        m_filled.pop_front();
        // Hashing runs unlocked so that the feeder can post and take other buffers meanwhile.
        g.unlock();
        const std::vector<unsigned char>& block = m_blocks[index];
        const bool ok = EVP_DigestUpdate(m_ctx, block.data(), block.size()) == 1;
        g.lock();
        m_failed = m_failed || !ok;
        m_free.push_back(index);
        m_changed.notify_all();
    }
}

// Blocks already posted are still hashed: the thread leaves once none is left.
void CPackageDigest::stop()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool CPackageDigest::finish(std::string* hex)
{
    // Not started, or already finished.
    if (!m_thread.joinable()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The last block is seldom full, so feed() has not posted it.
        if (m_current >= 0 && !m_blocks[m_current].empty()) {
            postLocked();
        }
    }
    stop();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Read without the lock: stop() has joined the thread that sets it.
    if (m_failed || EVP_DigestFinal_ex(m_ctx, digest, &length) != 1) {
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    hex->clear();
    for (unsigned int i = 0; i < length; i++) {
        *hex += kHex[digest[i] >> 4];
        *hex += kHex[digest[i] & 0xf];
    }
    return true;
}
