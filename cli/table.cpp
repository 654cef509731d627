#include "table.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "utf8.h"

namespace quavel_cli {

size_t output_width() {
    winsize ws{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    const char *cols = getenv("COLUMNS");
    if (cols && *cols) {
        char *end = nullptr;
        long n = strtol(cols, &end, 10);
        if (*end == '\0' && n > 0 && n < 100000) return static_cast<size_t>(n);
    }
    return 0;
}

void table::add_row(std::vector<std::string> cells) {
    cells.resize(headers_.size());
    for (auto &c : cells)
        c = printable(c);
    rows_.push_back(std::move(cells));
}

void table::print(size_t width, size_t max_column) const {
    const size_t n = headers_.size();
    std::vector<size_t> widths(n, 0);
    for (size_t i = 0; i + 1 < n; i++) {
        widths[i] = display_width(headers_[i]);
        for (const auto &r : rows_)
            widths[i] = std::max(widths[i], display_width(r[i]));
        widths[i] = std::min(widths[i], max_column);
    }
    auto used = [&] {
        size_t sum = 0;
        for (size_t i = 0; i + 1 < n; i++)
            sum += widths[i] + 2;
        return sum;
    };
    // On a narrow terminal the widest columns give way first, down to a few columns each, so
    // that the last one keeps some room.
    constexpr size_t min_last = 10, min_column = 6;
    while (width && used() + min_last > width) {
        auto widest = std::max_element(widths.begin(), widths.end() - 1);
        if (widest == widths.end() - 1 || *widest <= min_column) break;
        --*widest;
    }
    size_t last = width == 0 ? 0 : (width > used() + min_last ? width - used() : min_last);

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
