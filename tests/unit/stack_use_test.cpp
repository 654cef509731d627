// How much of its caller's stack each call uses: every call runs on a thread whose stack is
// painted with a pattern beforehand, and the depth the pattern was overwritten to is the use. No
// call may need more than 64 KiB (a host may call from a thread with a small stack), and the
// results are those of an ordinary thread.
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include <functional>
#include <string>

#include "support/fixture.h"

namespace {

using StackUseTest = EngineTest;

constexpr size_t k_stack = 1u << 20;
constexpr size_t k_limit = 64u << 10;
constexpr unsigned char k_paint = 0xA5;

struct job {
    std::function<std::string()> call;
    std::string result;
};

void *run_job(void *arg) {
    job *j = static_cast<job *>(arg);
    j->result = j->call();
    return nullptr;
}

// Runs call on a fresh thread with a painted stack; returns the bytes of stack it used. The
// thread's own start and its thread-local storage (placed at the top of the stack) are in it too:
// the caller subtracts what a call that does nothing uses.
size_t stack_used(const std::function<std::string()> &call, std::string *result) {
    void *mem = mmap(nullptr, k_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return SIZE_MAX;
    memset(mem, k_paint, k_stack);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, mem, k_stack);
    job j{call, ""};
    pthread_t t;
    size_t used = SIZE_MAX;
    if (pthread_create(&t, &attr, run_job, &j) == 0) {
        pthread_join(t, nullptr);
        // The stack grows down from the top: the lowest byte no longer painted marks the depth.
        const unsigned char *p = static_cast<const unsigned char *>(mem);
        size_t low = 0;
        while (low < k_stack && p[low] == k_paint)
            low++;
        used = k_stack - low;
    }
    pthread_attr_destroy(&attr);
    munmap(mem, k_stack);
    *result = j.result;
    return used;
}

std::string text(const char *s) {
    return s ? s : "<null>";
}

} // namespace

TEST_F(StackUseTest, NoCallNeedsMoreThan64KiB) {
    td_set_clipboard("see >>email");
    ASSERT_EQ(qv_configure(R"({"store":"s.json","dry_run":true})"), 1);
    struct Row {
        const char *name;
        std::function<std::string()> call;
        std::function<void()> undo; // so that the second run does the same; may be empty
        bool same = true;           // the result is the same on both runs
    } rows[] = {
        {"render", [] { return text(qv_render("{date} {clipboard} {year}")); }, {}},
        {"expand",
         [] {
             std::string r = std::to_string(qv_expand(">>addr"));
             return r + text(qv_last_expanded());
         },
         {}},
        {"watch pass", [] { return std::to_string(qv_watch_pass()); }, {}},
        {"watch pass over text",
         [] { return std::to_string(qv_watch_pass_text("x >>addr", "a")); },
         {}},
        {"add (saves)", [] { return std::to_string(qv_snippet_add(R"({"trigger":"n"})")); },
         [] { qv_snippet_delete("n"); }},
        {"import", [] { return std::to_string(qv_snippet_import(R"([{"trigger":"m"}])")); },
         [] { qv_snippet_delete("m"); }},
        {"delete", [] { return std::to_string(qv_snippet_delete(">>email")); },
         [] { qv_snippet_add(R"({"trigger":">>email","text":"someone@example.com"})"); }},
        {"rule", [] { return std::to_string(qv_rule_set("app", R"({"allow":0})")); }, {}},
        {"reload", [] { return std::to_string(qv_store_reload()); }, {}},
        {"list", [] { return text(qv_snippets_json()); }, {}},
        {"stats", [] { return text(qv_stats_json()); }, {}, false},
    };
    std::string unused;
    const size_t base = stack_used([] { return std::to_string(qv_status()); }, &unused);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string small, ordinary = r.call();
        if (r.undo) r.undo();
        size_t used = stack_used(r.call, &small) - base;
        if (r.same) {
            EXPECT_EQ(small, ordinary);
        }
        EXPECT_LE(used, k_limit) << used / 1024 << " KiB";
        printf("[ stack ] %-22s %zu KiB\n", r.name, used / 1024);
    }
}
