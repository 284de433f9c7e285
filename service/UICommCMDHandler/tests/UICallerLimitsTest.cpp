// The command port's shares: sequences of connections opened and ended by
// several uids, with the clock they happen at, and what each gets.
#include "UICallerLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const uid_t kRoot = 0;
const uid_t kOther = 65534;
const uid_t kThird = 1001;
// uid_t is unsigned, so -1 becomes its largest value. It stands for a caller whose uid could not
// be found.
const uid_t kUnknown = static_cast<uid_t>(-1);

// One step is a run of identical attempts. The time is handed to Admit as a plain number, so the
// rate is tested without sleeping. A release step ignores permitted and atMs, and its admitted
// must be 0 because the final count is compared for it too.
struct Step {
    int repeat;
    uid_t uid;
    bool permitted;
    int64_t atMs;
    bool release;   // ends one connection instead of opening one
    int admitted;   // of repeat attempts
};

struct Sequence {
    const char* name;
    int heldByAll;
    std::vector<Step> steps;
};

TEST(UICallerLimits, SharesPerUidRateAndTogether)
{
    // The limits are read from the class so the table follows a change to them, within bounds.
    // Burst must exceed held + 5: the second sequence spends held + 5 attempts at time 0 and still
    // needs one for the admission after the release. Rate must not exceed held, or the step at
    // 1000 would stop at the holding limit instead.
    const int held = CUICallerLimits::kHeldPerUid;
    const int burst = CUICallerLimits::kBurstPerUid;
    const int rate = CUICallerLimits::kRatePerUid;
    const Sequence sequences[] = {
        {"root and the desktop user are never counted", 4,
         {{5000, kRoot, true, 0, false, 5000}, {1, kOther, false, 0, false, 1}}},
        {"a uid holds a bounded number", 1000,
         {{held + 5, kOther, false, 0, false, held},
          {1, kOther, false, 0, true, 0},
          {1, kOther, false, 0, false, 1},
          {1, kOther, false, 0, false, 0}}},
        {"a uid opens at a bounded rate", 1000,
         {{burst, kOther, false, 0, false, held},
          {held, kOther, false, 0, true, 0},
          {1, kOther, false, 0, false, 0},
          {rate + 5, kOther, false, 1000, false, rate},
          {1, kOther, false, 1000, false, 0}}},
        {"a refused attempt spends from the rate", 1000,
         {{burst + 10, kThird, false, 0, false, held},
          {held, kThird, false, 0, true, 0},
          {1, kThird, false, 0, false, 0}}},
        {"all counted uids together", held + 8,
         {{held, kOther, false, 0, false, held},
          {10, kThird, false, 0, false, 8},
          {5, kUnknown, false, 0, false, 0},
          {3, kRoot, true, 0, false, 3},
          {1, kOther, false, 0, true, 0},
          {1, kUnknown, false, 0, false, 1}}},
        {"an unknown caller is counted like any other", 1000,
         {{held + 1, kUnknown, false, 0, false, held}}},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.name);
        // Each sequence starts with a fresh limiter, while the steps inside it share one, so held
        // connections and spent attempts carry over from step to step.
        CUICallerLimits limits(s.heldByAll);
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            int admitted = 0;
            for (int n = 0; n < step.repeat; ++n) {
                if (step.release) {
                    limits.Release(step.uid);
                    continue;
                }
                // Preset to true so that a refusal has to clear it. After Admit it is true just
                // for an admitted caller that takes up a share; a permitted one is admitted with
                // it false.
                bool counted = true;
                if (limits.Admit(step.uid, step.permitted, step.atMs, &counted)) {
                    ++admitted;
                    EXPECT_EQ(!step.permitted, counted);
                } else {
                    EXPECT_FALSE(counted);
                }
            }
            EXPECT_EQ(step.admitted, admitted);
        }
    }
}

// The limit for all is 2. If the two early releases drove a count to -2, the third Admit would
// pass and HeldBy would not give 1, so the counts must stop at zero.
TEST(UICallerLimits, ReleaseBeyondWhatIsHeldChangesNothing)
{
    CUICallerLimits limits(2);
    bool counted = false;
    limits.Release(kOther);
    limits.Release(kOther);
    EXPECT_TRUE(limits.Admit(kOther, false, 0, &counted));
    EXPECT_TRUE(limits.Admit(kThird, false, 0, &counted));
    EXPECT_FALSE(limits.Admit(kThird, false, 0, &counted));
    EXPECT_EQ(1, limits.HeldBy(kOther));
}

}  // namespace
