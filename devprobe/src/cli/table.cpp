#include "cli/table.hpp"

#include "platform/utf8.hpp"

namespace devprobe::cli {

void TableWriter::add_line(std::string_view line) {
    std::size_t start = 0;
    while (true) {
        std::size_t nl = line.find('\n', start);
        std::string_view one = line.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        Line cells;
        std::size_t p = 0;
        while (true) {
            std::size_t tab = one.find('\t', p);
            std::string_view cell = one.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p);
            cells.push_back(Cell{std::string(cell), platform::utf8::count_code_points(cell)});
            if (tab == std::string_view::npos) break;
            p = tab + 1;
        }
        lines_.push_back(std::move(cells));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

void TableWriter::add_row(const std::vector<std::string>& cells) {
    std::string joined;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) joined += '\t';
        joined += cells[i];
    }
    add_line(joined);
}

// A line's terminated cells are all but its last; column c exists on a line when c < cells - 1.
void TableWriter::format(std::string& out, std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t cur = line0; cur < line1; ++cur) {
        if (column + 1 >= lines_[cur].size()) continue;
        // A block of this column starts here: write the lines before it with the widths known so far.
        write_lines(out, line0, cur);
        line0 = cur;
        std::size_t width = min_width_;
        for (; cur < line1; ++cur) {
            const Line& l = lines_[cur];
            if (column + 1 >= l.size()) break;
            std::size_t w = l[column].width + padding_;
            if (w > width) width = w;
        }
        widths_.push_back(width);
        format(out, line0, cur);
        widths_.pop_back();
        line0 = cur;
        // `cur` lacks the column (or is the end), so it cannot open a block: the loop moves past it.
    }
    write_lines(out, line0, line1);
}

void TableWriter::write_lines(std::string& out, std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
        const Line& l = lines_[i];
        for (std::size_t j = 0; j < l.size(); ++j) {
            out += l[j].text;
            if (j < widths_.size() && j + 1 < l.size()) {
                std::size_t w = widths_[j];
                if (w > l[j].width) out.append(w - l[j].width, ' ');
            }
        }
        out += '\n';
    }
}

std::string TableWriter::render() {
    std::string out;
    widths_.clear();
    format(out, 0, lines_.size());
    lines_.clear();
    return out;
}

void TableWriter::flush(std::ostream& out) { out << render(); }

}  // namespace devprobe::cli
