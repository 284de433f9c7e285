// The Python stand-in of the service's command socket for the library's
// tests: started once, answering from a scenario that each test replaces,
// with the library pointed at its port and at a token file of the test.
#ifndef TAUTHCTRL_TESTS_TACFAKESERVICE_H
#define TAUTHCTRL_TESTS_TACFAKESERVICE_H

#include <string>

namespace tactest {

// A token the tests write to their token file.
extern const char kTestToken[];

class CTacFakeService {
public:
    CTacFakeService() = default;
    ~CTacFakeService() { Stop(); }
    CTacFakeService(const CTacFakeService&) = delete;
    CTacFakeService& operator=(const CTacFakeService&) = delete;

    // Starts the fake on a free port and writes the configuration file
    // naming it; false (with the reason in Error()) when it did not start.
    bool Start(const std::string& scenarioJson);
    // Replaces the scenario and empties the record.
    bool Answer(const std::string& scenarioJson);
    void Stop();
    int Port() const { return m_port; }
    const std::string& Dir() const { return m_dir; }
    const std::string& Error() const { return m_error; }
    // The record lines of the requests received since the last Answer.
    std::string Record() const;
    // A configuration file naming port, in the fake's directory.
    std::string WriteConfig(int port) const;

private:
    bool Fail(const std::string& why);

    std::string m_dir;
    std::string m_error;
    int m_pid = -1;
    int m_port = 0;
};

// Writes text to path with mode; false on failure.
bool WriteTextFile(const std::string& path, const std::string& text, int mode);

}  // namespace tactest

#endif
