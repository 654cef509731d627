/*
 * Polls a file by rereading it whole every 5 ms until it matches, outgrows the wanted text or
 * stalls.
 */
#include "support/text_wait.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string contents(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

std::string wait_for_text(const std::string &path, const std::string &want, int stall_ms) {
    using clock = std::chrono::steady_clock;
    std::string got = contents(path);
    size_t seen = got.size();
    auto last_growth = clock::now();
    // Text of the right length but wrong content keeps the loop going until the stall limit, so a
    // mismatch is returned only then.
    while (got != want && got.size() <= want.size()) {
        if (got.size() != seen) {
            seen = got.size();
            last_growth = clock::now();
        } else if (clock::now() - last_growth > std::chrono::milliseconds(stall_ms)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        got = contents(path);
    }
    return got;
}
