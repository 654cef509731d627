// Runs inputs through a harness without libFuzzer: the replay tests of the regular build feed it
// the seed and regression files, and the shared corpus when present.
//   replay [--wrap-snippets] [--corpus] PATH...
// A directory stands for the files in it, in name order. --wrap-snippets feeds each file as
// {"snippets":<file>} (snippet arrays as a store). --corpus: the paths are optional; when none
// exists the run is skipped (exit 77) with a message.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    bool wrap = false, corpus = false;
    std::vector<std::filesystem::path> files;
    int missing = 0, given = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--wrap-snippets") == 0) {
            wrap = true;
            continue;
        }
        if (strcmp(argv[i], "--corpus") == 0) {
            corpus = true;
            continue;
        }
        given++;
        // Absolute: the harnesses chdir into a private directory on their first input.
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(argv[i], ec);
        if (std::filesystem::is_directory(p, ec)) {
            std::vector<std::filesystem::path> in_dir;
            for (auto &e : std::filesystem::directory_iterator(p, ec))
                if (e.is_regular_file()) in_dir.push_back(e.path());
            std::sort(in_dir.begin(), in_dir.end());
            files.insert(files.end(), in_dir.begin(), in_dir.end());
        } else if (std::filesystem::is_regular_file(p, ec)) {
            files.push_back(p);
        } else {
            missing++;
            fprintf(stderr, "replay: %s is absent\n", argv[i]);
        }
    }
    if (corpus && missing == given) {
        printf("replay: the shared corpus is absent in this checkout; skipped\n");
        return 77;
    }
    if (missing && !corpus) return 1;
    for (const auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string bytes = ss.str();
        if (wrap) bytes = "{\"snippets\":" + bytes + "}";
        LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(), bytes.size());
    }
    printf("replay: %zu inputs passed\n", files.size());
    return 0;
}
