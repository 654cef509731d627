// Plain-text tables sized to the terminal.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace quavel_cli {

// Columns available for one output line when standard output is a terminal: its width ($COLUMNS
// when the terminal does not tell, else 80). 0 (no limit) when it is not a terminal: a pipe or a
// file gets whole values.
size_t output_width();

class table {
public:
    explicit table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    // Cells are shown as printable text on one line each.
    void add_row(std::vector<std::string> cells);
    bool empty() const { return rows_.empty(); }
    // The column's cells are never cut so far that two of them look the same.
    void keep_distinct(size_t column) { distinct_ = column; }
    // Writes the table to standard output. Every column but the last is as wide as its widest
    // cell (with a width, at most max_column columns, or what keeps a distinct column distinct);
    // the last column gets what remains of width (0: no limit, nothing is cut) and is cut with an
    // ellipsis. The last column keeps at least a third of width: the widest others give way
    // first, the distinct one last.
    void print(size_t width, size_t max_column = 32) const;

private:
    // The narrowest width at which the column's different cells stay different once cut.
    size_t distinct_width(size_t column) const;

    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
    size_t distinct_ = static_cast<size_t>(-1);
};

} // namespace quavel_cli
