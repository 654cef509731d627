// Expansion as the user types, with the test double feeding key events: the typed buffer, what
// resets it, the matcher's rules applied to it, and the replacement (erase, then type).
#include <string.h>

#include <string>
#include <vector>

#include "core/typed_buffer.h"
#include "unit/api_helpers.h"

namespace {

// In a key script: the watched hotkey, pressed and let go.
constexpr char k_hotkey = '\x07';

// A key script: plain characters, '\b' for BackSpace, \x01..\x06 for a reset of that cause and
// k_hotkey for the hotkey. Typed as a person types, each key handled before the next comes; burst:
// all queued at once, as typing sent in one go arrives.
void feed(const std::string &script, bool burst = false) {
    // A burst is queued whole before the worker sees its first key, however busy the machine.
    if (burst) td_keys_hold_back(true);
    auto handled = [burst] {
        if (!burst) {
            ASSERT_TRUE(wait_until(td_keys_idle));
        }
    };
    for (size_t i = 0; i < script.size();) {
        char c = script[i];
        if (c == '\b') {
            td_key_backspace();
            i++;
        } else if (c == k_hotkey) {
            td_key_hotkey();
            i++;
        } else if (c >= 1 && c <= 6) {
            td_key_reset(c);
            i++;
        } else {
            // One character with its continuation bytes.
            size_t n = 1;
            while (i + n < script.size() && ((unsigned char)script[i + n] & 0xc0) == 0x80)
                n++;
            td_key_chars(script.substr(i, n).c_str());
            i += n;
        }
        handled();
    }
    if (burst) td_keys_hold_back(false);
}

// What the worker did, in order: "[" and "]" for holding the input and letting it go, "-N" for N
// BackSpaces, "<N" for N Left presses, "dN" for N Deletes, the typed text, "(dry)" after a dry one.
std::string actions() {
    std::string out;
    for (const td_typed &t : td_typed_texts()) {
        if (!out.empty()) out += " ";
        if (t.hold) {
            out += t.hold > 0 ? "[" : "]";
        } else if (t.edit_key) {
            out += (t.edit_key == EDIT_KEY_LEFT ? "<" : "d") + std::to_string(t.presses);
        } else if (t.erased) {
            out += "-";
            out += std::to_string(t.erased);
        } else {
            out += t.text + (t.dry_run ? "(dry)" : "");
        }
    }
    return out;
}

struct Rule {
    const char *process;
    int allow;
    const char *prefix;
};

class KeyInputTest : public EngineTest {
protected:
    static void tables(std::initializer_list<Row> snips, std::initializer_list<Rule> rules = {}) {
        qv_snippet_count();
        for (int i = 0; i < E.snippet_count; i++)
            snippet_clear(&E.snippets[i]);
        E.snippet_count = 0;
        for (const Row &r : snips)
            put(r);
        E.rule_count = 0;
        for (const Rule &r : rules) {
            app_rule *d = &E.rules[E.rule_count++];
            memset(d, 0, sizeof *d);
            FIELD_SET(d->process, r.process);
            d->allow = r.allow;
            FIELD_SET(d->prefix, r.prefix);
        }
    }
    // Starts the worker on key input, feeds the script and waits until every key was handled.
    static void run(const std::string &script, bool dry = false, bool burst = false,
                    const char *mode = "clipboard", const char *more = "") {
        std::string config = std::string(R"({"key_input":true,"hotkey":"ctrl+e","mode":")") + mode +
                             "\"" + more + ",\"dry_run\":" + (dry ? "true}" : "false}");
        ASSERT_EQ(qv_start(config.c_str()), 1) << qv_last_error();
        feed(script, burst);
        ASSERT_TRUE(wait_until(td_keys_idle));
        qv_stop();
    }
};

TEST_F(KeyInputTest, BufferAndReplacement) {
    struct Case {
        const char *what;
        std::initializer_list<Row> snips;
        std::initializer_list<Rule> rules;
        const char *app;
        std::string script;
        const char *expect;
    } cases[] = {
        {"plain", {{">>addr", "ADDR", "", ""}}, {}, "code", "see you >>addr ok", "[ -6 ADDR ]"},
        {"at the very start", {{">>addr", "ADDR", "", ""}}, {}, "code", ">>addr", "[ -6 ADDR ]"},
        {"backspace inside the trigger",
         {{">>addr", "ADDR", "", ""}},
         {},
         "code",
         ">>adx\bdr",
         "[ -6 ADDR ]"},
        {"backspace takes a whole character",
         {{">>\xc3\xa9t\xc3\xa9", "summer", "", ""}},
         {},
         "code",
         ">>\xc3\xa9t\xc3\xa9\xc3\xa9\b",
         "[ -5 summer ]"},
        {"backspace on an empty buffer", {{">>a", "A", "", ""}}, {}, "code", "\b\b>>a", "[ -3 A ]"},
        {"not at a word boundary", {{">>addr", "ADDR", "", ""}}, {}, "code", "x>>addr", ""},
        // Letters, digits and marks of every script are word characters as keys are typed.
        {"inside a Cyrillic word",
         {{"\xd0\xb4\xd1\x80", "birthday", "", ""}},
         {},
         "code",
         "\xd0\xbc\xd1\x83\xd0\xb4\xd1\x80",
         ""},
        {"a Cyrillic trigger after a space",
         {{"\xd0\xb4\xd1\x80", "birthday", "", ""}},
         {},
         "code",
         "\xd0\xbc \xd0\xb4\xd1\x80",
         "[ -2 birthday ]"},
        {"after an accented letter",
         {{"brb", "BRB", "", ""}},
         {},
         "code",
         "\xc3\xa9"
         "brb",
         ""},
        {"after a combining mark",
         {{"brb", "BRB", "", ""}},
         {},
         "code",
         "e\xcc\x81"
         "brb",
         ""},
        {"after CJK punctuation",
         {{"brb", "BRB", "", ""}},
         {},
         "code",
         "\xe3\x80\x81"
         "brb",
         "[ -3 BRB ]"},
        {"first in table order",
         {{"addr", "short", "", ""}, {">>addr", "long", "", ""}},
         {},
         "code",
         " >>addr",
         "[ -4 short ]"},
        {"fires once, not again on the space after",
         {{">>a", "A", "", ""}},
         {},
         "code",
         ">>a  ",
         "[ -3 A ]"},
        {"typed after an expansion starts afresh",
         {{">>a", "A", "", ""}, {"ab", "B", "", ""}},
         {},
         "code",
         ">>ab",
         "[ -3 A ]"},
        {"blocked application buffers nothing",
         {{">>addr", "ADDR", "", ""}},
         {{"NOTEPAD", 0, ""}},
         "notepad",
         ">>addr",
         ""},
        {"prefix rule: plain trigger passed over",
         {{">>sig", "plain", "", ""}, {";>>sig", "prefixed", "", ""}},
         {{"CODE", 1, ";"}},
         "code",
         "x >>sig",
         ""},
        {"prefix rule: prefixed trigger fires",
         {{">>sig", "plain", "", ""}, {";>>sig", "prefixed", "", ""}},
         {{"CODE", 1, ";"}},
         "code",
         "x ;>>sig",
         "[ -6 prefixed ]"},
        {"apps filter", {{">>a", "A", "", "term"}}, {}, "code", ">>a", ""},
        {"long typing before the trigger",
         {{">>a", "A", "", ""}},
         {},
         "code",
         std::string(1000, 'w') + " >>a",
         "[ -3 A ]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tables(c.snips, c.rules);
        td_set_process(c.app);
        td_clear_log();
        run(c.script);
        EXPECT_EQ(actions(), c.expect);
    }
}

// In hotkey mode the hotkey expands the trigger typed just before it (blanks behind it passed
// over, as clipboard mode does), erased as in typing mode; typed characters never fire by
// themselves.
TEST_F(KeyInputTest, HotkeyModeExpandsTheTriggerTypedBeforeIt) {
    const std::string hk(1, k_hotkey);
    struct Case {
        const char *what;
        std::string script;
        bool dry, burst;
        const char *app;
        const char *expect;
    } cases[] = {
        {"hotkey after the trigger", "see you >>addr" + hk, false, false, "code", "[ -6 ADDR ]"},
        {"the trigger alone does not fire", "see you >>addr ok", false, false, "code", ""},
        {"hotkey with no trigger does nothing", "see you" + hk, false, false, "code", ""},
        // As in a copied text, blanks behind the trigger are passed over (erased with it and
        // typed again behind the text); a word is not.
        {"blanks behind the trigger", ">>addr \t" + hk, false, false, "code", "[ -8 ADDR  \t ]"},
        {"a word behind the trigger", ">>addr ok" + hk, false, false, "code", ""},
        {"not at a word boundary", "x>>addr" + hk, false, false, "code", ""},
        {"backspace inside the trigger", ">>adx\bdr" + hk, false, false, "code", "[ -6 ADDR ]"},
        {"a reset before the hotkey", ">>addr\x01" + hk, false, false, "code", ""},
        {"pressed twice: once", ">>addr" + hk + hk, false, false, "code", "[ -6 ADDR ]"},
        {"pressed twice at once: once", ">>addr" + hk + hk, false, true, "code", "[ -6 ADDR ]"},
        {"keys typed behind it are typed again", ">>addr" + hk + " ok", false, true, "code",
         "[ -9 ADDR  ok ]"},
        {"blocked application", ">>addr" + hk, false, false, "notepad", ""},
        {"dry run erases nothing", "x >>addr" + hk, true, false, "code", "ADDR(dry)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tables({{">>addr", "ADDR", "", ""}}, {{"NOTEPAD", 0, ""}});
        td_set_process(c.app);
        td_clear_log();
        run(c.script, c.dry, c.burst, "hotkey");
        EXPECT_EQ(actions(), c.expect);
        EXPECT_EQ(E.expanded, *c.expect ? 1 : 0);
        E.expanded = 0;
    }
    // In typing mode no hotkey is watched; a stray event of one changes nothing.
    tables({{">>addr", "ADDR", "", ""}});
    td_set_process("code");
    td_clear_log();
    run(">>ad" + hk + "dr");
    EXPECT_EQ(actions(), "[ -6 ADDR ]");
}

// The hotkey is watched beside the keys (the backend keeps it from the application); one it
// refuses fails the start and closes the key source again.
TEST_F(KeyInputTest, HotkeyModeWatchesTheHotkey) {
    ASSERT_EQ(qv_start(R"({"key_input":true,"mode":"hotkey","hotkey":"ctrl+e"})"), 1)
        << qv_last_error();
    EXPECT_EQ(td_get_counts().hotkey_watches, 1);
    qv_stop();
    EXPECT_EQ(td_get_counts().hotkey_unwatches, 1);
    td_script s = td_get();
    s.hotkey_refusal = "hotkey ctrl+nokey: no key is named \"nokey\"";
    td_set(s);
    EXPECT_EQ(qv_start(nullptr), 0);
    EXPECT_STREQ(qv_last_error(), "hotkey ctrl+nokey: no key is named \"nokey\"");
    EXPECT_FALSE(td_keys_open_now());
    EXPECT_EQ(qv_status(), 0);
}

// A host's pass (qv_watch_pass; `quavel trigger`) does what the hotkey does: it expands the trigger
// typed last, not the clipboard's, and waits for it.
TEST_F(KeyInputTest, HostPassInHotkeyModeIsTheHotkeys) {
    tables({{">>addr", "ADDR", "", ""}});
    td_set_process("code");
    td_set_clipboard("copied >>addr");
    ASSERT_EQ(qv_start(R"({"key_input":true,"mode":"hotkey","hotkey":"ctrl+e"})"), 1)
        << qv_last_error();
    feed("typed");
    EXPECT_EQ(qv_watch_pass(), 0) << "no trigger typed";
    feed(" >>addr", true); // not yet handled when the pass is asked for
    EXPECT_EQ(qv_watch_pass(), 1);
    EXPECT_EQ(actions(), "[ -6 ADDR ]");
    EXPECT_EQ(qv_watch_pass(), 0) << "the buffer starts afresh behind the expansion";
    qv_stop();
    td_clear_log();
    EXPECT_EQ(qv_watch_pass(), 1) << "without a worker the pass is over the clipboard";
    EXPECT_EQ(actions(), "ADDR");
}

TEST_F(KeyInputTest, EveryResetCauseForgetsTheTypedText) {
    for (int cause = KEY_RESET_NAVIGATION; cause <= KEY_RESET_OTHER; cause++) {
        SCOPED_TRACE(cause);
        tables({{">>addr", "ADDR", "", ""}});
        td_set_process("code");
        td_clear_log();
        run(std::string(">>ad") + (char)cause + "dr");
        EXPECT_EQ(actions(), "");
        // After the reset the same trigger typed whole fires.
        td_clear_log();
        run(std::string(">>ad") + (char)cause + ">>addr");
        EXPECT_EQ(actions(), "[ -6 ADDR ]");
    }
}

TEST_F(KeyInputTest, BlockedApplicationLeavesNothingForTheNextOne) {
    tables({{">>addr", "ADDR", "", ""}}, {{"NOTEPAD", 0, ""}});
    td_set_process("notepad");
    ASSERT_EQ(qv_start(R"({"key_input":true})"), 1) << qv_last_error();
    feed(">>add");
    ASSERT_TRUE(wait_until(td_keys_idle));
    td_set_process("code");
    feed("r");
    ASSERT_TRUE(wait_until(td_keys_idle));
    qv_stop();
    EXPECT_EQ(actions(), "");
}

TEST_F(KeyInputTest, DryRunErasesNothingAndCountsLikeAnyExpansion) {
    tables({{">>addr", "ADDR", "", ""}});
    td_set_process("code");
    run("hi >>addr", true);
    EXPECT_EQ(actions(), "ADDR(dry)");
    EXPECT_EQ(E.expanded, 1);
    EXPECT_STREQ(E.last_trigger, ">>addr");
    EXPECT_STREQ(E.last_app, "code");
    EXPECT_NE(strstr(E.dry_log, "would type for trigger '>>addr': ADDR"), nullptr) << E.dry_log;
}

TEST_F(KeyInputTest, TriggerThatCannotBeErasedTypesNothing) {
    tables({{">>addr", "ADDR", "", ""}});
    td_set_process("code");
    td_script s = td_get();
    s.erase_result = TYPE_SKIPPED;
    td_set(s);
    run(">>addr");
    EXPECT_EQ(actions(), "[ -6 ]");
    EXPECT_EQ(E.expanded, 0);
}

// A paste the rule insists on that put nothing in (the clipboard could not be read, the
// application did not fetch the text): the trigger is typed back where it was erased, with what
// followed it, and nothing is counted.
TEST_F(KeyInputTest, FailedForcedPastePutsTheTriggerBack) {
    struct Case {
        const char *what, *script, *expect;
        bool burst;
    } cases[] = {
        {"alone", "see >>addr", "[ -6 ADDR >>addr ]", false},
        {"with keys behind it", "see >>addr ok", "[ -9 ADDR >>addr  ok ]", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tables({{">>addr", "ADDR", "", ""}});
        ASSERT_EQ(qv_rule_set("code", R"({"allow":1,"inject":"paste"})"), 1) << qv_last_error();
        td_set_process("code");
        td_script s = td_get();
        s.paste_result = TYPE_FAILED;
        td_set(s);
        td_clear_log();
        E.expanded = 0;
        run(c.script, false, c.burst);
        EXPECT_EQ(actions(), c.expect);
        EXPECT_EQ(E.expanded, 0);
        EXPECT_NE(strstr(qv_last_error(), "paste failed"), nullptr) << qv_last_error();
    }
}

TEST_F(KeyInputTest, KeysTypedBehindTheTriggerAreTypedAgainBehindTheText) {
    struct Case {
        const char *what, *script, *expect;
    } cases[] = {
        {"characters", "see >>addr ok", "[ -9 ADDR  ok ]"},
        {"a BackSpace among them", "see >>addr ok\bk", "[ -9 ADDR  ok ]"},
        {"a BackSpace into the trigger: not replaced", "see >>addr ok\b\b\b\b", ""},
        {"a Return behind it: not replaced", "see >>addr ok\n", ""},
        {"the caret moved: not replaced", "see >>addr o\x01k", ""},
        // The keys behind it are the user's: a trigger among them fires in its turn.
        {"a second trigger behind it", "see >>addr >>addr ok",
         "[ -16 ADDR  >>addr ok ] [ -9 ADDR  ok ]"},
        {"three back to back", ">>addr>>addr >>addr",
         "[ -19 ADDR >>addr >>addr ] [ -13 ADDR  >>addr ] [ -6 ADDR ]"},
        {"a trigger behind a Return", "see >>addr ok\n>>addr", "[ -6 ADDR ]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tables({{">>addr", "ADDR", "", ""}});
        td_set_process("code");
        td_clear_log();
        run(c.script, false, true);
        EXPECT_EQ(actions(), c.expect);
    }
}

// Text erased with the trigger that cannot be typed back is lost from the document: the user is
// told, without what it was.
TEST_F(KeyInputTest, TextThatCannotBeTypedBackIsReported) {
    struct Case {
        const char *what, *script, *failing, *expect, *message;
        bool forced_paste;
    } cases[] = {
        {"the keys behind the trigger", "see >>addr ok", " ok", "[ -9 ADDR  ok ]",
         "typing again the keys typed after the trigger failed: 3 characters are gone from the "
         "document",
         false},
        {"the trigger, after a paste that put nothing in", "see >>addr", ">>addr",
         "[ -6 ADDR >>addr ]", "typing the trigger back failed: it is gone from the document",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tables({{">>addr", "ADDR", "", ""}});
        if (c.forced_paste) {
            ASSERT_EQ(qv_rule_set("code", R"({"allow":1,"inject":"paste"})"), 1) << qv_last_error();
        }
        td_set_process("code");
        td_script s = td_get();
        s.type_failing = c.failing;
        s.paste_result = c.forced_paste ? TYPE_FAILED : 0;
        td_set(s);
        td_clear_log();
        qv_set_err_internal("%s", "");
        run(c.script, false, true);
        EXPECT_EQ(actions(), c.expect);
        EXPECT_STREQ(qv_last_error(), c.message);
    }
}

// A watched expansion that fails leaves the user looking at an unchanged document: the statistics
// keep when, which trigger and why, for the host to show. Never what was rendered (a command's
// output, the clipboard) nor the keys typed around the trigger.
TEST_F(KeyInputTest, FailuresAreKeptForTheStatistics) {
    struct Case {
        const char *what, *text, *more, *message;
        int paste_result;
        const char *type_failing;
    } cases[] = {
        {"a command that fails", "SECRET-{shell:printf %s%s OUT PUT; exit 3}", R"(,"shell":true)",
         "render: {shell:printf %s%s OUT PUT; exit 3}: the command exited with status 3", 0, ""},
        {"a choice without a picker", "SECRET {choice:a|b}", "",
         "render: {choice:a|b}: no picker is configured to choose with", 0, ""},
        {"a forced paste that put nothing in", "SECRET-paste", "",
         "paste failed: the clipboard could not be read, or the application did not fetch the "
         "text",
         TYPE_FAILED, ""},
        {"typing the backend refused", "SECRET-typed", "", "SendInput failed", 0, "SECRET-typed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        engine_reset_for_tests();
        td_install();
        tables({{";sig", c.text, "", ""}});
        if (c.paste_result) {
            ASSERT_EQ(qv_rule_set("code", R"({"allow":1,"inject":"paste"})"), 1) << qv_last_error();
        }
        td_set_process("code");
        td_script s = td_get();
        s.fixed_clock = true;
        s.epoch = 1767350000;
        s.paste_result = c.paste_result;
        s.type_failing = c.type_failing;
        td_set(s);
        run("ok ;sig", false, false, "clipboard", c.more);
        EXPECT_EQ(E.expanded, 0);
        std::string stats = qv_stats_json();
        yyjson_doc *doc = yyjson_read(stats.data(), stats.size(), 0);
        ASSERT_NE(doc, nullptr) << stats;
        yyjson_val *root = yyjson_doc_get_root(doc);
        EXPECT_EQ(yyjson_get_int(yyjson_obj_get(root, "failed")), 1) << stats;
        yyjson_val *list = yyjson_obj_get(root, "failures");
        ASSERT_EQ(yyjson_arr_size(list), 1u) << stats;
        yyjson_val *f = yyjson_arr_get(list, 0);
        EXPECT_EQ(yyjson_get_int(yyjson_obj_get(f, "at")), 1767350000);
        EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(f, "trigger")), ";sig");
        EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(f, "error")), c.message);
        yyjson_doc_free(doc);
        for (const char *leak : {"SECRET", "OUTPUT", "ok ;sig"})
            EXPECT_EQ(stats.find(leak), std::string::npos) << leak << " in " << stats;
    }
}

// The record is bounded: the last few failures, oldest first, and a count of all.
TEST_F(KeyInputTest, FailuresKeptAreTheLastFive) {
    tables({{";a", "{choice:x|y}", "", ""}, {";b", "{choice:x|y}", "", ""}});
    td_set_process("code");
    run(";a ;a ;a ;b ;b ;a ;b ");
    std::string stats = qv_stats_json();
    yyjson_doc *doc = yyjson_read(stats.data(), stats.size(), 0);
    ASSERT_NE(doc, nullptr) << stats;
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(root, "failed")), 7) << stats;
    std::string order;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(yyjson_obj_get(root, "failures"), &it);
    while (yyjson_val *f = yyjson_arr_iter_next(&it))
        order += yyjson_get_str(yyjson_obj_get(f, "trigger"));
    EXPECT_EQ(order, ";a;b;b;a;b");
    yyjson_doc_free(doc);
}

TEST_F(KeyInputTest, CountedInTheStatistics) {
    tables({{">>a", "A", "", ""}});
    td_set_process("code");
    run(">>a >>a");
    EXPECT_EQ(actions(), "[ -3 A ] [ -3 A ]");
    EXPECT_EQ(E.expanded, 2);
    EXPECT_STREQ(E.last_expanded, "A");
}

TEST_F(KeyInputTest, StartFailsWhenTheBackendCannotSeeKeys) {
    td_script s = td_get();
    s.keys_available = false;
    td_set(s);
    EXPECT_EQ(qv_start(R"({"key_input":true})"), 0);
    EXPECT_NE(strstr(qv_last_error(), "key input"), nullptr) << qv_last_error();
    EXPECT_EQ(qv_status(), 0);
    // The inert backend never sees keys either.
    EXPECT_EQ(qv_start(R"({"backend":"inert","key_input":true})"), 0);
    EXPECT_NE(strstr(qv_last_error(), "inert cannot see keys"), nullptr) << qv_last_error();
    // Without key input the same backend starts as before.
    EXPECT_EQ(qv_start(R"({"backend":"inert","key_input":false})"), 1) << qv_last_error();
    qv_stop();
}

TEST_F(KeyInputTest, StopClosesTheSourceAndALostSourceEndsTheWorker) {
    tables({{">>a", "A", "", ""}});
    ASSERT_EQ(qv_start(R"({"key_input":true})"), 1) << qv_last_error();
    EXPECT_TRUE(td_keys_open_now());
    qv_stop();
    EXPECT_FALSE(td_keys_open_now());

    ASSERT_EQ(qv_start(R"({"key_input":true})"), 1) << qv_last_error();
    td_keys_lose();
    EXPECT_TRUE(wait_until([] { return qv_status() == 0; }));
    EXPECT_NE(strstr(qv_last_error(), "display is gone"), nullptr) << qv_last_error();
    EXPECT_TRUE(wait_until([] { return !td_keys_open_now(); }));
    qv_stop(); // joins the ended worker; a new start works
    ASSERT_EQ(qv_start(R"({"key_input":true})"), 1) << qv_last_error();
    qv_stop();
}

// Per-snippet options as keys are typed: the case the trigger was typed in carries over, a word
// trigger waits for the character that ends the word and types it again behind the text, and the
// caret goes back to where {cursor} stood.
struct OptRow {
    const char *trigger, *text;
    bool propagate, word;
};

void opt_tables(std::initializer_list<OptRow> rows) {
    qv_snippet_count();
    for (int i = 0; i < E.snippet_count; i++)
        snippet_clear(&E.snippets[i]);
    E.snippet_count = 0;
    E.rule_count = 0;
    for (snippet_opts &o : EI.snip_opts)
        o = snippet_opts{};
    for (const OptRow &r : rows) {
        EI.snip_opts[E.snippet_count] = {r.propagate ? CASE_PROPAGATE : CASE_EXACT, r.word};
        put({r.trigger, r.text, "", ""});
    }
}

TEST_F(KeyInputTest, CaseWordAndCursorOptions) {
    const std::string hk(1, k_hotkey);
    struct Case {
        const char *what;
        std::initializer_list<OptRow> snips;
        const char *app;
        std::string script;
        const char *expect;
        const char *mode = "clipboard";
    } cases[] = {
        {"propagate, typed as written",
         {{";sig", "best regards", true, false}},
         "code",
         ";sig",
         "[ -4 best regards ]"},
        {"propagate, first capital",
         {{";sig", "best regards", true, false}},
         "code",
         ";Sig",
         "[ -4 Best regards ]"},
        {"propagate, all capitals",
         {{";sig", "best regards", true, false}},
         "code",
         ";SIG",
         "[ -4 BEST REGARDS ]"},
        {"propagate, other mixes as written",
         {{";sig", "best regards", true, false}},
         "code",
         ";sIG",
         "[ -4 best regards ]"},
        {"propagate, one letter capitalises",
         {{";s", "sent", true, false}},
         "code",
         ";S",
         "[ -2 Sent ]"},
        {"propagate, first letter after punctuation",
         {{";q", "(quote) x", true, false}},
         "code",
         ";Q",
         "[ -2 (Quote) x ]"},
        {"propagate, capitals beyond ASCII",
         {{";u",
           "\xc3\xbc"
           "ber \xd0\xb4\xd0\xb0",
           true, false}},
         "code",
         ";U",
         "[ -2 \xc3\x9c"
         "ber \xd0\xb4\xd0\xb0 ]"},
        {"propagate, upper beyond ASCII",
         {{";uu",
           "\xc3\xbc"
           "ber \xd0\xb4\xd0\xb0",
           true, false}},
         "code",
         ";UU",
         "[ -3 \xc3\x9c"
         "BER \xd0\x94\xd0\x90 ]"},
        {"propagate, written with a capital: typed so, as written",
         {{";Sig", "best", true, false}},
         "code",
         ";Sig",
         "[ -4 best ]"},
        {"exact: another case does not fire",
         {{";sig", "best regards", false, false}},
         "code",
         ";Sig",
         ""},
        {"exact beside propagate: the first in table order",
         {{";Sig", "exact", false, false}, {";sig", "any", true, false}},
         "code",
         ";Sig",
         "[ -4 exact ]"},
        {"word: fires on the space, typed again",
         {{"btw", "by the way", false, true}},
         "code",
         "so btw ",
         "[ -4 by the way   ]"},
        {"word: punctuation ends it",
         {{"btw", "by the way", false, true}},
         "code",
         "btw,",
         "[ -4 by the way , ]"},
        {"word: not at its last letter", {{"btw", "by the way", false, true}}, "code", "btw", ""},
        {"word: inside a longer word", {{"btw", "by the way", false, true}}, "code", "btwn ", ""},
        {"word: behind a letter", {{"btw", "by the way", false, true}}, "code", "abtw ", ""},
        {"word: behind a Cyrillic letter",
         {{"btw", "by the way", false, true}},
         "code",
         "\xd0\xb4"
         "btw ",
         ""},
        {"word: a non-ASCII character ends it",
         {{"btw", "by the way", false, true}},
         "code",
         "btw\xe2\x80\xa6",
         "[ -4 by the way \xe2\x80\xa6 ]"},
        {"word: Return ends it in an editor",
         {{"btw", "by the way", false, true}},
         "code",
         "btw\n",
         "[ -4 by the way \n ]"},
        {"word: Return in a terminal has sent the line",
         {{"btw", "by the way", false, true}},
         "xterm",
         "btw\n",
         ""},
        {"word and propagate",
         {{"btw", "by the way", true, true}},
         "code",
         "Btw.",
         "[ -4 By the way . ]"},
        {"word: the hotkey ends the word",
         {{"btw", "by the way", false, true}},
         "code",
         "btw" + hk,
         "[ -3 by the way ]",
         "hotkey"},
        {"cursor", {{";b", "<b>{cursor}</b>", false, false}}, "code", ";b", "[ -2 <b></b> <4 ]"},
        {"cursor across lines, by characters",
         {{":sig",
           "Best,\n{cursor}\n\xc3\x81"
           "da",
           false, false}},
         "code",
         ":sig",
         "[ -4 Best,\n\n\xc3\x81"
         "da <4 ]"},
        {"cursor: only the first counts",
         {{";c", "a{cursor}b{cursor}c", false, false}},
         "code",
         ";c",
         "[ -2 ab{cursor}c <10 ]"},
        {"cursor at the end moves nothing but the keys behind it",
         {{"btw", "by the way{cursor}", false, true}},
         "code",
         "btw ",
         "[ -4 by the way   <1 ]"},
        {"cursor in a capitalised text",
         {{";b", "b{cursor}old", true, false}},
         "code",
         ";B",
         "[ -2 Bold <3 ]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        opt_tables(c.snips);
        td_set_process(c.app);
        td_clear_log();
        run(c.script, false, false, c.mode);
        EXPECT_EQ(actions(), c.expect);
    }
}

// BackSpace as the very next key after an expansion takes it back: the rest of the text goes
// (BackSpaces before the caret, Deletes behind it: the user's BackSpace took one) and the trigger
// is typed back as it was typed, with the character that ended a word trigger.
TEST_F(KeyInputTest, BackSpaceRightAfterAnExpansionTakesItBack) {
    struct Case {
        const char *what;
        OptRow snip;
        std::string script;
        const char *expect;
        const char *more = "";
        bool dry = false;
    } cases[] = {
        {"typed back",
         {";sig", "best regards", false, false},
         ";sig\b",
         "[ -4 best regards ] [ -11 ;sig ]"},
        {"as it was typed",
         {";sig", "best regards", true, false},
         ";SIG\b",
         "[ -4 BEST REGARDS ] [ -11 ;SIG ]"},
        {"with the end of the word",
         {"btw", "by the way", false, true},
         "btw \b",
         "[ -4 by the way   ] [ -10 btw  ]"},
        {"with the caret inside",
         {";b", "<b>{cursor}</b>", false, false},
         ";b\b",
         "[ -2 <b></b> <4 ] [ -2 d4 ;b ]"},
        {"characters, not bytes",
         {";e", "\xc3\xa9t\xc3\xa9", false, false},
         ";e\b",
         "[ -2 \xc3\xa9t\xc3\xa9 ] [ -2 ;e ]"},
        {"the trigger typed back fires again",
         {";sig", "best", false, false},
         ";sig\b\bg",
         "[ -4 best ] [ -3 ;sig ] [ -4 best ]"},
        {"only the very next key", {";sig", "best", false, false}, ";sigx\b", "[ -4 best ]"},
        {"not after a reset", {";sig", "best", false, false}, ";sig\x05\b", "[ -4 best ]"},
        {"a second BackSpace is a BackSpace",
         {";sig", "best", false, false},
         ";sig\b\b",
         "[ -4 best ] [ -3 ;sig ]"},
        {"off in the settings",
         {";sig", "best", false, false},
         ";sig\b",
         "[ -4 best ]",
         ",\"undo\":false"},
        {"not after a dry run", {";sig", "best", false, false}, ";sig\b", "best(dry)", "", true},
        {"nothing to take back", {";x", "", false, false}, ";x\b", "[ -2  ]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        opt_tables({c.snip});
        td_set_process("code");
        td_clear_log();
        EI.undo_off = 0;
        run(c.script, c.dry, false, "clipboard", c.more);
        EXPECT_EQ(actions(), c.expect);
    }
}

// Keys typed right behind that BackSpace, before the worker could act, stand where the caret was:
// erased with the expansion and typed again behind the trigger.
TEST_F(KeyInputTest, KeysTypedBehindTheUndoingBackSpaceFollowTheTrigger) {
    opt_tables({{";sig", "best", false, false}});
    td_set_process("code");
    td_clear_log();
    ASSERT_EQ(qv_start(R"({"key_input":true})"), 1) << qv_last_error();
    feed(";sig");
    feed("\b ok", true);
    ASSERT_TRUE(wait_until(td_keys_idle));
    qv_stop();
    EXPECT_EQ(actions(), "[ -4 best ] [ -6 ;sig  ok ]");
}

// A host that follows the keys itself (an input method) asks what fires on what was typed, erases
// what it is told and has the text typed through its hook: the same matching as the key worker's,
// the word's end typed in the same call behind the text.
TEST_F(KeyInputTest, HostsFollowingTheKeysMatchAsTheWorkerDoes) {
    // A host may pass all it has: only the end, as much as the worker keeps, is looked at.
    const std::string long_text = std::string(5000, 'x') + " ;Sig";
    struct Case {
        const char *text, *app;
        int index, erase;
        const char *typed; // "" when nothing is expanded
    } cases[] = {
        {"so ;Sig", "code", 0, 4, "Best regards"},
        {"so ;SIG", "code", 0, 4, "BEST REGARDS"},
        {"so btw", "code", -1, 0, ""},
        {"so btw,", "code", 1, 4, "by the way,"},
        {"so btwn", "code", -1, 0, ""},
        {"\xd0\xb4"
         "btw ",
         "code", -1, 0, ""},
        {"btw\n", "xterm", -1, 0, ""},
        {"x ;b", "code", 2, 2, "<b></b>"},
        {"so ;sig", "notepad", -1, 0, ""},
        {"", "code", -1, 0, ""},
        {long_text.c_str(), "code", 0, 4, "Best regards"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text).substr(0, 40));
        opt_tables({{";sig", "best regards", true, false},
                    {"btw", "by the way", false, true},
                    {";b", "<b>{cursor}</b>", false, false}});
        E.rule_count = 0;
        ASSERT_EQ(qv_rule_set("notepad", R"({"allow":false})"), 1) << qv_last_error();
        int erase = -7;
        EXPECT_EQ(qv_typed_find(c.text, c.app, &erase), c.index);
        EXPECT_EQ(erase, c.erase);
        td_clear_log();
        td_set_process(c.app);
        EXPECT_EQ(qv_typed_expand(c.text, c.app), c.index >= 0 ? 1 : 0);
        auto typed = td_typed_texts();
        EXPECT_EQ(typed.empty() ? std::string() : typed[0].text, c.typed);
        // The host commits the text later: the caret is not moved before it is there.
        EXPECT_LE(typed.size(), 1u);
    }
}

TEST(TypedBuffer, BoundedByWholeCharacters) {
    typed_buffer b;
    typed_clear(&b);
    for (int i = 0; i < 400; i++)
        typed_append(&b, "\xe2\x82\xac"); // three bytes each
    EXPECT_LT(b.len, sizeof b.text);
    EXPECT_EQ(b.len % 3, 0u) << "cut inside a character";
    EXPECT_EQ(memcmp(b.text, "\xe2\x82\xac", 3), 0);
    typed_append(&b, "a");
    EXPECT_TRUE(typed_ends_with(&b,
                                "\xe2\x82\xac"
                                "a",
                                4));
    typed_backspace(&b);
    typed_backspace(&b);
    EXPECT_TRUE(typed_ends_with(&b, "\xe2\x82\xac", 3));
    EXPECT_EQ(b.len % 3, 0u);
    EXPECT_EQ(utf8_char_count("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10), 4);
    typed_clear(&b);
    EXPECT_EQ(b.len, 0u);
    EXPECT_TRUE(all_zero(b.text, sizeof b.text));
}

} // namespace
