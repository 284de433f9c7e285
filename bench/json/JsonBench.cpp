// Parse and print throughput of our JSON library against Debian's cJSON 1.7
// on the same documents in one run. Both export the same cJSON_ names, so the
// reference is loaded with dlopen(RTLD_LOCAL | RTLD_DEEPBIND) and called
// through dlsym: each side runs its own code.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cJSON.h"

namespace {

// cJSON 1.7's item and type bits.
struct RefItem {
    // SameTree reads the loaded library's memory through this struct, so the order and types of
    // the fields must match that library's own item; moving one would make the later ones read
    // from wrong offsets.
    RefItem* next;
    RefItem* prev;
    RefItem* child;
    int type;
    char* valuestring;
    int valueint;
    double valuedouble;
    char* string;
};
enum { kRefFalse = 1, kRefTrue = 2, kRefNull = 4, kRefNumber = 8, kRefString = 16, kRefArray = 32, kRefObject = 64 };

// The function pointers may be called once Load has returned true. The handle is never closed, so
// they stay valid until the process ends.
struct Reference {
    void* handle = nullptr;
    RefItem* (*parse)(const char*) = nullptr;
    char* (*print)(const RefItem*) = nullptr;
    char* (*printUnformatted)(const RefItem*) = nullptr;
    void (*destroy)(RefItem*) = nullptr;
    // Frees text returned by print and printUnformatted, while destroy frees a whole tree returned
    // by parse.
    void (*release)(void*) = nullptr;
    const char* (*version)() = nullptr;

    bool Load()
    {
        // RTLD_DEEPBIND makes the library's calls to its own exported names resolve inside itself
        // before the executable's same-named functions. RTLD_NOW binds symbols here, so no lazy
        // binding falls into a timed loop.
        handle = dlopen("libcjson.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (handle == nullptr) return false;
        parse = reinterpret_cast<RefItem* (*)(const char*)>(dlsym(handle, "cJSON_Parse"));
        print = reinterpret_cast<char* (*)(const RefItem*)>(dlsym(handle, "cJSON_Print"));
        printUnformatted = reinterpret_cast<char* (*)(const RefItem*)>(dlsym(handle, "cJSON_PrintUnformatted"));
        destroy = reinterpret_cast<void (*)(RefItem*)>(dlsym(handle, "cJSON_Delete"));
        release = reinterpret_cast<void (*)(void*)>(dlsym(handle, "cJSON_free"));
        version = reinterpret_cast<const char* (*)()>(dlsym(handle, "cJSON_Version"));
        return parse && print && printUnformatted && destroy && release && version;
    }
};

// ---- documents ----

std::string ServiceConfiguration()
{
    // The svrconf array is left open here, filled by the loop and closed by the text appended
    // after it.
    std::string s = "{\n\t\"version\": \"7.6.2.1024\",\n\t\"basecfg\": {\n\t\t\"autorun\": true,\n"
                    "\t\t\"language\": \"zh_CN\",\n\t\t\"loglevel\": 20000,\n\t\t\"cmdport\": 10318,\n"
                    "\t\t\"notifyport\": 10315,\n\t\t\"heartbeat\": 30,\n\t\t\"timeout_ratio\": 0.75,\n"
                    "\t\t\"proxy\": {\"enable\": false, \"type\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": 1080,"
                    " \"user\": \"\", \"auth\": null}\n\t},\n\t\"svrconf\": [\n";
    char buf[1024];
    for (int i = 0; i < 24; ++i) {
        snprintf(buf, sizeof(buf),
                 "\t\t{\"id\": %d, \"name\": \"Gateway %02d \\u5317\\u4eac\", \"protocol\": %d, \"mode\": \"%s\","
                 " \"addrs\": [{\"ip\": \"10.%d.%d.1\", \"port\": 443, \"weight\": %.2f},"
                 " {\"ip\": \"gw%d.example.net\", \"port\": 8443, \"weight\": %.3f}],"
                 " \"flags\": {\"isolate\": %s, \"reuse\": true, \"retries\": %d, \"delay\": %.1f},"
                 " \"digest\": \"%08x%08x%08x%08x\", \"desc\": \"branch office line %d\\tbackup\\n\"}%s\n",
                 i + 1, i, i % 3, i % 2 ? "ipsec" : "ssl", i, i * 7 % 256, 0.5 + i / 64.0, i, 1.0 / (i + 3),
                 i % 2 ? "true" : "false", i % 5, 2.5 * i, i * 2654435761u, i * 40503u, ~i * 97u, i * 31u, i,
                 i == 23 ? "" : ",");
        s += buf;
    }
    s += "\t],\n\t\"engine\": {\"name\": \"skf_sm\", \"lib\": \"libskfsmeng.so\", \"sym\": \"1.2.156.10197.1.104.2\","
         " \"asym\": \"1.2.156.10197.1.301\", \"digest\": \"1.2.156.10197.1.401\", \"family\": 2},\n"
         "\t\"ipsec\": {\"ike_port\": 500, \"nat_port\": 4500, \"dpd\": 30, \"lifetime\": 86400,"
         " \"proposals\": [\"sm4-sm3-sm2\", \"aes128-sha256-rsa\"], \"rekey_margin\": 0.1}\n}\n";
    return s;
}

std::string PolicyList(size_t minBytes)
{
    std::string s = "{\"policies\":[";
    char buf[1024];
    // The size is tested before each entry, so the result passes minBytes by less than one entry
    // plus the closing "]}". A minBytes of 0 gives an empty policies array.
    for (unsigned i = 0; s.size() < minBytes; ++i) {
        // The comma goes before each entry but the first, since the last one isn't known in
        // advance. The cast to int comes before the subtraction so that priority runs from -100 to
        // 99 instead of wrapping as unsigned. For i = 300 it is 0, and the address is 172.28.1.44.
        snprintf(buf, sizeof(buf),
                 "%s{\"id\":%u,\"name\":\"app-%u\",\"enabled\":%s,\"priority\":%d,"
                 "\"dest\":{\"host\":\"srv%u.corp.local\",\"ip\":\"172.%u.%u.%u\",\"mask\":24,"
                 "\"ports\":[%u,%u,%u]},\"gateway\":%u,\"channel\":\"%s\",\"score\":%.4f,"
                 "\"tags\":[\"office\",\"zone-%u\"],\"note\":null}",
                 i ? "," : "", i, i, i % 3 ? "true" : "false", static_cast<int>(i % 200) - 100, i, 16 + i % 16,
                 i / 256 % 256, i % 256, 80 + i % 7, 443, 8000 + i % 1000, i % 24, i % 2 ? "tls" : "tunnel",
                 (i % 9973) / 97.0 + 0.0001, i % 50);
        s += buf;
    }
    s += "]}";
    return s;
}

// ---- sanity: both libraries read the same tree ----

bool SameTree(const cJSON* ours, const RefItem* ref, std::string& where)
{
    // Walks both sibling lists in step and recurses into children, so member order counts. Two
    // null lists, as for empty containers, are equal.
    for (; ours != nullptr && ref != nullptr; ours = ours->next, ref = ref->next) {
        if ((ours->string == nullptr) != (ref->string == nullptr) ||
            (ours->string != nullptr && strcmp(ours->string, ref->string) != 0)) {
            where = "member name";
            return false;
        }
        // The low byte holds the kind; cJSON keeps flags such as reference and constant name in
        // higher bits.
        int t = ref->type & 0xFF;
        bool ok;
        switch (ours->type) {
        case JSON_FALSE: ok = t == kRefFalse; break;
        case JSON_TRUE: ok = t == kRefTrue; break;
        case JSON_NULL: ok = t == kRefNull; break;
        case JSON_INT:
            // Integers are compared as doubles, with sign deciding whether valueint goes through
            // int64 first: a priority of -100 has to come out as -100.0. Large values that round
            // to the same double count as equal.
            ok = t == kRefNumber && ref->valuedouble == (ours->sign == -1 ? double(int64(ours->valueint))
                                                                           : double(ours->valueint));
            break;
        case JSON_DOUBLE: ok = t == kRefNumber && ref->valuedouble == ours->valuedouble; break;
        case JSON_STRING: ok = t == kRefString && strcmp(ours->valuestring, ref->valuestring) == 0; break;
        case JSON_ARRAY: ok = t == kRefArray && SameTree(ours->child, ref->child, where); break;
        case JSON_OBJECT: ok = t == kRefObject && SameTree(ours->child, ref->child, where); break;
        default: ok = false;
        }
        if (!ok) {
            // A nested call has already set where when the mismatch lies deeper, so the innermost
            // name survives the unwinding: "port" rather than "svrconf".
            if (where.empty()) where = ours->string != nullptr ? ours->string : "element";
            return false;
        }
    }
    // One list ended before the other, so the shared part matched but the counts differ.
    if (ours != nullptr || ref != nullptr) where = "length";
    return ours == nullptr && ref == nullptr;
}

// ---- timing ----

using Clock = std::chrono::steady_clock;

// Best throughput in MB/s of op over a few rounds of at least 0.2 s each.
template <typename Op>
double Throughput(size_t bytes, Op op)
{
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        size_t runs = 0;
        auto start = Clock::now();
        double seconds = 0;
        // op runs at least once per round, even when a single run takes longer than the limit.
        do {
            op();
            ++runs;
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } while (seconds < 0.2);
        // Ten runs over 8388608 bytes in 0.25 s give 335.5. Taking the maximum drops rounds slowed
        // by other load on the machine.
        best = std::max(best, bytes * runs / seconds / 1e6);
    }
    return best;
}

void Report(const char* doc, const char* op, double ours, double ref)
{
    // A ratio above 1 means our library was faster. The column widths match the header printed in
    // main.
    printf("%-22s %-18s %10.1f %10.1f %8.2fx\n", doc, op, ours, ref, ours / ref);
}

bool Run(const Reference& ref, const char* name, const std::string& text)
{
    const char* in = text.c_str();
    cJSON* ours = cJSON_Parse(in);
    RefItem* theirs = ref.parse(in);
    std::string where;
    // Nothing is timed unless both parses succeed and the trees match. After a failed parse where
    // is still empty, so the message ends in "()".
    if (ours == nullptr || theirs == nullptr || !SameTree(ours, theirs, where)) {
        fprintf(stderr, "%s: the two libraries disagree (%s)\n", name, where.c_str());
        return false;
    }
    double mb = text.size() / 1e6;
    printf("%s: %.2f MB\n", name, mb);

    // Parse figures include freeing the tree, on both sides alike.
    double p1 = Throughput(text.size(), [&] { cJSON_Delete(cJSON_Parse(in)); });
    double p2 = Throughput(text.size(), [&] { ref.destroy(ref.parse(in)); });
    Report(name, "parse", p1, p2);
    // The print timings reuse the trees parsed above, and each text goes back to the allocator of
    // the side that made it. Throughput counts the input's bytes rather than those printed, so the
    // ratio stays comparable even where compact output is shorter than the document.
    p1 = Throughput(text.size(), [&] { free(cJSON_PrintUnformatted(ours)); });
    p2 = Throughput(text.size(), [&] { ref.release(ref.printUnformatted(theirs)); });
    Report(name, "print compact", p1, p2);
    p1 = Throughput(text.size(), [&] { free(cJSON_Print(ours)); });
    p2 = Throughput(text.size(), [&] { ref.release(ref.print(theirs)); });
    Report(name, "print formatted", p1, p2);
    cJSON_Delete(ours);
    ref.destroy(theirs);
    return true;
}

}  // namespace

// Exits with 1 when the reference can't be used or a document's trees differ; the measured speeds
// don't affect the status.
int main()
{
    Reference ref;
    if (!ref.Load()) {
        fprintf(stderr, "cannot load cJSON from libcjson.so.1: %s\n", dlerror());
        return 1;
    }
    // Equal addresses would mean both columns time the same code, with a ratio near 1 that says
    // nothing.
    if (reinterpret_cast<void*>(ref.parse) == reinterpret_cast<void*>(&cJSON_Parse)) {
        fprintf(stderr, "dlsym returned our own cJSON_Parse: the comparison would be void\n");
        return 1;
    }
    printf("reference: cJSON %s (libcjson.so.1); MB/s of document text, best of 5 rounds\n", ref.version());
    printf("%-22s %-18s %10s %10s %9s\n", "document", "operation", "ours", "cJSON", "ratio");
    bool ok = Run(ref, "service configuration", ServiceConfiguration());
    // Run stands left of && so that the second document is measured even if the first one failed.
    ok = Run(ref, "policy list", PolicyList(8u << 20)) && ok;
    return ok ? 0 : 1;
}
