// The service library loaded with dlopen, as a host program uses it: the
// embedded start, the JSON command run in the host's thread, the SM3 digest
// and the error texts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qg_testing/Sandbox.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace servicehosttest {
namespace {

// The embedded start's record, as the host declares it.
struct SHostInitConf {
    char szModuleDir[256];
    char szConfFileDir[256];
    char szLogDir[256];
    int nConfigFlag;
    char rest[3464 - 3 * 256 - sizeof(int)];
};

typedef int (*InitFn)(SHostInitConf*);
typedef int (*DirectFn)(const char*, char*, size_t);
typedef void (*CalcFn)(const char*, char*, int*);
typedef int (*ErrorTextFn)(int, char*, size_t);

class CServiceLibrary {
public:
    CServiceLibrary() { m_handle = dlopen(QG_SERVICE_LIBRARY, RTLD_NOW | RTLD_GLOBAL); }
    ~CServiceLibrary()
    {
        // The service's threads may still run: the library stays loaded.
    }
    void* Handle() const { return m_handle; }
    template <typename T>
    T Get(const char* name) const
    {
        return m_handle ? reinterpret_cast<T>(dlsym(m_handle, name)) : nullptr;
    }

private:
    void* m_handle = nullptr;
};

CServiceLibrary& Library()
{
    static CServiceLibrary lib;
    return lib;
}

TEST(ServiceHostTest, LoadsAndExportsTheHostFunctions)
{
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    for (const char* name : {"SetTunFD", "CloseTunFD", "resetTunFD", "UpdateConfig", "SetServerInfo",
                             "SetServerSpecialConfInfo", "SetAPPDataPath", "SetDeviceInfo", "GetOauth2Code",
                             "CalcInputData", "HandleUICommandDirect", "createPKCS10", "qg_init", "qg_login",
                             "qg_logout", "qg_tls_connect", "qg_tls_read", "qg_tls_write", "qg_get_fd",
                             "qg_tls_close", "qg_get_error_desp", "cJSON_Parse", "IdAuthHostIsPinnedCert"})
        EXPECT_NE(nullptr, Library().Get<void*>(name)) << name;
    // Its own internals stay inside.
    EXPECT_EQ(nullptr, Library().Get<void*>("AuthServiceInit"));
}

// The embedded start, then commands in the host's thread. One test: the
// start runs once per process.
TEST(ServiceHostTest, EmbeddedStartThenCommandsInTheHostThread)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    char base[] = "/tmp/qg-host-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base));
    const std::string root = base;
    SHostInitConf conf;
    memset(&conf, 0, sizeof(conf));
    // Without the trailing "/": the start adds it.
    snprintf(conf.szModuleDir, sizeof(conf.szModuleDir), "%s/app", root.c_str());
    snprintf(conf.szConfFileDir, sizeof(conf.szConfFileDir), "%s/conf", root.c_str());
    snprintf(conf.szLogDir, sizeof(conf.szLogDir), "%s/log/", root.c_str());
    ASSERT_EQ(0, system(("mkdir -p " + root + "/app " + root + "/conf " + root + "/log").c_str()));
    ASSERT_EQ(0, Library().Get<InitFn>("qg_init")(&conf));
    EXPECT_EQ(-180, Library().Get<InitFn>("qg_init")(nullptr));

    auto direct = Library().Get<DirectFn>("HandleUICommandDirect");
    ASSERT_NE(nullptr, direct);
    const char* query = R"({"action":"UIQueryWM"})";
    std::vector<char> big(4096, '\x7f');
    // The handler's own result (the work-mode query may fail here).
    const int result = direct(query, big.data(), big.size());
    EXPECT_NE(-7, result);
    const std::string reply(big.data());
    ASSERT_FALSE(reply.empty());
    EXPECT_NE(std::string::npos, reply.find("UIQueryWM")) << reply;
    const struct {
        size_t size;
        int ret;
    } rows[] = {{reply.size(), -7}, {reply.size() + 1, result}, {reply.size() + 5, result}, {1, -7}};
    for (const auto& row : rows) {
        std::vector<char> out(row.size, '\x7f');
        EXPECT_EQ(row.ret, direct(query, out.data(), out.size())) << row.size;
        if (row.ret != -7) {
            EXPECT_EQ(reply, std::string(out.data()));
            for (size_t i = reply.size(); i < row.size; ++i) EXPECT_EQ(0, out[i]) << i;
        } else {
            EXPECT_EQ(std::vector<char>(row.size, '\x7f'), out) << row.size;
        }
    }
    // An unknown action answers 0 and leaves the buffer alone.
    std::vector<char> out(64, '\x7f');
    EXPECT_EQ(0, direct(R"({"action":"NoSuchAction"})", out.data(), out.size()));
    EXPECT_EQ(std::vector<char>(64, '\x7f'), out);
}

TEST(ServiceHostTest, DigestAndErrorTexts)
{
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    auto calc = Library().Get<CalcFn>("CalcInputData");
    ASSERT_NE(nullptr, calc);
    const std::string abc = "Zsfw9GLu7dnR8tRr3BDk4kFnxIdc8veiKX2gK49LqOA=\r\n";
    const struct {
        int size;
        std::string out;
    } rows[] = {{static_cast<int>(abc.size()) + 1, abc}, {static_cast<int>(abc.size()), ""}};
    for (const auto& row : rows) {
        std::vector<char> out(static_cast<size_t>(row.size), '\x7f');
        int len = row.size;
        calc(R"({"Input":"abc","Length":3,"Alg":"SM3"})", out.data(), &len);
        EXPECT_EQ(row.out.empty() ? row.size : static_cast<int>(row.out.size()), len);
        if (!row.out.empty()) EXPECT_EQ(row.out, std::string(out.data()));
        else EXPECT_EQ(std::vector<char>(static_cast<size_t>(row.size), '\x7f'), out);
    }
    auto text = Library().Get<ErrorTextFn>("qg_get_error_desp");
    ASSERT_NE(nullptr, text);
    char one = '\x7f';
    EXPECT_EQ(0, text(-179, &one, 1));
    EXPECT_EQ(0, one);
}

}  // namespace
}  // namespace servicehosttest
