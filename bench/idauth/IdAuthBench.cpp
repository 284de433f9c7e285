// Client CPU time of a password login through TvnUasIdentifyAuth against
// bare libcurl sending the same two requests (the per-user salt and the
// login form captured from the library) to the same fake server in the same
// run; then the resident memory over 10,000 library logins.
#include <TvnUasSdk.h>
#include <curl/curl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "IdServer.h"

namespace {

const char* const kScenario = R"({"users":{"alice":{"password":"Secret#1","userSalt":"us","salt1":"a1","salt2":"a2","sid":"login-sid"}},
  "token":{"sub":"uuid-alice","exp":"2027-01-01 08:00:00","jwt":"Bearer j"}})";

// Process CPU time in nanoseconds: fine enough to time a single login.
double CpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

long RssKiB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    }
    return -1;
}

int LibraryLogin(const std::string& request)
{
    char* answer = nullptr;
    int rc = TvnUasIdentifyAuth(request.c_str(), &answer);
    TvnUasSdkFree(answer);
    return rc;
}

size_t Collect(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The same two requests with libcurl alone, one handle each as the library does.
int BareLogin(const std::string& url, const std::string& form)
{
    std::string body;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, (url + "/webauth/pwdauth/getSalt?userLoginName=alice").c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    c = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* h : {"Content-Type: application/x-www-form-urlencoded", "user-agent: 1234567812345678",
                          "authToken;", "authEntityType: app", "Cookie: JSESSIONID=salt-cookie; Path=/; HttpOnly"}) {
        headers = curl_slist_append(headers, h);
    }
    headers = curl_slist_append(headers, ("X-Real-IP: " + url).c_str());
    curl_easy_setopt(c, CURLOPT_URL, (url + "/webauth/uaslogin").c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip,deflate");
    rc = rc == CURLE_OK ? curl_easy_perform(c) : rc;
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return static_cast<int>(rc);
}

}  // namespace

int main()
{
    TvnUasSdkInit();
    idtest::CIdServer server;
    if (server.Start(kScenario) != 0) {
        fprintf(stderr, "fake identity server did not start\n");
        return 1;
    }
    const std::string url = server.Url();
    const std::string request = "{\"authType\":\"pwdauth\",\"authUrl\":\"" + url +
                                "\",\"authParam\":{\"account\":\"alice\",\"password\":\"Secret#1\",\"userType\":1}}";
    if (LibraryLogin(request) != 0) {
        fprintf(stderr, "login failed\n");
        return 1;
    }
    server.ClearRequests();
    LibraryLogin(request);
    const std::string form = server.Requests().back().body;
    server.ClearRequests();

    // One login of each in turn, so that a change of load on a busy machine
    // falls on both sides alike rather than on whichever ran in that stretch.
    const int rounds = 2000;
    double ours = 0, bare = 0;
    for (int i = 0; i < rounds; ++i) {
        double t0 = CpuSeconds();
        LibraryLogin(request);
        double t1 = CpuSeconds();
        BareLogin(url, form);
        double t2 = CpuSeconds();
        ours += t1 - t0;
        bare += t2 - t1;
        if (i % 500 == 499) server.ClearRequests();
    }
    printf("password login, client CPU per call: idauth %.1f us, bare libcurl %.1f us, ratio %.2f (aim <= 1.3)\n",
           ours / rounds * 1e6, bare / rounds * 1e6, ours / bare);

    long before = RssKiB();
    long mid = 0;
    for (int i = 0; i < 10000; ++i) {
        if (LibraryLogin(request) != 0) {
            fprintf(stderr, "login %d failed\n", i);
            return 1;
        }
        if (i == 999) mid = RssKiB();
        if (i % 1000 == 999) server.ClearRequests();
    }
    long after = RssKiB();
    printf("resident memory over 10,000 logins: %ld KiB at start, %ld KiB after 1,000, %ld KiB after 10,000\n",
           before, mid, after);
    return 0;
}
