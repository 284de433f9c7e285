// The loader reading platform.ini from the installation root (a private
// mount namespace) and loading the SM2 SKF engine through it.
#include <teuloader/TeuLoader.h>

#include <qg_testing/Sandbox.h>

#include <gtest/gtest.h>

#include <openssl/engine.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include "qg_testing/TestPaths.h"

namespace {

const char* const kIni = "/opt/velmar/platform.ini";
const char* const kEngineId = "Tvn234SKFEngine";

// Creates the file anew with exactly the given mode. The chmod is needed because the umask would
// take bits such as those of 0666 away at creation.
void Write(const std::string& path, const std::string& data, mode_t mode)
{
    // Removing the old file first gives the new one its own inode, so a library still mapped from
    // the old file is not cut short under the running process.
    unlink(path.c_str());
    // The temporary stream closes at the end of this statement, so the data is written out before
    // the mode is set.
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
}

class TeuLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come first, as the lines below create and delete files under /opt/velmar.
        QG_REQUIRE_MOUNT_SANDBOX();
        ASSERT_EQ(0, system("mkdir -p /opt/velmar/lib"));
        // The built engine is copied into the library folder because the loader accepts only bare
        // file names there.
        std::ifstream in(QG_SKF_ENGINE_PATH, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        Write("/opt/velmar/lib/libskfsmeng.so", ss.str(), 0755);
        // Each test starts without an ini file and writes its own.
        unlink(kIni);
    }
    void TearDown() override
    {
        // Later tests start with OpenSSL not knowing the engine.
        if (ENGINE* e = ENGINE_by_id(kEngineId)) {
            // Removing takes the engine off OpenSSL's list, and ENGINE_free gives back the
            // reference that the lookup returned.
            ENGINE_remove(e);
            ENGINE_free(e);
        }
    }
    // A complete [Algorithm] section in which only the engine ID varies. It can follow an [Engine]
    // section directly, as it starts with its own heading.
    static std::string Algorithms(const std::string& engineId)
    {
        return "[Algorithm]\nSymmetry = SM4\nAsymmetry = SM2\nSign_MD = SM3\nEngine_ID = " + engineId + "\n";
    }
};

TEST_F(TeuLoaderTest, AlgorithmConfigResults)
{
    // Two entries, so that choosing the second shows the search goes by ID and not by position.
    const std::string two = "[Engine]\nEngine0_ID = first\nEngine0_Name = libfirst.so\n"
                            "Engine1_ID = second\nEngine1_Name = libsecond.so\n";
    // Each faulty ini differs from a good one in a single point. The 80-character Symmetry is too
    // long for its 64-byte field and counts as missing, -3. With an empty Engine1_Name the list
    // ends after "first", so the ID "second" is not found, -6. The modes with group or other write
    // permission make the loader ignore the file, -2.
    struct Case {
        const char* what;
        std::string ini;
        mode_t mode;
        int result;
        const char* path;
    } cases[] = {
        {"second entry chosen", two + Algorithms("second"), 0644, 0, "/opt/velmar/lib/libsecond.so"},
        {"id not listed", two + Algorithms("third"), 0644, -6, ""},
        {"no engine entries", Algorithms("first"), 0644, -2, ""},
        {"empty name ends the list", "[Engine]\nEngine0_ID = first\nEngine0_Name = libfirst.so\nEngine1_ID = second\n"
                                     "Engine1_Name =\n" + Algorithms("second"), 0644, -6, ""},
        {"no Symmetry", two + "[Algorithm]\nAsymmetry = SM2\nSign_MD = SM3\nEngine_ID = first\n", 0644, -3, ""},
        {"no Asymmetry", two + "[Algorithm]\nSymmetry = SM4\nSign_MD = SM3\nEngine_ID = first\n", 0644, -4, ""},
        {"no Sign_MD", two + "[Algorithm]\nSymmetry = SM4\nAsymmetry = SM2\nEngine_ID = first\n", 0644, -5, ""},
        {"no Engine_ID", two + "[Algorithm]\nSymmetry = SM4\nAsymmetry = SM2\nSign_MD = SM3\n", 0644, -7, ""},
        {"value too long", two + "[Algorithm]\nSymmetry = " + std::string(80, 'S') +
                               "\nAsymmetry = SM2\nSign_MD = SM3\nEngine_ID = first\n", 0644, -3, ""},
        {"name with a folder refused", "[Engine]\nEngine0_ID = first\nEngine0_Name = ../../tmp/libx.so\n" +
                                           Algorithms("first"), 0644, -6, ""},
        {"writable by others", two + Algorithms("first"), 0666, -2, ""},
        {"writable by the group", two + Algorithms("first"), 0660, -2, ""},
        {"writable by the group, readable by all", two + Algorithms("first"), 0664, -2, ""},
    };
    for (const auto& c : cases) {
        Write(kIni, c.ini, c.mode);
        TEU_AlgorithmConfig cfg;
        // Filled with a visible character, so an empty path afterwards proves that the call
        // cleared the struct even when it failed.
        memset(&cfg, 'x', sizeof(cfg));
        EXPECT_EQ(c.result, TEU_GetAlgorithmConfig(&cfg)) << c.what;
        EXPECT_STREQ(c.path, cfg.szEnginePath) << c.what;
    }
    unlink(kIni);
    TEU_AlgorithmConfig cfg;
    // A missing file gives the same code as one ignored for its mode.
    EXPECT_EQ(-2, TEU_GetAlgorithmConfig(&cfg));
}

TEST_F(TeuLoaderTest, LoadEngineRegistersTheConfiguredEngine)
{
    EXPECT_EQ(-1, TEU_LoadEngine());  // no file
    // The same ID has to stand in both sections: [Algorithm] picks the engine and [Engine]
    // supplies the library for it.
    Write(kIni, "[Engine]\nEngine0_ID = Tvn234SKFEngine\nEngine0_Name = libskfsmeng.so\n" + Algorithms(kEngineId), 0644);
    EXPECT_EQ(0, TEU_LoadEngine());
    // Looked up through OpenSSL itself, since TEU_LoadEngine has already given up its own
    // reference.
    ENGINE* e = ENGINE_by_id(kEngineId);
    ASSERT_NE(nullptr, e);
    ENGINE_free(e);
    // Known to OpenSSL: the library is not needed again.
    unlink("/opt/velmar/lib/libskfsmeng.so");
    // Succeeds by the lookup that TEU_LoadEngineEx makes before it turns to the library path.
    EXPECT_EQ(0, TEU_LoadEngine());
    EXPECT_EQ(0, TEU_UnloadEngine());
}

TEST_F(TeuLoaderTest, LoadAllEngineResults)
{
    const std::string entry0 = "[Engine]\nEngine0_ID = Tvn234SKFEngine\nEngine0_Name = libskfsmeng.so\n";
    // The code and the registration are checked apart, because -1 comes with a loaded engine and
    // -2 can come with or without one.
    struct Case {
        const char* what;
        std::string ini;
        int result;
        bool loaded;
    } cases[] = {
        {"the list added", entry0, -1, true},
        {"empty list", "[Engine]\n", -5, false},
        {"missing library", "[Engine]\nEngine0_ID = Tvn234SKFEngine\nEngine0_Name = libnone.so\n", -2, false},
        {"path instead of a name", "[Engine]\nEngine0_ID = Tvn234SKFEngine\nEngine0_Name = /opt/velmar/lib/libskfsmeng.so\n",
         -2, false},
        {"same id twice: the first stays", entry0 + "Engine1_ID = Tvn234SKFEngine\nEngine1_Name = libskfsmeng.so\n", -2,
         true},
    };
    for (const auto& c : cases) {
        Write(kIni, c.ini, 0644);
        EXPECT_EQ(c.result, TEU_LoadAllEngine()) << c.what;
        // Looking the engine up by ID tells whether it was registered, whatever the code said.
        ENGINE* e = ENGINE_by_id(kEngineId);
        EXPECT_EQ(c.loaded, e != nullptr) << c.what;
        if (e) {
            // Taken off the list again, or the next case would find the engine left by this one.
            ENGINE_remove(e);
            ENGINE_free(e);
        }
    }
    unlink(kIni);
    // Without an ini file nothing is added, yet the code is the same as for the complete list
    // above.
    EXPECT_EQ(-1, TEU_LoadAllEngine());
}

}  // namespace
