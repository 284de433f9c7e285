// libskf_tvnapp exports its command layer, support code and algorithms
// under their C names and nothing of its own C++ internals; it needs the
// system's libusb-1.0.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include "qg_testing/TestPaths.h"

namespace {

// Runs a shell command and returns its distinct output lines, without trailing newlines and
// spaces; order and duplicates are lost. If popen fails the set is empty, and the command's exit
// status is ignored, so callers must check for the content they expect. A line of more than 1023
// characters would be split into several entries.
std::set<std::string> Lines(const std::string& command)
{
    std::set<std::string> out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        out.insert(s);
    }
    pclose(p);
    return out;
}

TEST(UkeyExportsTest, CNamesOnly)
{
    const std::string lib = std::string(QG_BINARY_DIR) + "/ukey/libskf_tvnapp.so";
    // Lists the defined dynamic symbols and keeps the third column, the name.
    std::set<std::string> names = Lines("nm -D --defined-only " + lib + " | awk '{print $3}'");
    // With an empty set the loop below would pass without checking anything, for example if nm or
    // the library were not found.
    ASSERT_FALSE(names.empty());
    // Exports without a TVN_, SKF_ or SKFE_ prefix have to be listed here, so adding one to the
    // library means adding it to this set.
    const std::set<std::string> support = {
        "looplook", "poolunlock", "HD_TimeDataLog", "HD_TimeLog", "HD_Log", "HD_DataLog", "WriteLocalPin",
        "ReadLocalPin", "ClearLocalPin", "ClearLocalPinByPath", "HextoStr", "Trans2BCD", "Encode_PriEncryptDataEx",
        "Decode_PriDataBlockEx", "Encode_PubEncryptDataEx", "Decode_PubDataBlockEx", "translate", "translate16",
        "SHA1Reset", "SHA1Input", "SHA1Result", "KVDR_IFD_Des", "KVDR_IFD_DeDes", "DesOpt", "DeDesOpt", "MacOpt",
        "reverse", "SMS4KeyExt", "SMS4Crypt", "SM4Encrypt_ECB", "SM4Decrypt_ECB", "SM4Encrypt_CBC",
        "SM4Decrypt_CBC", "Rsa_Encrypt"};
    // rfind with position 0 acts as a starts-with test. Mangled C++ names begin with _Z, and only
    // the std ones are let through, so a leaked internal class or function fails and is printed by
    // name.
    for (const std::string& n : names) {
        // Sanitizer markers and libstdc++ template instances are the toolchain's.
        bool toolchain = n.rfind("__", 0) == 0 || n == "_init" || n == "_fini" || n.rfind("_ZNSt", 0) == 0 ||
                         n.rfind("_ZSt", 0) == 0 || n.rfind("_ZNKSt", 0) == 0;
        bool skf = n.rfind("SKF_", 0) == 0 || n.rfind("SKFE_", 0) == 0 || n == "bWait";
        EXPECT_TRUE(toolchain || skf || n.rfind("TVN_", 0) == 0 || support.count(n) == 1) << n;
    }
    // The loop above only limits what may be exported; this one catches an entry that has
    // disappeared.
    for (const char* required : {"TVN_connect_device", "TVN_APDUT0_mass_storage", "TVN_Application_Manager",
                                 "TVN_VerifyPin", "TVN_GenerateAgreeKey_Ex", "TVN_SymEncrypt", "TVN_HardSM3",
                                 "TVN_Create_ContainerDir", "WriteLocalPin", "SM4Decrypt_CBC"})
        EXPECT_EQ(names.count(required), 1u) << required;
    EXPECT_EQ(names.count("MDString"), 0u);  // private to the library
    for (const char* skf : {"SKF_WaitForDevEvent", "SKF_ConnectDev", "SKF_VerifyPIN", "SKF_CreateContainer",
                            "SKF_ECCSignData", "SKF_GenerateKeyWithECC", "SKF_MacFinal", "SKF_CloseHandle",
                            "SKF_GetContianerProperty", "SKF_GenExtEccKey", "SKF_ECCPrvKeyDecryptEx", "SKFE_WrapKey",
                            "bWait"})
        EXPECT_EQ(names.count(skf), 1u) << skf;
    // The optional entries callers look up are absent, so they take their
    // fallback paths with this library.
    for (const char* absent : {"SKFE_Initialize", "SKF_ECCDecrypt", "SKF_PrvKeyDecrypt", "SKF_GetConProperty",
                               "SKF_EncryptUpdateWithIvEx", "SKF_RSAPriKeyDecrypt", "SKF_ECCExportSessionKeyByHandle"})
        EXPECT_EQ(names.count(absent), 0u) << absent;

    // readelf prints each dependency's name in square brackets, and sed keeps what is between
    // them, such as libusb-1.0.so.0.
    std::set<std::string> needed = Lines("readelf -d " + lib + " | grep NEEDED | sed 's/.*\\[\\(.*\\)\\]/\\1/'");
    EXPECT_EQ(needed.count("libusb-1.0.so.0"), 1u);
}

}  // namespace
