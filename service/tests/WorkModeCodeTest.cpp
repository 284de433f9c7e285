// The challenge and code the work-mode command uses.
#include "Runtime/WorkModeCode.h"

#include <TermInfo.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

bool SixDigits(const std::string& s)
{
    if (s.size() != 6) return false;
    for (char c : s) {
        // isdigit is undefined for negative values other than EOF, which a plain char above 127
        // can be.
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

TEST(WorkModeCode, ChallengeIsTheTerminalIdentifier)
{
    // Zero-filled with spare room, so the text read back below ends at the first unwritten byte.
    char id[QG_TERMINAL_ID_SIZE + 8] = {0};
    ASSERT_EQ(0, TerminalID(id));
    std::string challenge = get_device_uuid();
    EXPECT_EQ(std::string(id), challenge);
    EXPECT_EQ(10u, challenge.size());
    std::string code = generate_verifycode(challenge);
    EXPECT_TRUE(SixDigits(code)) << code;
    EXPECT_TRUE(verify_code(challenge, code));
}

TEST(WorkModeCode, OnlyTheExactCodeIsAccepted)
{
    std::string challenge = get_device_uuid();
    std::string code = generate_verifycode(challenge);
    // The near misses each change the right code by one newline, space or digit, or cut it short,
    // so trimming or prefix matching would show.
    struct Case {
        std::string typed;
        bool ok;
    } cases[] = {{code, true}, {code + "\n", false}, {" " + code, false}, {code + "0", false},
                 {code.substr(0, 5), false}, {"", false}};
    for (const auto& c : cases) {
        std::string typed = c.typed;
        EXPECT_EQ(c.ok, verify_code(challenge, typed)) << "[" << c.typed << "]";
    }
    std::string withLetters = challenge + "abc";
    EXPECT_EQ(code, generate_verifycode(withLetters));
    // Extreme and zero-led challenges: a code with a small value must still be padded to six
    // digits.
    for (const char* ten : {"0000000000", "9999999999", "1234567890", "0000000001"}) {
        std::string t = ten;
        EXPECT_TRUE(SixDigits(generate_verifycode(t))) << ten;
    }
}

}  // namespace
