// Argument vectors of the permit and redirect rules of one record.
#ifndef TNFE_TNFERULEARGS_H
#define TNFE_TNFERULEARGS_H

#include "CommandRunner.h"
#include "TnfeApi.h"

namespace tnfe {

// The record is usable: version 4 or 6, port ranges with both ends set or
// both 0, NUL-ended texts, addresses and masks well formed for the version.
bool CheckRecord(const TNFE_NETRULE* rule);

// "-I" or "-D" of the permit for one protocol ("tcp" or "udp") in the
// filter OUTPUT chain, run by program.
CArgv FilterRuleArgv(const TNFE_NETRULE& rule, const std::string& program, const char* op, const char* proto);
// The reply direction of a permit, TCP only: the record's destination as
// source address and ports, its source as destination.
CArgv FilterInputRuleArgv(const TNFE_NETRULE& rule, const std::string& program, const char* op);
// "-I" or "-D" of the redirect rule in the capture chain, to 127.0.0.1
// (or ::1) on port.
CArgv RedirectRuleArgv(const TNFE_NETRULE& rule, const std::string& program, const char* op, unsigned short port);

}  // namespace tnfe

#endif
