// Whole-file SM4: the input is cut into large blocks at page-aligned
// offsets, workers encipher them through the SM4 path meant for device
// session keys and write each result at the block's offset of the output.
#include <engutil/FileEnc.h>
#include <engutil/QGSMInterface.h>

#include "FileIo.h"

#include <TvnLog.h>
#include <qg_lock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

const size_t kMiB = 1048576;
const int kDefaultThreads = 4;
const int kMaxThreads = 10;
const int kMaxBlockMiB = 512;
// One SM4 block, the most that padding can add to the data.
const size_t kPad = 16;

// A piece of the input. nSeekPos serves as the offset in both files, and blastflag marks the piece
// that ends the file.
struct SFileEncBlock {
    size_t nSeekPos;
    size_t nBlockLen;
    bool blastflag;
};

// One run over one file. It owns both descriptors and its own copies of key and IV. Workers share
// the queue under m_lock and the m_failed flag; otherwise each fills its own buffer, its own total
// and its own ranges of the output.
class CFileEncJob {
public:
    // Reads exactly 16 bytes from each pointer and looks for no terminator.
    CFileEncJob(bool enc, const char* key, const char* iv) : m_enc(enc)
    {
        memcpy(m_key, key, sizeof(m_key));
        memcpy(m_iv, iv, sizeof(m_iv));
    }
    ~CFileEncJob()
    {
        if (m_fr >= 0) close(m_fr);
        if (m_fw >= 0) close(m_fw);
        memset(m_key, 0, sizeof(m_key));
    }
    CFileEncJob(const CFileEncJob&) = delete;
    CFileEncJob& operator=(const CFileEncJob&) = delete;

    int Run(const char* inPath, const char* outPath, int threads, size_t blockSize);

private:
    void Cut(size_t size, size_t blockSize);
    bool Pop(SFileEncBlock* block);
    void Work(size_t* total);
    bool Process(const SFileEncBlock& b, std::vector<unsigned char>& out, size_t* total);
    int Fail(int result);

    bool m_enc;
    char m_key[16];
    char m_iv[16];
    int m_fr = -1;
    int m_fw = -1;
    std::string m_outPath;
    qg_criticalsection m_lock;
    std::deque<SFileEncBlock> m_queue;
    std::atomic<bool> m_failed{false};
};

// Blocks in file order. A short tail joins the block before it: below 16
// bytes when encrypting, up to 16 (a lone padding block) when decrypting,
// so that a decryption cuts an encrypted file where its encryption did.
void CFileEncJob::Cut(size_t size, size_t blockSize)
{
    size_t absorb = m_enc ? kPad - 1 : kPad;
    for (size_t pos = 0; pos < size;) {
        size_t len = size - pos < blockSize ? size - pos : blockSize;
        // With 1 MiB blocks, encrypting 1048586 bytes leaves a tail of 10, which joins the first
        // block. Padded to 1048592 bytes, the result leaves 16 on decryption, which are absorbed
        // too, so both directions use one block. The cuts agree only if both runs use the same
        // block size.
        if (size - pos - len <= absorb) len = size - pos;
        m_queue.push_back({pos, len, pos + len == size});
        pos += len;
    }
}

// Copies the block out while holding the lock, so no two workers get the same one. False means the
// queue is empty, and as Cut fills it before the workers start, it stays empty.
bool CFileEncJob::Pop(SFileEncBlock* block)
{
    m_lock.Lock();
    bool any = !m_queue.empty();
    if (any) {
        *block = m_queue.front();
        m_queue.pop_front();
    }
    m_lock.UnLock();
    return any;
}

bool CFileEncJob::Process(const SFileEncBlock& b, std::vector<unsigned char>& out, size_t* total)
{
    if (b.blastflag)
        TvnWriteLog(V4LOG_DEBUG, "FileEncFun pop loop=%ld, nMmapLen=%ld\n", static_cast<long>(b.nSeekPos),
                    static_cast<long>(b.nBlockLen));
    const unsigned char* in = engutil::QG_MapViewFile(m_fr, b.nSeekPos, b.nBlockLen);
    if (!in) {
        TvnWriteLog(V4LOG_ERROR, "FileEncFunc read file failed !offset =%ld", static_cast<long>(b.nSeekPos));
        return false;
    }
    // Leaves room for padding. The vector belongs to the worker and is reused from block to block.
    // outLen goes in as the capacity and comes back as the length produced; blocks of at most 512
    // MiB plus a short tail keep it within int.
    out.resize(b.nBlockLen + kPad);
    int outLen = static_cast<int>(out.size());
    const char* src = reinterpret_cast<const char*>(in);
    int rc = m_enc ? QGSM_Enc_WithSKFKey(m_key, m_iv, src, b.nBlockLen, out.data(), &outLen, b.blastflag)
                   : QGSM_Dec_WithSKFKey(m_key, m_iv, src, b.nBlockLen, out.data(), &outLen, b.blastflag);
    // Unmapped before the result is looked at, so a failed block does not keep its mapping.
    engutil::QG_CloseMapViewFile(in, b.nBlockLen);
    if (rc != 0) {
        TvnWriteLog(V4LOG_ERROR, m_enc ? "QGSM_Enc_WithSKFKey fail!" : "QGSM_Dec_WithSKFKey fail!");
        return false;
    }
    // Writing at the input's offset relies on each block but the last producing as many bytes as
    // it took in; only the last may grow or shrink through padding.
    if (engutil::WriteFileOffset(m_fw, b.nSeekPos, out.data(), static_cast<size_t>(outLen)) != 0) return false;
    *total += static_cast<size_t>(outLen);
    return true;
}

// A failed block stops every worker: the job fails as a whole.
void CFileEncJob::Work(size_t* total)
{
    std::vector<unsigned char> out;
    SFileEncBlock b{};
    // The flag is read between blocks, so a worker in the middle of one finishes it before
    // stopping.
    while (!m_failed.load() && Pop(&b)) {
        if (!Process(b, out, total)) m_failed.store(true);
    }
}

// No partial output stays behind to be taken for a result.
int CFileEncJob::Fail(int result)
{
    TvnWriteLog(V4LOG_DEBUG, "FileEnc failed, nRet = %d\n", result);
    // m_fw is set only after Run has ruled out that the output is the input, so this cannot remove
    // the source. An output file that existed before the run is removed as well.
    if (m_fw >= 0 && unlink(m_outPath.c_str()) != 0)
        TvnWriteLog(V4LOG_ERROR, "FileEnc: cannot remove output %s", m_outPath.c_str());
    return result;
}

int CFileEncJob::Run(const char* inPath, const char* outPath, int threads, size_t blockSize)
{
    m_outPath = outPath;
    struct stat in;
    m_fr = open(inPath, O_RDONLY | O_CLOEXEC);
    // Directories, devices and empty files are refused here with the same code as a file that
    // cannot be opened.
    if (m_fr < 0 || fstat(m_fr, &in) != 0 || !S_ISREG(in.st_mode) || in.st_size <= 0) {
        TvnWriteLog(V4LOG_ERROR, "inFile: %s file size invald,siize=%lld", inPath,
                    m_fr < 0 ? -1LL : static_cast<long long>(in.st_size));
        return QG_FILEENC_EMPTY_INPUT;
    }
    size_t size = static_cast<size_t>(in.st_size);
    if (threads <= 0) {
        TvnWriteLog(V4LOG_ERROR, "FileEnc: no worker thread asked for (%d)", threads);
        return QG_FILEENC_NO_OUTPUT;
    }
    Cut(size, blockSize);
    // Opened without O_TRUNC because the path may lead to the input, whose content must survive
    // until the check below. A longer old file is cut to size at the end. The input's permission
    // bits apply only to a newly created file.
    int fw = open(outPath, O_RDWR | O_CREAT | O_CLOEXEC, in.st_mode & 0777);
    struct stat out;
    if (fw < 0 || fstat(fw, &out) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CreateParseFile:open file %s failed", outPath);
        if (fw >= 0) close(fw);
        return QG_FILEENC_OUTPUT;
    }
    // Device and inode together identify the file, so links and different spellings of one path
    // are caught.
    if (out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
        // Writing into the mapped input would corrupt it: never in place.
        TvnWriteLog(V4LOG_ERROR, "CreateParseFile:output %s is the input file", outPath);
        close(fw);
        return QG_FILEENC_OUTPUT;
    }
    // From here on the destructor closes the descriptor and Fail removes the file; the earlier
    // exits had to close fw themselves.
    m_fw = fw;
    if (engutil::CreateParseFile(m_fw, static_cast<int64_t>(size)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "FileSymm CreateParseFile failed");
        return Fail(QG_FILEENC_OUTPUT);
    }
    // No more workers than blocks: three blocks with four threads asked for start three.
    size_t workers = m_queue.size() < static_cast<size_t>(threads) ? m_queue.size() : static_cast<size_t>(threads);
    // Sized in full before any thread starts, since each worker keeps a pointer to its element and
    // a reallocation would break it.
    std::vector<size_t> totals(workers, 0);
    std::vector<std::thread> pool;
    for (size_t i = 0; i < workers; ++i) pool.emplace_back(&CFileEncJob::Work, this, &totals[i]);
    size_t total = 0;
    for (size_t i = 0; i < workers; ++i) {
        // All workers must be joined before the failure flag is judged and the file is cut, as
        // they may still be writing.
        pool[i].join();
        total += totals[i];
    }
    TvnWriteLog(V4LOG_INFO, "FileEnc end, nOutTotalLen=%ld\n", static_cast<long>(total));
    if (m_failed.load()) return Fail(QG_FILEENC_BLOCK_FAILED);
    // The sum of the produced lengths is the true size: larger than the input by the padding after
    // encryption, smaller after decryption.
    if (ftruncate(m_fw, static_cast<off_t>(total)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "FileSymm TruncateFile failed, nOutTotalLen=%ld", static_cast<long>(total));
        return Fail(QG_FILEENC_NO_OUTPUT);
    }
    TvnWriteLog(V4LOG_INFO, "Write outFile: %s ok, size=%ld\n", outPath, static_cast<long>(total));
    return 0;
}

}  // namespace

// Nonzero encflag encrypts, zero decrypts. key and iv must each point to at least 16 bytes.
// Returns 0 or a QG_FILEENC_* code.
extern "C" QG_EXPORT int FileEnc(int encflag, const char* key, const char* iv, const char* inFilePath,
                                 const char* outFilePath, QG_FILE_ENC_OPTIONS* options)
{
    if (!key || !iv || !inFilePath || !outFilePath) {
        TvnWriteLog(V4LOG_ERROR, "FileEnc invalid parameter");
        return QG_FILEENC_EMPTY_INPUT;
    }
    int threads = options ? options->nThread : kDefaultThreads;
    int blockMiB = options ? options->nEncBlock : kMaxBlockMiB;
    // Bounded: at most ten workers, and blocks no larger than the default.
    if (threads > kMaxThreads) threads = kMaxThreads;
    if (blockMiB <= 0 || blockMiB > kMaxBlockMiB) blockMiB = kMaxBlockMiB;
    CFileEncJob job(encflag != 0, key, iv);
    return job.Run(inFilePath, outFilePath, threads, static_cast<size_t>(blockMiB) * kMiB);
}
