// The tab-aligned table writer: columns by code points, blocks of consecutive lines, last cell unpadded.
#include <gtest/gtest.h>

#include "cli/table.hpp"

using devprobe::cli::TableWriter;

TEST(CliTable, AlignsByCodePoints) {
    TableWriter t;
    t.add_line("UDID\t设备名称\t机型\t系统版本");
    t.add_line("A1\t小明的iPhone\tiPhone 12\t17.5.1");
    t.add_line("LONGER-UDID\tx\ty\t16");
    EXPECT_EQ(t.render(),
              "UDID         设备名称       机型         系统版本\n"
              "A1           小明的iPhone  iPhone 12  17.5.1\n"
              "LONGER-UDID  x          y          16\n");
}

TEST(CliTable, ColumnBlocksFollowConsecutiveLines) {
    TableWriter t;
    t.add_line("a\tbb\tc");
    t.add_line("aaaa\tb");
    t.add_line("no tabs here");
    t.add_line("x\ty");
    // Column 0 spans the first two lines only; column 1 only the first line; the line without tabs
    // ends the block, and the last line starts a new one.
    EXPECT_EQ(t.render(), "a     bb  c\naaaa  b\nno tabs here\nx  y\n");
}

TEST(CliTable, EmptyCellsAndTrailingCell) {
    TableWriter t;
    t.add_row({"", "b", ""});
    t.add_row({"ccc", "", "end"});
    EXPECT_EQ(t.render(), "     b  \nccc     end\n");
}
