#include "table.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "utf8.h"

namespace quavel_cli {

size_t output_width() {
    if (!isatty(STDOUT_FILENO)) return 0;
    winsize ws{};
    // A terminal may report zero columns, which counts as unknown and falls through to the
    // environment.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    const char *cols = getenv("COLUMNS");
    if (cols && *cols) {
        char *end = nullptr;
        long n = strtol(cols, &end, 10);
        // The whole string must be a number: "120" is taken, "120x" gives the default.
        if (*end == '\0' && n > 0 && n < 100000) return static_cast<size_t>(n);
    }
    return 80;
}

size_t table::distinct_width(size_t column) const {
    std::set<std::string> whole;
    size_t widest = 0;
    for (const auto &r : rows_) {
        whole.insert(r[column]);
        widest = std::max(widest, display_width(r[column]));
    }
    // Cutting wider never merges cells that a narrower cut kept apart: search the width.
    auto apart = [&](size_t w) {
        std::set<std::string> cut;
        for (const auto &c : whole)
            cut.insert(fit_width(c, w));
        return cut.size() == whole.size();
    };
    // At the widest cell's width nothing is cut, so hi always keeps the cells apart. For "abcd"
    // and "abxy", widths 2 and 3 give equal cuts, so the result is 4.
    size_t lo = 1, hi = std::max<size_t>(widest, 1);
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (apart(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

void table::add_row(std::vector<std::string> cells) {
    // Missing cells become empty and surplus ones are dropped, so every row can be indexed by any
    // header column.
    cells.resize(headers_.size());
    for (auto &c : cells)
        c = printable(c);
    rows_.push_back(std::move(cells));
}

void table::print(size_t width, size_t max_column) const {
    const size_t n = headers_.size();
    std::vector<size_t> widths(n, 0), least(n, 0);
    const size_t keep = distinct_ < n - 1 ? distinct_width(distinct_) : 0;
    for (size_t i = 0; i + 1 < n; i++) {
        widths[i] = display_width(headers_[i]);
        for (const auto &r : rows_)
            widths[i] = std::max(widths[i], display_width(r[i]));
        // Without a width (a pipe, a file) nothing is cut.
        if (width) widths[i] = std::min(widths[i], std::max(max_column, i == distinct_ ? keep : 0));
    }
    auto used = [&] {
        size_t sum = 0;
        for (size_t i = 0; i + 1 < n; i++)
            sum += widths[i] + 2;
        return sum;
    };
    // The last column (a snippet's text) keeps a third of the line: the widest of the others give
    // way first, down to a few columns each, the distinct column last and only down to the width
    // that keeps its cells apart. On a narrow terminal the last column then gives way, down to a
    // few columns.
    constexpr size_t min_column = 6, least_last = 8;
    const size_t min_last = std::max(least_last, width / 3);
    for (size_t i = 0; i + 1 < n; i++)
        least[i] = i == distinct_ ? std::max(keep, std::min(widths[i], min_column))
                                  : std::min(widths[i], min_column);
    for (bool shrink_distinct : {false, true}) {
        while (width && used() + min_last > width) {
            size_t widest = n;
            for (size_t i = 0; i + 1 < n; i++) {
                if ((i == distinct_) != shrink_distinct || widths[i] <= least[i]) continue;
                if (widest == n || widths[i] > widths[widest]) widest = i;
            }
            if (widest == n) break;
            --widths[widest];
        }
    }
    size_t last = width == 0 ? 0 : (width >= used() + least_last ? width - used() : least_last);

    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t i = 0; i + 1 < n; i++) {
            std::string cell = fit_width(cells[i], widths[i]);
            out += cell;
            out.append(widths[i] - display_width(cell) + 2, ' ');
        }
        out += last ? fit_width(cells[n - 1], last) : cells[n - 1];
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        out += '\n';
        fwrite(out.data(), 1, out.size(), stdout);
    };
    line(headers_);
    for (const auto &r : rows_)
        line(r);
}

} // namespace quavel_cli
