// A test fixture with the fake service running and the library pointed at
// it, at a token file holding kTestToken, and at short time-outs.
#ifndef TAUTHCTRL_TESTS_TACFIXTURE_H
#define TAUTHCTRL_TESTS_TACFIXTURE_H

#include "ActiveCommClient.h"
#include "AppToken.h"
#include "TacFakeService.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tactest {

class TacFakeServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_fake.reset(new CTacFakeService);
        if (!s_fake->Start("{}")) FAIL() << s_fake->Error();
    }
    static void TearDownTestSuite() { s_fake.reset(); }

    void SetUp() override
    {
        ASSERT_GT(s_fake->Port(), 0) << s_fake->Error();
        CActiveCommClient::SetConfigPath(s_fake->WriteConfig(s_fake->Port()).c_str());
        m_tokenPath = s_fake->Dir() + "/tac_app_token";
        ASSERT_TRUE(WriteTextFile(m_tokenPath, std::string(kTestToken) + "\n", 0644));
        TacSetAppTokenPath(m_tokenPath.c_str());
        // A silent peer (the fake holds 5 s) ends a query well before it
        // answers, while a loaded machine still delivers a reply sent a
        // byte at a time; the login time stays longer.
        CActiveCommClient::SetTimeouts(2000, 4000);
    }
    void TearDown() override
    {
        CActiveCommClient::SetConfigPath(nullptr);
        TacSetAppTokenPath(nullptr);
        CActiveCommClient::SetTimeouts(10000, 90000);
    }
    static bool Answer(const std::string& scenario) { return s_fake->Answer(scenario); }

    static std::unique_ptr<CTacFakeService> s_fake;
    std::string m_tokenPath;
};

}  // namespace tactest

#endif
