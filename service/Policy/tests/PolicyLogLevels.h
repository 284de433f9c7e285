// Short names of the log levels in the policy tests' tables of expected lines.
#ifndef POLICY_TESTS_POLICYLOGLEVELS_H
#define POLICY_TESTS_POLICYLOGLEVELS_H

#include <TvnLog.h>

namespace policy_log_levels {
enum { D = V4LOG_DEBUG, I = V4LOG_INFO, E = V4LOG_ERROR };
}  // namespace policy_log_levels

#endif
