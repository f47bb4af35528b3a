# The floor of the Windows scan benchmark (bench/win_scan_bench.sh): a minimal Windows C program that
# starts the tool runs devprobe.exe made.
add_executable(win_floor ${CMAKE_CURRENT_SOURCE_DIR}/win_floor.c)
