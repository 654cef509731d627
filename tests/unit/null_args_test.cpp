// Every pointer parameter of every exported call, given NULL where the header does not say "may be
// NULL": the call answers with its failure value (and a message where it has one), never a crash.
// Each row runs in a child process, so that one crash shows as that row's failure.
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <functional>
#include <string>

#include "support/fixture.h"

namespace {

using NullArgsTest = EngineTest;

// A row pairs a label for the failure trace with a check that the loop at the end runs in a forked
// child. A false `message` only means that the error text is not looked at, not that it has to be
// empty.
struct Row {
    const char *call;
    std::function<bool()> answers; // true when the call gave its documented answer
    bool message;                  // the call leaves a message in the error text
};

void *body(void *) {
    return nullptr;
}

} // namespace

TEST_F(NullArgsTest, EveryPointerParameter) {
    const Row rows[] = {
        {"qv_set_err_internal(NULL)",
         [] {
             qv_set_err_internal("%s", "kept");
             qv_set_err_internal(nullptr);
             return std::string(qv_last_error()) == "kept";
         },
         true},
        {"qv_tb_internal(NULL)", [] { return qv_tb_internal(nullptr)[0] == '\0'; }, false},
        {"qv_snippet_find(NULL)", [] { return qv_snippet_find(nullptr) == -1; }, false},
        {"qv_snippet_field(0, NULL)", [] { return qv_snippet_field(0, nullptr) == nullptr; }, true},
        {"qv_parse_snippet_obj(NULL, rec)",
         [] {
             static snippet_rec rec;
             return qv_parse_snippet_obj(nullptr, &rec) == 0;
         },
         true},
        {"qv_parse_snippet_obj(value, NULL)",
         [] {
             yyjson_doc *d = yyjson_read(R"({"trigger":"t"})", 15, 0);
             int r = qv_parse_snippet_obj(yyjson_doc_get_root(d), nullptr);
             yyjson_doc_free(d);
             return r == 0;
         },
         true},
        {"qv_snippet_add(NULL)", [] { return qv_snippet_add(nullptr) == 0; }, true},
        {"qv_snippet_update(NULL, json)",
         [] { return qv_snippet_update(nullptr, R"({"trigger":"x"})") == 0; }, true},
        {"qv_snippet_update(trigger, NULL)",
         [] { return qv_snippet_update(">>addr", nullptr) == 0; }, true},
        {"qv_snippet_delete(NULL)", [] { return qv_snippet_delete(nullptr) == 0; }, true},
        {"qv_snippet_json(NULL)", [] { return qv_snippet_json(nullptr) == nullptr; }, true},
        {"qv_snippet_import(NULL)", [] { return qv_snippet_import(nullptr) == 0; }, true},
        {"qv_snippet_import_ex(NULL, NULL)",
         [] { return qv_snippet_import_ex(nullptr, nullptr) == 0; }, true},
        {"qv_rule_set(NULL, json)", [] { return qv_rule_set(nullptr, "{}") == 0; }, true},
        {"qv_rule_remove(NULL)", [] { return qv_rule_remove(nullptr) == 0; }, true},
        {"qv_rules_import(NULL, NULL)", [] { return qv_rules_import(nullptr, nullptr) == 0; },
         true},
        {"qv_render(NULL)", [] { return qv_render(nullptr) == nullptr; }, true},
        {"qv_expand(NULL)", [] { return qv_expand(nullptr) == 0; }, true},
        {"qv_clipboard_set(NULL)", [] { return qv_clipboard_set(nullptr) == 0; }, true},
        {"qv_match_trailing_trigger(NULL, t)",
         [] { return qv_match_trailing_trigger(nullptr, "t") == nullptr; }, false},
        {"qv_match_trailing_trigger(t, NULL)",
         [] { return qv_match_trailing_trigger("t", nullptr) == nullptr; }, false},
        {"qv_watch_find(NULL, app)", [] { return qv_watch_find(nullptr, "app") == -1; }, false},
        {"qv_watch_text(NULL, app)", [] { return qv_watch_text(nullptr, "app") == nullptr; }, true},
        {"qv_typed_find(NULL, app, NULL)",
         [] { return qv_typed_find(nullptr, "app", nullptr) == -1; }, false},
        {"qv_typed_expand(NULL, app)", [] { return qv_typed_expand(nullptr, "app") == 0; }, false},
        {"qv_watch_pass_text(NULL, app)", [] { return qv_watch_pass_text(nullptr, "app") == 0; },
         false},
        {"thread_launch(h, NULL, arg)",
         [] {
             uint64_t h = 7;
             return thread_launch(&h, nullptr, nullptr) == 0 && h == 7;
         },
         false},
        {"thread_launch(NULL, body, arg) may be NULL",
         [] {
             uint64_t h = thread_launch(nullptr, body, nullptr);
             return h != 0 && thread_join(h) == 0;
         },
         false},
        {"now_local(NULL, NULL)",
         [] {
             now_local(nullptr, nullptr);
             return true;
         },
         false},
        {"now_local(NULL, epoch)",
         [] {
             time_t t = 0;
             now_local(nullptr, &t);
             return t > 0;
         },
         false},
        {"type_text_utf8(NULL, 0)", [] { return type_text_utf8(nullptr, 0) == TYPE_FAILED; },
         false},
        {"get_clipboard_text_utf8(NULL, n)",
         [] { return get_clipboard_text_utf8(nullptr, 64) == nullptr; }, false},
        {"foreground_process_name(NULL, n)",
         [] { return foreground_process_name(nullptr, 64) == nullptr; }, false},
        {"hotkey_pressed_now(NULL)", [] { return hotkey_pressed_now(nullptr) == 0; }, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.call);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The real platform hooks, not the test double: what a host gets.
            platform_install(platform_inert_ops());
            qv_set_err_internal("%s", "");
            bool ok = r.answers();
            _exit(!ok ? 1 : r.message && !qv_last_error()[0] ? 2 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "crashed (signal " << WTERMSIG(status) << ")";
        EXPECT_NE(WEXITSTATUS(status), 1) << "wrong answer";
        EXPECT_NE(WEXITSTATUS(status), 2) << "no message";
    }
}
