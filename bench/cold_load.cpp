// One load of a store in a fresh process, as every `quavel` command pays it: started by the
// benchmark suite, which times the whole process from spawn to exit.
//
// Usage: quavel_cold_load engine DIR   reads DIR/snippets.json through the calls (the first call
//                                      reads the store of the working directory)
//        quavel_cold_load yyjson FILE  reads FILE whole and parses it with the JSON library, the
//                                      baseline; the same executable, so both start alike.
// Exit status 0 when the load held what it should.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include "quavel.h"

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    if (strcmp(argv[1], "engine") == 0) {
        if (chdir(argv[2]) != 0) return 1;
        return qv_snippet_count() == MAX_SNIPPETS ? 0 : 1;
    }
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat st;
    if (fstat(fd, &st) != 0) return 1;
    char *buf = (char *)malloc((size_t)st.st_size + 1);
    ssize_t got = buf ? read(fd, buf, (size_t)st.st_size) : -1;
    close(fd);
    yyjson_doc *doc =
        got == st.st_size ? yyjson_read_opts(buf, (size_t)got, 0, nullptr, nullptr) : nullptr;
    free(buf);
    int ok = doc && yyjson_is_obj(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    return ok ? 0 : 1;
}
