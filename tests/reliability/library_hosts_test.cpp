// Several programs using the library on one store (a settings window, a tray tool, the command):
// a save merges what another process saved since this one read the store, snippets by trigger
// and rules by process name, this process's own changes winning. Nothing either saved is lost.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

const char k_start[] = R"({"snippets":[{"trigger":"a","text":"a0","folder":"","apps":""},)"
                       R"({"trigger":"b","text":"b0","folder":"","apps":""},)"
                       R"({"trigger":"c","text":"c0","folder":"","apps":""}],)"
                       R"("rules":[{"process":"EDITOR","allow":0,"prefix":""}]})";

// "trigger=text" of every snippet (with "/case" and "/word" for options not at their default) and
// "PROCESS:allow:prefix" of every rule in the store file, in its order.
std::string store_summary(const std::string &store) {
    std::string bytes = read_file(store);
    yyjson_doc *doc = yyjson_read(bytes.data(), bytes.size(), 0);
    if (!doc) return "<not JSON>";
    yyjson_val *root = yyjson_doc_get_root(doc);
    std::string out;
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(yyjson_obj_get(root, "snippets"), i, n, v) {
        out += std::string(yyjson_get_str(yyjson_obj_get(v, "trigger"))) + "=" +
               yyjson_get_str(yyjson_obj_get(v, "text"));
        if (yyjson_obj_get(v, "case")) out += "/case";
        if (yyjson_obj_get(v, "word")) out += "/word";
        out += " ";
    }
    out += "|";
    yyjson_arr_foreach(yyjson_obj_get(root, "rules"), i, n, v) {
        out.append(" ").append(yyjson_get_str(yyjson_obj_get(v, "process"))).append(":");
        out.append(std::to_string(yyjson_get_int(yyjson_obj_get(v, "allow")))).append(":");
        out.append(yyjson_get_str(yyjson_obj_get(v, "prefix")));
    }
    yyjson_doc_free(doc);
    return out;
}

// The trigger host h adds as its i-th.
std::string host_trigger(int h, int i) {
    char t[32];
    snprintf(t, sizeof t, "h%d-%d", h, i);
    return t;
}

// The same summary of the tables in memory.
std::string table_summary() {
    std::string out;
    for (int i = 0; i < E.snippet_count; i++)
        out += std::string(E.snippets[i].trigger) + "=" + E.snippets[i].text +
               (EI.snip_opts[i].case_mode ? "/case" : "") + (EI.snip_opts[i].word ? "/word" : "") +
               " ";
    out += "|";
    for (int i = 0; i < E.rule_count; i++)
        out.append(" ")
            .append(E.rules[i].process)
            .append(":")
            .append(std::to_string(E.rules[i].allow))
            .append(":")
            .append(E.rules[i].prefix);
    return out;
}

// Another host: a process that reads the store, makes its change and saves, start to end.
int other_host(const std::string &store, const std::function<int()> &change) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        engine_reset_for_tests();
        qv_load_defaults();
        FIELD_SET(E.store_path, store.c_str());
        _exit(qv_store_reload() && change() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int add(const char *trigger, const char *text) {
    return qv_snippet_add(
        (std::string(R"({"trigger":")") + trigger + R"(","text":")" + text + "\"}").c_str());
}

// Sets both options and leaves every other member as k_start has it.
int set_options(const char *trigger, const char *text) {
    return qv_snippet_update(trigger, (std::string(R"({"trigger":")") + trigger + R"(","text":")" +
                                       text + R"(","apps":"","case":"propagate","word":true})")
                                          .c_str());
}

int edit(const char *trigger, const char *text) {
    return qv_snippet_update(
        trigger,
        (std::string(R"({"trigger":")") + trigger + R"(","text":")" + text + "\"}").c_str());
}

} // namespace

using LibraryHostsTest = EngineTest;

TEST_F(LibraryHostsTest, ASaveKeepsWhatAnotherHostSavedSinceItsLoad) {
    struct row {
        const char *name;
        std::function<int()> theirs, ours;
        const char *want;
    };
    const row rows[] = {
        {"both add", [] { return add("x", "x1"); }, [] { return add("y", "y1"); },
         "a=a0 b=b0 c=c0 y=y1 x=x1 | EDITOR:0:"},
        {"they delete one, we edit another", [] { return qv_snippet_delete("a"); },
         [] { return edit("b", "b-ours"); }, "b=b-ours c=c0 | EDITOR:0:"},
        {"both edit one: ours wins", [] { return edit("a", "a-theirs"); },
         [] { return edit("a", "a-ours"); }, "a=a-ours b=b0 c=c0 | EDITOR:0:"},
        {"they edit what we delete: deleted", [] { return edit("a", "a-theirs"); },
         [] { return qv_snippet_delete("a"); }, "b=b0 c=c0 | EDITOR:0:"},
        {"they delete what we edit: ours", [] { return qv_snippet_delete("a"); },
         [] { return edit("a", "a-ours"); }, "a=a-ours b=b0 c=c0 | EDITOR:0:"},
        {"they edit one we leave alone", [] { return edit("c", "c-theirs"); },
         [] { return add("y", "y1"); }, "a=a0 b=b0 c=c-theirs y=y1 | EDITOR:0:"},
        // A change to nothing but a snippet's options is a change.
        {"they set options of one we leave alone", [] { return set_options("c", "c0"); },
         [] { return add("y", "y1"); }, "a=a0 b=b0 c=c0/case/word y=y1 | EDITOR:0:"},
        {"we set options of one they edit: ours", [] { return edit("a", "a-theirs"); },
         [] { return set_options("a", "a0"); }, "a=a0/case/word b=b0 c=c0 | EDITOR:0:"},
        {"rules by process",
         [] { return qv_rule_set("term", R"({"allow":0})") && qv_rule_set("editor", "{}"); },
         [] { return qv_rule_set("browser", R"({"allow":0})"); },
         "a=a0 b=b0 c=c0 | EDITOR:1: BROWSER:0: TERM:0:"},
        {"one rule changed by both: ours wins",
         [] { return qv_rule_set("editor", R"({"allow":0,"prefix":";"})"); },
         [] { return qv_rule_set("editor", R"({"allow":1})"); }, "a=a0 b=b0 c=c0 | EDITOR:1:"},
        {"they remove a rule", [] { return qv_rule_remove("editor"); },
         [] { return add("y", "y1"); }, "a=a0 b=b0 c=c0 y=y1 |"},
    };
    const std::string store = path("snippets.json");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(store, k_start);
        engine_reset_for_tests();
        qv_load_defaults();
        FIELD_SET(E.store_path, store.c_str());
        ASSERT_EQ(qv_store_reload(), 1) << qv_last_error();
        ASSERT_EQ(other_host(store, r.theirs), 0);
        EXPECT_EQ(r.ours(), 1) << qv_last_error();
        EXPECT_EQ(store_summary(store), r.want);
        // The host now holds what it saved.
        EXPECT_EQ(table_summary(), r.want);
        EXPECT_EQ(temp_files_beside(store), 0);
    }
}

TEST_F(LibraryHostsTest, WhatAMergeCannotTakeIsKeptAside) {
    struct row {
        const char *name;
        const char *theirs; // what the other process left in the file
        const char *want;
        const char *message;
    };
    const row rows[] = {
        {"not JSON", "{\"snippets\":[", "a=a0 b=b0 c=c0 y=y1 | EDITOR:0:", "was unusable"},
        {"an entry this version cannot take",
         R"({"snippets":[{"trigger":"x","text":"x1","colour":"red"},{"trigger":""}],"rules":[]})",
         "y=y1 x=x1 |", "held what could not be loaded"},
    };
    const std::string store = path("snippets.json");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(store, k_start);
        engine_reset_for_tests();
        qv_load_defaults();
        FIELD_SET(E.store_path, store.c_str());
        ASSERT_EQ(qv_store_reload(), 1) << qv_last_error();
        unlink((store + ".bad").c_str());
        std::string tmp = store + ".other";
        write_file(tmp, r.theirs);
        ASSERT_EQ(rename(tmp.c_str(), store.c_str()), 0);
        EXPECT_EQ(add("y", "y1"), 1) << qv_last_error();
        EXPECT_EQ(store_summary(store), r.want);
        EXPECT_EQ(read_file(store + ".bad"), r.theirs);
        EXPECT_NE(strstr(qv_last_error(), r.message), nullptr) << qv_last_error();
    }
}

TEST_F(LibraryHostsTest, TwoHostsAddingAtOnceLoseNothing) {
    // Each host reads the store again before every add, as a host that follows the file does;
    // their saves interleave at random.
    const std::string store = path("snippets.json");
    write_file(store, k_start);
    const int hosts = 2, adds = 150;
    std::vector<pid_t> pids;
    fflush(nullptr);
    for (int h = 0; h < hosts; h++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            engine_reset_for_tests();
            qv_load_defaults();
            FIELD_SET(E.store_path, store.c_str());
            for (int i = 0; i < adds; i++) {
                std::string trigger = host_trigger(h, i);
                if (!qv_store_reload() || !add(trigger.c_str(), "t")) {
                    fprintf(stderr, "host %d add %d: %s\n", h, i, qv_last_error());
                    _exit(1);
                }
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a host's add failed";
    }
    engine_reset_for_tests();
    qv_load_defaults();
    FIELD_SET(E.store_path, store.c_str());
    ASSERT_EQ(qv_store_reload(), 1);
    int missing = 0;
    for (int h = 0; h < hosts; h++)
        for (int i = 0; i < adds; i++)
            missing += qv_snippet_find(host_trigger(h, i).c_str()) < 0;
    EXPECT_EQ(missing, 0) << "adds reported saved and then lost";
    EXPECT_EQ(E.snippet_count, 3 + hosts * adds);
}

TEST_F(LibraryHostsTest, AStoreRewrittenInPlaceSinceTheLoadIsNotOverwritten) {
    // An editor that writes the file in place (truncate, write) leaves no former content to tell
    // its edit from this host's change: the save is refused, with what to do, until the host
    // reads the store again.
    const std::string store = path("snippets.json");
    write_file(store, k_start);
    qv_load_defaults();
    FIELD_SET(E.store_path, store.c_str());
    ASSERT_EQ(qv_store_reload(), 1);
    const std::string edited =
        R"({"snippets":[{"trigger":"a","text":"a0","folder":"","apps":""},)"
        R"({"trigger":"z","text":"typed in an editor","folder":"","apps":""}],"rules":[]})";
    int fd = open(store.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, edited.data(), edited.size()), (ssize_t)edited.size());
    close(fd);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(i == 0 ? add("y", "y1") : qv_store_write(), 0); // again: still refused
        EXPECT_NE(strstr(qv_last_error(), "rewritten in place since it was read"), nullptr)
            << qv_last_error();
        EXPECT_EQ(read_file(store), edited);
    }
    ASSERT_EQ(qv_store_reload(), 1);
    EXPECT_EQ(add("y", "y2"), 1) << qv_last_error();
    EXPECT_EQ(store_summary(store), "a=a0 z=typed in an editor y=y2 |");
}
