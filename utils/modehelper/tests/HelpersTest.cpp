/*
 * Tests the cipher helpers and the verification code without touching the work-mode file. The
 * cipher test makes round trips and tries unusable keys. The code tests go from the reading of the
 * challenge through exact comparison to constants from a settings file, and end with the worked
 * example in the README. The settings-file test changes file owners and therefore has to run as
 * root.
 */
#include "ModeHelper.h"
#include "VerifyCode.h"
#include "VerifyCodeConstants.h"

#include <TermInfo.h>
#include <qg_testing/LogCapture.h>
#include <qg_testing/TestPaths.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

TEST(ModeHelpers, CipherHelpersRoundTripAndRefuseBadKeys)
{
    const char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char in[32], enc[32], dec[32];
    for (int i = 0; i < 32; ++i) in[i] = (char)(i * 7);
    unsigned long outLen = 0;
    EXPECT_EQ(sm4_enc(1, key, in, 32, enc, &outLen), 0);
    EXPECT_EQ(outLen, 32u);
    EXPECT_NE(memcmp(in, enc, 32), 0);
    EXPECT_EQ(sm4_enc(0, key, enc, 32, dec, &outLen), 0);
    EXPECT_EQ(memcmp(in, dec, 32), 0);

    qg_testing::CLogCapture log;
    EXPECT_EQ(sm4_enc(1, nullptr, in, 32, enc, &outLen), -1);
    EXPECT_TRUE(log.Contains("sm4 init fail, SM4_KEY_INIT fail!!!", V4LOG_ERROR));

    // k8 has exactly the 8 bytes a file key needs; the call with length 7 below is one short and
    // must be refused.
    const char a[4] = {9, 9, 9, 9}, b[4] = {7, 7, 7, 7}, k8[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    EXPECT_EQ(enc_mode_data(a, 4, b, 4, k8, 8, in, 32, enc, &outLen), 0);
    EXPECT_EQ(dec_mode_data(a, 4, b, 4, k8, 8, enc, 32, dec, &outLen), 0);
    EXPECT_EQ(memcmp(in, dec, 32), 0);
    EXPECT_EQ(enc_mode_data(a, 4, b, 4, k8, 7, in, 32, enc, &outLen), -1);
    const char b2[4] = {7, 7, 7, 8};
    // Deciphering with the wrong word still returns 0, because ECB cannot tell a wrong key. Only
    // the bytes show the difference.
    EXPECT_EQ(dec_mode_data(a, 4, b2, 4, k8, 8, enc, 32, dec, &outLen), 0);
    EXPECT_NE(memcmp(in, dec, 32), 0) << "random word B is part of the file key";
}

TEST(VerifyCode, SixDigitsFromTheLeadingNumber)
{
    char id[256] = {0};
    TerminalID(id);
    // Both texts of a case must lead to the same code: leading zeros, leading blanks and trailing
    // text do not count, and a text without a number is read as 0.
    struct Case {
        std::string challenge, sameAs;
    } cases[] = {
        {id, id},
        {"0000000001", "1"},
        {"9999999999", "9999999999"},
        {std::string(id) + "abc", id},
        {"  42xyz", "42"},
        {"", "0"},
        {"no digits", "0"},
    };
    for (auto& c : cases) {
        std::string code = generate_verifycode(c.challenge);
        EXPECT_EQ(code.size(), 6u) << c.challenge;
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
        EXPECT_EQ(code, generate_verifycode(c.sameAs)) << c.challenge;
        EXPECT_TRUE(verify_code(c.challenge, code));
    }
    // the code is affine in the challenge: neighbours differ by the multiplier
    for (long c : {1000L, 1234567890L}) {
        std::string s1 = std::to_string(c), s2 = std::to_string(c + 1);
        // The codes wrap at 1000000, so the plain difference can be 7321 or 7321 - 1000000 =
        // -992679. Adding the modulus before the remainder gives 7321 in both cases.
        long d = (std::stol(generate_verifycode(s2)) - std::stol(generate_verifycode(s1)) + 1000000) % 1000000;
        EXPECT_EQ(d, QG_VERIFY_CODE_MULTIPLIER % QG_VERIFY_CODE_MODULUS);
    }
    // strtol() stops at the largest long for this text, and the product then wraps. Just the fact
    // that a code comes out is checked, not its digits.
    std::string huge = "99999999999999999999999999";
    EXPECT_FALSE(generate_verifycode(huge).empty());
}

TEST(VerifyCode, OnlyTheExactTextMatches)
{
    std::string challenge = "1234567890";
    std::string code = generate_verifycode(challenge);
    std::string other = code;
    // Replaces the last digit by one that surely differs: '0' becomes '1', anything else '0'.
    other[5] = other[5] == '0' ? '1' : '0';
    // No variant is trimmed or padded before the comparison, so a line break, a blank or a missing
    // digit is enough to fail.
    for (std::string typed : {code + "\n", " " + code, code + "0", code.substr(0, 5), other, std::string()})
        EXPECT_FALSE(verify_code(challenge, typed)) << "[" << typed << "]";
    EXPECT_TRUE(verify_code(challenge, code));
    // a negative value keeps its sign
    std::string negative = "-99999999";
    // -99999999 * 7321 + 58239147 is -732041753532, whose remainder is -753532. The code is then
    // seven characters long, sign included.
    EXPECT_EQ(generate_verifycode(negative)[0], '-');
}

// The constants come from a settings file only root can read; the built-in
// ones stand in for a missing file or line, and a file others could read or
// change makes every check fail.
TEST(VerifyCode, ConstantsFromARootOnlySettingsFile)
{
    char dir[] = "/tmp/verifycodeXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/verify_code.conf";
    // The numbers of a case count only when usable is true; the refused cases carry zeros as
    // filler.
    struct Case {
        const char* name;
        const char* text;  // null: no file
        mode_t mode;
        uid_t owner;
        bool usable;
        long long multiplier, addend;
    } cases[] = {
        {"no file", nullptr, 0600, 0, true, QG_VERIFY_CODE_MULTIPLIER, QG_VERIFY_CODE_ADDEND},
        {"both set", "verify_code_multiplier=3\nverify_code_addend=5\n", 0600, 0, true, 3, 5},
        {"one set", "# operator's\nverify_code_addend=77\n", 0400, 0, true, QG_VERIFY_CODE_MULTIPLIER, 77},
        {"readable by others", "verify_code_multiplier=3\n", 0644, 0, false, 0, 0},
        {"readable by the group", "verify_code_multiplier=3\n", 0640, 0, false, 0, 0},
        {"owned by another user", "verify_code_multiplier=3\n", 0600, 65534, false, 0, 0},
        {"no number", "verify_code_multiplier=3x\n", 0600, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Writing over an existing file would keep its mode and owner, so each case starts without
        // one.
        unlink(path.c_str());
        if (c.text != nullptr) {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(nullptr, f);
            fputs(c.text, f);
            fclose(f);
            // The mode is set explicitly because the one fopen() gives depends on the umask.
            ASSERT_EQ(0, chmod(path.c_str(), c.mode));
            ASSERT_EQ(0, chown(path.c_str(), c.owner, 0));
        }
        // -1 is in none of the cases, so an output that was left unset would be noticed, also when
        // there is no file.
        long long multiplier = -1, addend = -1;
        EXPECT_EQ(c.usable, read_verifycode_constants(path.c_str(), &multiplier, &addend)) << c.name;
        if (!c.usable) continue;
        EXPECT_EQ(c.multiplier, multiplier) << c.name;
        EXPECT_EQ(c.addend, addend) << c.name;
    }
    unlink(path.c_str());
    // The link itself must be refused, whatever it points to, so the target's owner and mode play
    // no part.
    ASSERT_EQ(0, symlink("/etc/hostname", path.c_str()));
    long long multiplier = -1, addend = -1;
    EXPECT_FALSE(read_verifycode_constants(path.c_str(), &multiplier, &addend)) << "a link";
    unlink(path.c_str());
    rmdir(dir);

    std::string challenge = "0042";
    // The challenge is read as decimal despite its leading zeros: 42 * 3 + 5 = 131, filled up to
    // six digits. Read as octal it would be 34 and give 107.
    EXPECT_EQ("000131", generate_verifycode_with(challenge, 3, 5));
    EXPECT_EQ(generate_verifycode(challenge),
              generate_verifycode_with(challenge, QG_VERIFY_CODE_MULTIPLIER, QG_VERIFY_CODE_ADDEND));
}

// Administrators compute codes by the README: its worked example with
// 18-digit constants (where the 64-bit arithmetic wraps) is what the code
// computes.
TEST(VerifyCode, ReadmeExampleIsWhatTheCodeComputes)
{
    std::ifstream in(QG_README_PATH);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    std::smatch constants;
    // Exactly 18 digits are asked for, which is also the longest value the settings file accepts
    // and which std::stoll can hold.
    ASSERT_TRUE(std::regex_search(readme, constants, std::regex(R"(multiplier\s+(\d{18})\s+and\s+addend\s+(\d{18}))")))
        << "no worked example with 18-digit constants in " << QG_README_PATH;
    const long long multiplier = std::stoll(constants[1]), addend = std::stoll(constants[2]);
    // The search for examples starts behind the constants. The text is kept in a variable of its
    // own because the regex iterator refers to it throughout the loop.
    const std::string rest = constants.suffix();
    // The code may carry a minus sign, since the wrapped 64-bit value can be negative.
    const std::regex example(R"(challenge\s+(\d+)\s+the\s+code\s+`(-?\d+)`)");
    bool seen = false;
    for (std::sregex_iterator it(rest.begin(), rest.end(), example), end; it != end; ++it) {
        std::string challenge = (*it)[1];
        EXPECT_EQ((*it)[2].str(), generate_verifycode_with(challenge, multiplier, addend)) << challenge;
        seen = true;
    }
    // Without this check a README that lost its examples would pass, as the loop would simply not
    // run.
    EXPECT_TRUE(seen) << "the example names no challenge and code";
}
