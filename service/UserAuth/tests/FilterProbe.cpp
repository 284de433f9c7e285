/*
 * Starts a program without a shell, collects its standard output through a pipe and turns iptables
 * listings into text that tests can compare. Both listing functions go through RunProgram and
 * ignore its result, so whatever was printed is what they work on.
 */
#include "FilterProbe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace authtest {

bool RunProgram(const std::vector<std::string>& argv, std::string* out)
{
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends close on exec, but the copy made as descriptor 1 stays open in the child.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read loop would never see end of file.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc != 0) return false;
    int status = 0;
    // Waiting comes after the pipe is drained, so a child with much output cannot block on a full
    // pipe.
    if (waitpid(pid, &status, 0) != pid) return false;
    // The text is handed over even when the exit status is not 0.
    if (out != nullptr) *out = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> ChainRules(const char* program, const char* table, const char* chain)
{
    std::string text;
    RunProgram({program, "-t", table, "-w", "-S", chain}, &text);
    std::vector<std::string> rules;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Skips the "-P" and "-N" lines that -S also prints.
        if (line.compare(0, 3, "-A ") == 0) rules.push_back(line);
    }
    return rules;
}

std::string RuleSnapshot()
{
    std::string all;
    for (const char* program : {"iptables", "ip6tables"}) {
        for (const char* table : {"filter", "nat"}) {
            std::string text;
            RunProgram({program, "-t", table, "-w", "-S"}, &text);
            all += std::string(program) + " " + table + ":\n" + text;
        }
    }
    return all;
}

}  // namespace authtest
