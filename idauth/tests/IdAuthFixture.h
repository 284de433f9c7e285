// Calls of the library's front door against the fake identity server.
#ifndef IDAUTH_TEST_FIXTURE_H
#define IDAUTH_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "IdServer.h"

namespace idtest {

struct SAnswer {
    int rc = 0;
    std::string text;
    // A member of the answer ("errMsg", or "authResult.uuid").
    std::string Member(const std::string& path) const;
    long long Code() const;
};

// One operation through TvnUasIdentifyAuth.
SAnswer Call(const std::string& request);
// A request object text; authParam is raw JSON (empty: none).
std::string Request(const std::string& authType, const std::string& url, const std::string& authParam);

// The users and tokens every login test starts with.
extern const char* const kScenario;
// kScenario with the top-level members given ("name": value, ...) put in
// place of its own.
std::string WithScenario(const std::string& members);

class CIdAuthTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    CIdServer m_server;
};

}  // namespace idtest

#endif
