/*
 * Reads the installation's ini file with OpenSSL's CONF parser and turns its engine names into
 * library paths. LoadIni checks the file's owner and mode before parsing it; the caller passes the
 * result to ReadEngines and later frees it with NCONF_free. Errors that parsing or lookups leave
 * in OpenSSL's queue are cleared here.
 */
#include "PlatformIni.h"

#include <openssl/err.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace teuloader {

const char* const kIniPath = "/opt/velmar/platform.ini";
const char* const kLibDir = "/opt/velmar/lib/";

namespace {

bool RootOwned(const char* path)
{
    struct stat st;
    // lstat doesn't follow links, so a symbolic link at this path fails the regular file test
    // whatever it points to.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

CONF* LoadIni()
{
    if (!RootOwned(kIniPath)) {
        fprintf(stderr, "teuloader: %s is missing or not root-owned, ignored\n", kIniPath);
        return nullptr;
    }
    CONF* conf = NCONF_new(nullptr);
    long line = 0;
    if (!conf || NCONF_load(conf, kIniPath, &line) <= 0) {
        // NCONF_free accepts null, so this serves a failed allocation too.
        NCONF_free(conf);
        ERR_clear_error();
        return nullptr;
    }
    return conf;
}

std::vector<SEngineEntry> ReadEngines(CONF* conf)
{
    std::vector<SEngineEntry> list;
    for (int n = 0; n < kMaxEngines; ++n) {
        char idKey[32], nameKey[32];
        snprintf(idKey, sizeof(idKey), "Engine%d_ID", n);
        snprintf(nameKey, sizeof(nameKey), "Engine%d_Name", n);
        const char* id = NCONF_get_string(conf, "Engine", idKey);
        const char* name = NCONF_get_string(conf, "Engine", nameKey);
        // A gap ends the list: with entries 0 and 2 only entry 0 is read.
        if (!id || !*id || !name || !*name) break;
        list.push_back({id, name});
    }
    ERR_clear_error();  // the missing key that ended the list
    return list;
}

std::string LibraryPath(const std::string& name)
{
    // The folder has 16 characters, so a name of up to 1007 passes and the whole path fits a
    // 1024-byte field with its NUL.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        name.size() + strlen(kLibDir) >= 1024) {
        fprintf(stderr, "teuloader: engine library name \"%s\" refused: a bare file name is required\n",
                name.c_str());
        return std::string();
    }
    return kLibDir + name;
}

}  // namespace teuloader
