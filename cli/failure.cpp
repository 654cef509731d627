#include "failure.h"

#include <stdio.h>
#include <string.h>

#include "quavel.h"
#include "utf8.h"

namespace quavel_cli {

void fail(const std::string &message) {
    throw failure(exit_failure, message);
}

void usage_fail(const std::string &message) {
    throw failure(exit_usage, message);
}

void fail_library(const std::string &context) {
    std::string msg = qv_last_error();
    if (msg.empty()) msg = "the library reported a failure without a reason";
    // The library's message may name the call already ("render: {shell:...}: ...").
    bool named = !context.empty() && msg.rfind(context + ": ", 0) == 0;
    fail(context.empty() || named ? msg : context + ": " + msg);
}

void warn(const std::string &message) {
    fprintf(stderr, "quavel: warning: %s\n", printable(message).c_str());
}

void note(const std::string &message) {
    fprintf(stderr, "quavel: %s\n", printable(message).c_str());
}

std::string errno_text(int err) {
    return strerror(err);
}

} // namespace quavel_cli
