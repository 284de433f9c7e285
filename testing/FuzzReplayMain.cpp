// Replays a fuzz corpus (files or folders given on the command line)
// through LLVMFuzzerTestOneInput, so the test suite runs every seed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// Defined by the fuzz target that is linked with this main.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Fails only when the file cannot be opened. The target's return value is ignored: a fault shows
// by ending the process.
static int ReplayFile(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 0;
}

// Goes through folders to any depth. count takes in each path that is not a folder, even one that
// then fails to open.
static int Replay(const std::string& path, int& count)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "missing %s\n", path.c_str());
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        ++count;
        return ReplayFile(path);
    }
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return 1;
    int rc = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Following these entries would recurse without end.
        if (name == "." || name == "..") continue;
        // Results are ORed together, so one bad entry fails the run without skipping the rest.
        rc |= Replay(path + "/" + name, count);
    }
    closedir(d);
    return rc;
}

int main(int argc, char** argv)
{
    int rc = 0, count = 0;
    for (int i = 1; i < argc; ++i) rc |= Replay(argv[i], count);
    printf("replayed %d inputs\n", count);
    // A run that found no input fails too, so an empty corpus cannot pass unnoticed.
    return (rc != 0 || count == 0) ? 1 : 0;
}
