/*
 * Turns one line of the rule file into a CNetRuleConf and tells whether it is a usable IPv4 rule,
 * an IPv6 rule, malformed or to be skipped. The words are, in order, kind, proxy, address, mask,
 * first port and last port. The rule is filled as parsing goes on, so the proxy may be set even
 * when the result is kSkipped.
 */
#include "RuleFileLine.h"

#include "AddressCheck.h"

#include <cstdlib>
#include <vector>

namespace tnfe {

namespace {

std::vector<std::string> SplitAtBlanks(const std::string& text)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        // Repeated blanks yield no empty words.
        if (end > pos) words.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return words;
}

// Leading decimal digits as a number, like the file's writer expects them
// read; false when there are none or the value is above limit.
bool LeadingNumber(const std::string& text, unsigned long limit, unsigned long* value)
{
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // With a limit of 65535, "80x" gives 80 and "70000" fails.
    if (n == 0 || n > 10) return false;
    *value = strtoul(text.substr(0, n).c_str(), nullptr, 10);
    return *value <= limit;
}

}  // namespace

ELineResult ParseRuleLine(const std::string& raw, CNetRuleConf* rule)
{
    if (raw.empty() || raw[0] == '#' || raw.compare(0, 2, "\r\n") == 0) return ELineResult::kSkipped;
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::vector<std::string> words = SplitAtBlanks(line);
    // Only the prefix is compared, so "SOCKD5" passes too.
    if (words.empty() || words[0].compare(0, 5, "SOCKD") != 0) return ELineResult::kSkipped;
    rule->kind = words[0];
    if (words.size() > 1) {
        // The proxy word names the service's own listener; the rule does
        // not depend on it.
        const std::string& proxy = words[1];
        size_t colon = proxy.find(':');
        unsigned long port = 0;
        if (proxy.compare(0, 2, "@=") == 0 && colon != std::string::npos) {
            // In "@=host:1080" the colon is at 6, so 4 characters from position 2 give "host".
            rule->proxyHost = proxy.substr(2, colon - 2);
            if (LeadingNumber(proxy.substr(colon + 1), 65535, &port)) rule->proxyPort = static_cast<unsigned short>(port);
        }
    }
    if (words.size() < 6) return ELineResult::kSkipped;
    rule->address = words[2];
    rule->mask = words[3];
    // Must come before the IPv4 checks, which would report such a line as kInvalid.
    if (rule->kind == "SOCKD5" || rule->address.find(':') != std::string::npos) return ELineResult::kIpv6;
    unsigned long first = 0, last = 0;
    if (!IsIpv4Text(rule->address) || !IsIpv4Mask(rule->mask) ||
        !LeadingNumber(words[4], 65535, &first) || !LeadingNumber(words[5], 65535, &last)) {
        return ELineResult::kInvalid;
    }
    // The limit of 65535 above keeps these casts from losing bits.
    rule->firstPort = static_cast<unsigned short>(first);
    rule->lastPort = static_cast<unsigned short>(last);
    return ELineResult::kRule;
}

}  // namespace tnfe
