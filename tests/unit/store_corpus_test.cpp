// The JSON conformance corpus through both readers of outside JSON: the store loader (the file
// whole) and qv_snippet_add (the file as a C string). n_ files are refused as not JSON, y_ files
// are never refused as not JSON, and no file (i_ included) crashes or leaks under the sanitizers.
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using StoreCorpusTest = EngineTest;

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// Messages that refuse a well-formed JSON text for its shape.
bool shape_message(const std::string &m) {
    return m == "add: empty json" || m == "snippet must be a JSON object" ||
           m == "snippet missing 'trigger'" || m == "trigger too long (max 255)" ||
           m == "text too long (max 65535)";
}

} // namespace

TEST_F(StoreCorpusTest, ParsingCorpusThroughStoreAndAdd) {
    std::string corpus = corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus beside the repository (../shared/corpus)";
    std::string dir = corpus + "/json-test-suite/test_parsing";
    if (!std::filesystem::is_directory(dir))
        GTEST_SKIP() << "corpus has no json-test-suite/test_parsing directory: " << dir;
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".json") files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << dir;

    for (const std::string &name : files) {
        SCOPED_TRACE(name);
        const char kind = name[0];
        std::string content = read_file(dir + "/" + name);

        // The file as a whole store: read straight from the corpus, never written to.
        engine_reset_for_tests();
        qv_load_defaults();
        FIELD_SET(E.store_path, (dir + "/" + name).c_str());
        qv_set_err_internal("none");
        int loaded = store_read_into();
        std::string err = qv_last_error();
        if (kind == 'n') {
            EXPECT_EQ(loaded, 0) << name;
            EXPECT_EQ(E.snippet_count, 3) << name << ": seeds stay";
            if (!content.empty()) {
                EXPECT_TRUE(contains(err, "not valid JSON")) << name << ": " << err;
            }
        } else if (kind == 'y') {
            EXPECT_FALSE(contains(err, "not valid JSON")) << name << ": " << err;
            if (!loaded) {
                EXPECT_TRUE(contains(err, "root is not a JSON object")) << name << ": " << err;
            }
        }

        // The file as the text of an add. A C string ends at the first NUL byte, so a file holding
        // one may be refused for the shape of what comes before it.
        engine_reset_for_tests();
        std::filesystem::remove("snippets.json");
        qv_set_err_internal("none");
        int added = qv_snippet_add(content.c_str());
        err = qv_last_error();
        bool cut = memchr(content.data(), 0, content.size()) != nullptr;
        if (kind == 'n') {
            EXPECT_EQ(added, 0) << name;
            if (cut) {
                EXPECT_TRUE(err == "snippet json parse failed" || shape_message(err))
                    << name << ": " << err;
            } else if (content.empty()) {
                EXPECT_EQ(err, "add: empty json") << name;
            } else {
                EXPECT_EQ(err, "snippet json parse failed") << name;
            }
        } else if (kind == 'y' && !added) {
            EXPECT_TRUE(shape_message(err)) << name << ": " << err;
        }
    }
}
