// The keep-alive release: only in isolated mode, a code of six characters
// or more goes to the service with the serial shown, a shorter one is
// refused here, and the service's status is the result.
#include <gtest/gtest.h>

#include <CJsonObject.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qgrepair.h"

namespace {

int g_mode = 2;
int g_status = 0;
std::vector<std::string> g_sent;

}  // namespace

// The service's side: the mode it reports and the status it answers with.
int getworkmode() { return g_mode; }

int SendAction(const std::string& request, char* reply)
{
    g_sent.push_back(request);
    reply[0] = '\0';
    return g_status;
}

namespace {

// Runs the release with `typed` on standard input; returns what it printed.
std::string Release(const std::string& typed, int* result)
{
    char path[] = "/tmp/qgverify_stdin_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(typed.size()), write(fd, typed.data(), typed.size()));
    close(fd);
    EXPECT_NE(nullptr, freopen(path, "r", stdin));
    unlink(path);
    testing::internal::CaptureStdout();
    *result = DisableSvcKeepAlive();
    return testing::internal::GetCapturedStdout();
}

TEST(KeepAliveRelease, CodeGoesToTheServiceOnlyInIsolatedMode)
{
    const struct {
        const char* what;
        int mode;
        const char* typed;
        int status;  // the service's answer
        int result;
        bool sent;
    } cases[] = {
        {"normal mode asks nothing", 0, "123456\n", 0, 0, false},
        {"enhanced mode asks nothing", 1, "123456\n", 0, 0, false},
        {"service unreachable", -1, "123456\n", 0, 0, false},
        {"six characters are sent", 2, "123456\n", 0, 0, true},
        {"a refused code", 2, "654321\n", -1201, -1201, true},
        {"five characters stay here", 2, "12345\n", 0, -1, false},
        {"nothing typed", 2, "", 0, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_mode = c.mode;
        g_status = c.status;
        g_sent.clear();
        int result = 0;
        const std::string out = Release(c.typed, &result);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(0u, out.find("Stop Quillgate Service.\n")) << out;
        if (c.mode != 2) {
            EXPECT_EQ("Stop Quillgate Service.\n", out);
            EXPECT_TRUE(g_sent.empty());
            continue;
        }
        const size_t at = out.find("Serial Number(SN):");
        ASSERT_NE(std::string::npos, at) << out;
        const std::string sn = out.substr(at + 20, 4);
        EXPECT_EQ(std::string::npos, sn.find_first_not_of("0123456789")) << sn;
        EXPECT_NE(std::string::npos, out.find("Verify code finished\xA3\xA1\n")) << out;
        EXPECT_EQ(c.status != 0, out.find("Verify code failed, errcode -1201\n") != std::string::npos) << out;
        EXPECT_EQ(!c.sent, out.find("Inalid verification code") != std::string::npos) << out;
        ASSERT_EQ(c.sent ? 1u : 0u, g_sent.size());
        if (c.sent) {
            neb::CJsonObject request;
            ASSERT_TRUE(request.Parse(g_sent[0]));
            std::string action, sentSn, code;
            request.Get("action", action);
            request.Get("sn", sentSn);
            request.Get("code", code);
            EXPECT_EQ("UICloseSvcKeepalive", action);
            EXPECT_EQ(sn, sentSn) << "the serial shown is the one sent";
            EXPECT_EQ(std::string(c.typed, 6), code);
        }
    }
}

}  // namespace
