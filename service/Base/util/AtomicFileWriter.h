// Writes a file so that readers only ever see the old or the new content:
// the data goes to a temporary file in the same folder, which is flushed to
// disk and renamed over the target. A failure leaves the old file in place
// and removes the temporary one, which is owner only until the commit.
#ifndef BASE_ATOMICFILEWRITER_H
#define BASE_ATOMICFILEWRITER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

class CAtomicFileWriter {
public:
    // mode: permission bits of the new file (0600 for files with secrets).
    explicit CAtomicFileWriter(const char* path, mode_t mode = 0644);
    ~CAtomicFileWriter();
    CAtomicFileWriter(const CAtomicFileWriter&) = delete;
    CAtomicFileWriter& operator=(const CAtomicFileWriter&) = delete;

    // Creates the temporary file; false when it cannot be made.
    bool Open();
    // Appends bytes; false (and the commit will fail) when not all were written.
    bool Write(const void* data, size_t len);
    // Flushes, syncs and renames over the target: 0, or -1 after any failure.
    int Commit();
    // Drops the temporary file; the target is untouched.
    void Discard();
    bool IsOpen() const { return m_fp != nullptr; }

    // Whole-file convenience: 0 or -1.
    static int WriteWhole(const char* path, const void* data, size_t len, mode_t mode = 0644);
    // Removes the temporary files of path that a killed writer left
    // ("<path>.tmp.XXXXXX", regular files only); only for a caller that
    // knows no other writer is at work. The number removed.
    static int RemoveLeftovers(const char* path);

private:
    std::string m_path;
    std::string m_tmpPath;
    mode_t m_mode;
    FILE* m_fp;
    bool m_failed;
};

#endif
