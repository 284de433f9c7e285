// Trace lines, the GetSSLBaseInfo error strings and the whole-file helpers.
#include "Trace.h"

#include <qg_testing/LogCapture.h>

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

// The test needs an object whose address it can pass on; DescribeForTest never looks at it, so an
// empty class is enough.
class IAuthServer {};

namespace {

// A fixed description, so that the expected trace lines below can be spelled out in full.
std::string DescribeForTest(IAuthServer*)
{
    return "gw[10.0.0.1]";
}

// A fresh temporary folder, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X in place, so the template has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/qgsvc_trace_XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    // Removes the folder recursively, so a test may leave its files behind.
    ~TempDir() { std::system(("rm -rf " + m_path).c_str()); }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace

TEST(CRuntimeTrace, WritesOnlyAtDebugAndInfoWithAName)
{
    struct Case {
        const char* fun;
        int level;
        // Picks the last word of the line: true gives "begin!", false gives "end!".
        bool begin;
        const char* line;  // null: nothing written
    } cases[] = {
        {"DoLogin", V4LOG_DEBUG, true, "gw[10.0.0.1] DoLogin begin!"},
        {"DoLogin", V4LOG_INFO, false, "gw[10.0.0.1] DoLogin end!"},
        {"DoLogin", V4LOG_WARN, true, nullptr},
        {"DoLogin", V4LOG_TRACE, true, nullptr},
        {"", V4LOG_INFO, true, nullptr},
    };
    IAuthServer server;
    CRuntimeTrace::SetServerDescriber(&DescribeForTest);
    for (const Case& c : cases) {
        // A new capture for each case, so that lines written by an earlier case cannot spoil the
        // check that a silent case wrote nothing.
        qg_testing::CLogCapture logs;
        CRuntimeTrace(&server, c.fun, c.level).trace(c.begin);
        if (c.line) {
            EXPECT_TRUE(logs.Contains(c.line, c.level)) << c.line;
        } else {
            EXPECT_TRUE(logs.Lines().empty()) << c.fun << " " << c.level;
        }
    }
    qg_testing::CLogCapture logs;
    // Without a server the description is missing, but the blank that separates it from the name
    // is still written.
    CRuntimeTrace(nullptr, "Logout", V4LOG_INFO).trace(true);
    EXPECT_TRUE(logs.Contains(" Logout begin!", V4LOG_INFO));
    // The describer is static and outlives this test; resetting it keeps later traces from calling
    // a function of this file.
    CRuntimeTrace::SetServerDescriber(nullptr);
    RecordRunTime marker("start-up");
    marker.Start();
    marker.End();
}

TEST(GetSSLBaseInfoErrors, ReasonTextsWhileLoadedAndOnlyThen)
{
    // OpenSSL looks reason texts up by library and reason alone, so the function part can stay 0.
    // The packed code is a plain number and can be looked up before, during and after loading.
    const unsigned long notExist = ERR_PACK(ERR_LIB_GetSSLBaseInfo, 0, GetSSLBaseInfo_R_CONFIG_FILE_NOT_EXIST);
    ERR_unload_GetSSLBaseInfo_strings();  // not loaded: nothing happens
    EXPECT_EQ(nullptr, ERR_reason_error_string(notExist));

    ERR_load_GetSSLBaseInfo_strings();
    ERR_load_GetSSLBaseInfo_strings();
    struct Case {
        int reason;
        const char* text;
    } cases[] = {
        {GetSSLBaseInfo_R_CONFIG_FILE_NOT_EXIST, "config file not exist."},
        {GetSSLBaseInfo_R_ENGINE_CONFIG_INDEX_ERR, "get engine config index value err."},
        {BASE_R_MALLOC_FAIL, "malloc memory fail."},
        {BASE_R_CREATE_SOCKET_FAIL, "create socket fail."},
        {BASE_R_BIND_SOCKET_FAIL, "bind socket fail."},
        {BASE_R_NET_CONNECT_FAIL, "net connect fail."},
        {BASE_R_DATA_RECV_ERR, "data recv err."},
        {BASE_R_DATA_SEND_ERR, "data send err."},
        {BASE_R_OPEN_FILE_FAIL, "open file fail."},
        {BASE_R_WRITE_FILE_FAIL, "write file fail."},
        {BASE_R_READ_FILE_FAIL, "read file fail."},
        {BASE_R_DATA_NULL, "data is NULL."},
    };
    for (const Case& c : cases) {
        // ERR_peek_error returns the oldest entry of the queue. Without the clearing, the second
        // case would read the code that the first one left.
        ERR_clear_error();
        char file[] = "Trace.cpp";
        ERR_GetSSLBaseInfo_error(GetSSLBaseInfo_F_GetEngineInfo, c.reason, file, 42);
        unsigned long code = ERR_peek_error();
        EXPECT_EQ(ERR_LIB_GetSSLBaseInfo, ERR_GET_LIB(code));
        EXPECT_EQ(c.reason, ERR_GET_REASON(code));
        const char* text = ERR_reason_error_string(code);
        ASSERT_NE(nullptr, text) << c.reason;
        EXPECT_STREQ(c.text, text);
    }
    // The error queue belongs to the thread, so the last entry would otherwise still be there for
    // the next test.
    ERR_clear_error();
    // Loaded twice, registered once: one unload removes them.
    ERR_unload_GetSSLBaseInfo_strings();
    EXPECT_EQ(nullptr, ERR_reason_error_string(notExist));
}

TEST(QgUtilFile, WholeFileReadsAndWrites)
{
    TempDir dir;
    const std::string path = dir.File("qg_config.json");
    const std::string text = "{\"a\":1}\n";
    EXPECT_EQ(0, qgutil::WriteFile(path.c_str(), text.data(), static_cast<unsigned>(text.size())));
    EXPECT_EQ(static_cast<int>(text.size()), qgutil::GetFileSize(path.c_str()));
    EXPECT_EQ(0, qgutil::IsFileExsit(path.c_str()));
    // ReadFile is not told the size of the buffer and reads as many bytes as the file holds, so
    // the caller must size it first: 8 bytes here.
    std::string buf(text.size(), '\0');
    unsigned len = 0;
    EXPECT_EQ(0, qgutil::ReadFile(path.c_str(), &buf[0], &len));
    EXPECT_EQ(text.size(), len);
    EXPECT_EQ(text, buf);

    // Size 0 answers -1 and leaves an empty file, whose read is not a whole read.
    EXPECT_EQ(-1, qgutil::WriteFile(path.c_str(), text.data(), 0));
    // A value the file cannot have: the 0 found afterwards proves that ReadFile sets the length
    // even when it answers -1.
    len = 99;
    EXPECT_EQ(-1, qgutil::ReadFile(path.c_str(), &buf[0], &len));
    EXPECT_EQ(0u, len);

    const std::string missing = dir.File("missing");
    EXPECT_EQ(-1, qgutil::GetFileSize(missing.c_str()));
    EXPECT_EQ(-1, qgutil::IsFileExsit(missing.c_str()));
    EXPECT_EQ(-1, qgutil::ReadFile(missing.c_str(), &buf[0], &len));
    // Opening for writing creates a missing file but not the missing folders above it.
    EXPECT_EQ(-1, qgutil::WriteFile(dir.File("no/such/dir").c_str(), "x", 1));
    FILE* f = qgutil::OpenFile(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    fclose(f);
}

TEST(QgUtilFile, WriteFailureAtCloseIsReported)
{
    // /dev/full can be opened for writing but refuses the data with "no space". Four bytes fit in
    // the stream's buffer, so fwrite still reports all of them and the failure first shows in
    // fclose.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(-1, qgutil::WriteFile("/dev/full", "data", 4));
}
