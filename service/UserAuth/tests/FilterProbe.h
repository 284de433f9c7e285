// Reads the iptables rules of the test's own network namespace, running
// the programs by argument vector.
#ifndef USERAUTH_TESTS_FILTERPROBE_H
#define USERAUTH_TESTS_FILTERPROBE_H

#include <string>
#include <vector>

namespace authtest {

// Runs a program and returns its standard output; false when it could not
// start or did not exit with status 0.
bool RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

// The rule lines ("-A ...") of one chain, as `program -t table -S chain`
// prints them.
std::vector<std::string> ChainRules(const char* program, const char* table = "filter", const char* chain = "OUTPUT");

// Every table the service's filter and capture could change, as text: the
// filter and nat tables of iptables and ip6tables.
std::string RuleSnapshot();

}  // namespace authtest

#endif
