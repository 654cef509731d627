// Plain-text tables sized to the terminal.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace quavel_cli {

// Columns available for one output line: the terminal's width when standard output is one,
// otherwise $COLUMNS when set, otherwise 0 (no limit).
size_t output_width();

class table {
public:
    explicit table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    // Cells are shown as printable text on one line each.
    void add_row(std::vector<std::string> cells);
    bool empty() const { return rows_.empty(); }
    // Writes the table to standard output. Every column but the last is as wide as its widest
    // cell (at most max_column columns); the last column gets what remains of width (0: no
    // limit) and is cut with an ellipsis.
    void print(size_t width, size_t max_column = 32) const;

private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

} // namespace quavel_cli
