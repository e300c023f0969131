# Draws time against file size for 10 patch lines from the figures that
# bench/run.sh --plot keeps. Run by that script (and by --redraw) as
#   gnuplot -e "data='FILE.dat'; picture='FILE.svg'; before=0|1" bench/performance-size.gp
# Columns of the data: size in MiB, then wall seconds of quorvane, cat FILE >
# /dev/null, xxd -r LINES FILE and, where measured, the tool before (NaN if not).

set terminal svg size 720,440 font "sans,13" background rgb "white"
set output picture

set title "10 patch lines, the file in the page cache (median of the rounds)"
set xlabel "file size (MiB)"
set ylabel "wall time (ms)"
set key top left
set grid
set xrange [0:*]
set yrange [0:*]

# The last line is drawn once where before is 1, and not at all where it is 0.
plot \
    data using 1:($2 * 1000) with linespoints linewidth 2 pointtype 7 title "quorvane (sync included)", \
    data using 1:($3 * 1000) with linespoints linewidth 2 pointtype 5 title "cat FILE > /dev/null", \
    data using 1:($4 * 1000) with linespoints linewidth 2 pointtype 9 title "xxd -r LINES FILE", \
    for [k = 1:before] data using 1:($5 * 1000) with linespoints linewidth 1 dashtype 2 pointtype 6 title "quorvane before"
