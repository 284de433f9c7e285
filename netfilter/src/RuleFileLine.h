// One line of the capture rule file.
#ifndef TNFE_RULEFILELINE_H
#define TNFE_RULEFILELINE_H

#include "NetCapRuleMgr.h"

#include <string>

namespace tnfe {

enum class ELineResult {
    kRule,     // *rule holds a complete IPv4 rule
    kSkipped,  // comment, foreign kind or fewer than six words
    kIpv6,     // an IPv6 rule: no IPv4 capture for it
    kInvalid,  // six words, but an address, mask or port is malformed
};

// Splits at blanks (a run counts as one; a tab stays in its word). The
// proxy word fills proxyHost/proxyPort of *rule even on a short line.
ELineResult ParseRuleLine(const std::string& line, CNetRuleConf* rule);

}  // namespace tnfe

#endif
