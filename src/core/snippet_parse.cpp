// The one gate through which a snippet enters the engine from JSON.
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"

int snippet_view_parse(yyjson_val *value, snippet_view *out) {
    if (!value || !yyjson_is_obj(value)) {
        qv_set_err_internal("snippet must be a JSON object");
        return 0;
    }
    // Lengths stop at the first NUL: an escaped NUL ends the string for every caller.
    const char *trigger = jstr(value, "trigger");
    if (!trigger || !trigger[0]) {
        qv_set_err_internal("snippet missing 'trigger'");
        return 0;
    }
    size_t tlen = strnlen(trigger, 256);
    if (tlen > 255) {
        qv_set_err_internal("trigger too long (max 255)");
        return 0;
    }
    const char *text = jstr(value, "text");
    if (!text) text = "";
    size_t xlen = strnlen(text, 65536);
    if (xlen > 65535) {
        qv_set_err_internal("text too long (max 65535)");
        return 0;
    }
    const char *folder = jstr(value, "folder");
    if (!folder) folder = "";
    const char *apps = jstr(value, "apps");
    if (!apps) apps = "*";
    out->trigger = trigger;
    out->trigger_len = tlen;
    out->text = text;
    out->text_len = xlen;
    out->folder = folder;
    out->folder_len = strnlen(folder, 128);
    out->opts = snippet_opts{};
    if (yyjson_val *c = jget(value, "case")) {
        int mode = yyjson_is_str(c) ? case_parse(yyjson_get_str(c)) : -1;
        if (mode < 0) {
            qv_set_err_internal("snippet 'case' must be \"exact\" or \"propagate\"");
            return 0;
        }
        out->opts.case_mode = mode;
    }
    if (yyjson_val *w = jget(value, "word")) {
        int flag = flag_parse(w);
        if (flag < 0) {
            qv_set_err_internal("snippet 'word' must be true or false");
            return 0;
        }
        out->opts.word = flag;
    }
    out->apps = apps;
    out->apps_len = strnlen(apps, 512);
    return 1;
}

extern "C" QV_API int qv_parse_snippet_obj(yyjson_val *value, snippet_rec *out) {
    if (!out) {
        qv_set_err_internal("parse snippet: null output record");
        return 0;
    }
    snippet_view v;
    if (!snippet_view_parse(value, &v)) return 0;
    // The caller's record may hold anything: clear it whole so every byte behind a NUL is zero.
    memset(out, 0, sizeof *out);
    snippet_store_view(out, &v);
    return 1;
}
