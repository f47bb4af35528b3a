#pragma once
// Tab-aligned table writer. Lines are split into cells at tab characters; a cell followed by a tab
// belongs to a column, the text after a line's last tab is its last cell and is written unpadded.
// A column of a run of consecutive lines that all have that column is as wide as its widest cell plus
// the padding; cells are left-aligned and filled with blanks. Widths count Unicode code points.
// Nothing is written until flush(), so the whole table is aligned together.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace devprobe::cli {

class TableWriter {
public:
    explicit TableWriter(std::size_t padding = 2, std::size_t min_width = 0)
        : padding_(padding), min_width_(min_width) {}

    // Adds one line (without its line break); embedded '\n' start new lines.
    void add_line(std::string_view line);
    // Joins the cells with tabs and adds them as one line.
    void add_row(const std::vector<std::string>& cells);
    // Writes every collected line, aligned, each followed by '\n', and forgets them.
    void flush(std::ostream& out);
    // Same as flush but answers the text.
    std::string render();

private:
    struct Cell {
        std::string text;
        std::size_t width = 0;  // code points
    };
    using Line = std::vector<Cell>;

    void format(std::string& out, std::size_t line0, std::size_t line1);
    void write_lines(std::string& out, std::size_t line0, std::size_t line1);

    std::size_t padding_;
    std::size_t min_width_;
    std::vector<Line> lines_;
    std::vector<std::size_t> widths_;
};

}  // namespace devprobe::cli
