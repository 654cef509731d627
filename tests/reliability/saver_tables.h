// The two known tables that the saver alternates between, shared by the saver and the test that
// checks what a killed saver left behind. They differ in size and content, so a store holding a
// mix or a cut of them is told apart from both.
#pragma once

#include <stdio.h>
#include <string.h>

#include "core/engine.h"

inline void saver_fill(char which) {
    int n = which == 'A' ? 40 : 64;
    size_t text_len = which == 'A' ? 3000 : 2000;
    for (int i = 0; i < E.snippet_count; i++)
        snippet_clear(&E.snippets[i]);
    E.snippet_count = 0;
    char text[4096];
    for (int i = 0; i < n; i++) {
        snippet_rec *r = &E.snippets[E.snippet_count++];
        char trigger[32];
        snprintf(trigger, sizeof trigger, "%c-%d", which, i);
        memset(text, which, text_len);
        snprintf(text, sizeof text, "%s {date}\n\"quoted\" ", trigger);
        text[strlen(text)] = which; // the filler continues behind the header
        text[text_len] = '\0';
        FIELD_SET(r->trigger, trigger);
        FIELD_SET(r->text, text);
        FIELD_SET(r->folder, which == 'A' ? "first" : "second");
        FIELD_SET(r->apps, "*");
    }
    memset(E.rules, 0, sizeof E.rules[0] * 2);
    E.rule_count = which == 'A' ? 1 : 2;
    FIELD_SET(E.rules[0].process, which == 'A' ? "EDITOR" : "TERM");
    E.rules[0].allow = which == 'A';
    if (which == 'B') FIELD_SET(E.rules[1].process, "BROWSER.EXE");
}
