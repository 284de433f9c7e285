// A store's hash of its last accepted document, and the enciphered cache
// file that holds that document as the gateway sent it.
#ifndef POLICY_POLICYDOCFILE_H
#define POLICY_POLICYDOCFILE_H

#include <mutex>
#include <string>

class CPolicyHash {
public:
    static const int kLen = 31;
    void Get(unsigned char* out);
    // The hash up to its first zero byte (as policyhash.xml keeps it).
    std::string Text();
    // Copies kLen bytes; with save, policyhash.xml is rewritten.
    void Set(const unsigned char* hash, bool save);

private:
    std::mutex m_lock;
    unsigned char m_hash[kLen] = {0};
};

namespace policyfile {

// The cache path of a file name in the configuration folder.
std::string CachePath(const char* name);
// Writes the document whole: 0; -1 no cipher object, -2 not opened, -3 not written.
int Save(const char* name, const char* data, int len);
// Reads the whole file: 0; -1 no cipher object, -2 not opened or empty, -3 not read.
int Load(const char* name, std::string* out);

}  // namespace policyfile

#endif
