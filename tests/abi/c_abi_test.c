/* The public header used from C, linked against the shared library, in a fresh process. */
#include <quavel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

int main(void) {
    /* An empty working directory: no store file, so the seeds are what the table holds. */
    char dir[] = "/tmp/quavel-c-abi-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 2;

    /* The version matches the header this program was built with and applies no defaults. */
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", QUAVEL_VERSION_MAJOR, QUAVEL_VERSION_MINOR,
             QUAVEL_VERSION_PATCH);
    CHECK_STR(qv_version(), version);
    CHECK(E.defaults_loaded == 0);

    CHECK(qv_snippet_find(">>addr") == -1); /* before any defaults-applying call */
    CHECK(strcmp(qv_last_error(), "") == 0);
    CHECK(qv_snippet_count() == 3);
    CHECK(E.snippet_count == 3);
    CHECK(E.defaults_loaded == 1);
    CHECK(E.poll_ms == 100);
    CHECK_STR(E.store_path, "snippets.json");
    CHECK_STR(qv_snippet_field(0, "trigger"), ">>addr");
    CHECK_STR(qv_snippet_field(2, "text"), "Kind regards,\nName");
    CHECK_STR(qv_snippet_field(1, "folder"), "Work");
    CHECK(qv_snippet_find(">>addr") == 0);

    CHECK(qv_snippet_field(3, "trigger") == NULL);
    CHECK_STR(qv_last_error(), "snippet index out of range: 3");
    CHECK(qv_snippet_field(0, NULL) == NULL);
    CHECK_STR(qv_last_error(), "null field");
    CHECK(qv_snippet_field(0, "Text") == NULL);
    CHECK_STR(qv_last_error(), "unknown field: Text");

    CHECK_STR(qv_tb_internal("hello"), "hello");
    CHECK(qv_tb_internal("x") == tl_buf);
    CHECK(sizeof(E.snippets[0]) == 256 + 65536 + 128 + 512);
    CHECK(sizeof(app_rule) == 128 + 4 + 32);

    CHECK(qv_expand(">>addr") == 1);
    CHECK_STR(qv_last_expanded(), "123 Example Street\nAuckland 1010\nNew Zealand");

    /* A host writing a trigger in place tells the engine; lookups and matching then see it. */
    memcpy(E.snippets[1].trigger, ";mail\0\0", 8); /* over ">>email": zeros behind the NUL */
    qv_snippets_changed();
    CHECK(qv_snippet_find(";mail") == 1);
    CHECK(qv_snippet_find(">>email") == -1);
    CHECK(qv_watch_find("write to ;mail", NULL) == 1);

    /* A host that follows the keys itself (an input method) asks through plain C types. */
    int erase = -1;
    CHECK(qv_typed_find("write to ;mail", NULL, &erase) == 1);
    CHECK(erase == 5);
    CHECK(qv_typed_find("write to ;mai", NULL, &erase) == -1);
    CHECK(erase == 0);
    CHECK_STR(qv_watch_text("write to ;mail", NULL), "someone@example.com");
    CHECK(qv_app_blocked(NULL) == 0);
    CHECK(qv_picker_presses() == 0); /* no worker */
    CHECK(qv_clipboard_owned(0) == 0);

    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    else
        printf("c abi: all checks passed\n");
    return failures ? 1 : 0;
}
