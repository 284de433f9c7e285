// A temporary folder holding the SM2 test certificates and keys that
// make_sm2_certs.sh makes with the openssl tool.
#ifndef IKE_TESTS_IKE_SM2_CERT_DIR_H
#define IKE_TESTS_IKE_SM2_CERT_DIR_H

#include <cstdlib>
#include <string>

#include <unistd.h>
#include "qg_testing/TestPaths.h"

// The folder, or "" when it could not be made.
inline std::string IkeMakeSm2CertDir(const char* prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
        return "";
    }
    std::string cmd = std::string(IKE_TESTS_DIR) + "/make_sm2_certs.sh " + tmpl + " > /dev/null";
    return system(cmd.c_str()) == 0 ? tmpl : "";
}

// 0 once the folder is gone.
inline int IkeRemoveCertDir(const std::string& dir)
{
    return system(("rm -rf '" + dir + "'").c_str());
}

#endif
