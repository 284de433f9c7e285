// What the host's log callback of the IKE library received, for the tests
// that check the library's status codes and texts.
#ifndef IKE_TESTS_IKE_HOST_LOG_RECORD_H
#define IKE_TESTS_IKE_HOST_LOG_RECORD_H

#include <string>
#include <vector>

namespace ike_host_log {

struct Record {
    int priority;
    int code;
    std::string text;
};

inline std::vector<Record> g_records;

inline void Collect(int priority, int code, char* text)
{
    g_records.push_back({priority, code, text});
}

}  // namespace ike_host_log

#endif
