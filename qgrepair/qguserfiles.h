// Files the tool reads or writes for its user, and the root-only setting of
// the certificate-manager credentials.
#ifndef QGREPAIR_QGUSERFILES_H
#define QGREPAIR_QGUSERFILES_H

#include <string>

// A file named on the command line cannot be read or written.
const int QG_USER_FILE_FAILED = -7;

// Certificate and key files are small; larger ones are refused.
const size_t QG_USER_FILE_CAP = 64 * 1024;

// Appends at most cap bytes of an opened file to data; false past the cap
// or on a read error.
bool ReadOpened(int fd, size_t cap, std::string& data);

// The whole file as Base64 text: 0 or QG_USER_FILE_FAILED.
int ReadUserFileBase64(const std::string& path, std::string& text);
// Creates or replaces the file with text, mode 0644, following no link.
int WriteUserFile(const std::string& path, const std::string& text);

struct SCmCredentials {
    std::string appId;
    std::string userId;
    std::string appSecret;
    ~SCmCredentials();
};

// "<configuration folder>cm_credentials.json": {"App-ID", "User-ID",
// "App-Secret"}. Taken only from a regular file owned by root that no one
// else may read or write. 0, or -1.
int ReadCmCredentials(SCmCredentials& cm);
std::string CmCredentialsPath();

#endif
