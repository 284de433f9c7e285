// Several threads set up groups, sign, verify, encrypt and decrypt at once,
// including the first use of the standard curve's shared table.
#include "Sm2Fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace sm2fixture;

// Worker threads only count failures in the one shared atomic; the expectation runs after they
// have ended.
TEST(Sm2Threads, ConcurrentOperationsAllSucceed)
{
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            // Built inside the thread so that the set-ups overlap as well.
            StandardCurve c;
            for (int i = 0; i < 5; ++i) {
                SM13_ECC_PUBLIC_KEY pub;
                SM13_ECC_PRIVATE_KEY pri;
                SM2_ECC_GenerateKeyPair(&c.group, &pub, &pri);
                // Differs for each thread and round, as i stays below 16: thread 2, round 3 fills
                // with 35.
                Bytes e(32, (unsigned char)(t * 16 + i));
                SM13_ECC_SIGNATURE sig;
                SM2_ECDSA_Signature(&c.group, e.data(), &pri, &sig);
                if (SM2_ECDSA_Verification(&c.group, e.data(), &pub, &sig) != 1) ++failures;
                // 100 bytes of blob header plus the 32-byte message.
                Bytes blob(100 + 32), out(32);
                auto* b = reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(blob.data());
                SM2_ECES_Encryption(&c.group, e.data(), 32, &pub, b);
                if (SM2_ECES_Decryption(&c.group, b, &pri, out.data()) != 1 || out != e) ++failures;
            }
        });
    }
    // The threads hold a reference to failures, so they must end before it is read or destroyed.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
