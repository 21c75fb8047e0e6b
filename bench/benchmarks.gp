# Chart for docs/benchmarks.md; bench/run calls it with
#   gnuplot -e "datafile='...'; outfile='...'" bench/benchmarks.gp
# Index 0 of the data: throughput as a share of the upstream alone.
# Index 1: lower-is-better figures relative to the best peer.
set terminal pngcairo size 1400,900 font "DejaVu Sans,10"
set output outfile
set datafile missing "NaN"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top right horizontal
set xtics rotate by -30 scale 0
set yrange [0:*]
set multiplot layout 2,1
set title "Throughput as a share of the upstream alone (higher is better)"
set ylabel "× upstream alone"
plot datafile index 0 using 2:xtic(1) title "udsgate" lc rgb "#d62728", \
     '' index 0 using 3 title "nginx" lc rgb "#1f77b4", \
     '' index 0 using 4 title "nginx unbuffered" lc rgb "#6baed6", \
     '' index 0 using 5 title "HAProxy" lc rgb "#2ca02c", \
     '' index 0 using 6 title "floor (bare relay)" lc rgb "#7f7f7f"
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 lc rgb "#555555"
set title "Latency, memory and CPU relative to the best peer (lower is better)"
set ylabel "× best peer"
plot datafile index 1 using 2:xtic(1) title "udsgate" lc rgb "#d62728", \
     '' index 1 using 3 title "nginx" lc rgb "#1f77b4", \
     '' index 1 using 4 title "nginx unbuffered" lc rgb "#6baed6", \
     '' index 1 using 5 title "HAProxy" lc rgb "#2ca02c", \
     '' index 1 using 6 title "floor (bare relay)" lc rgb "#7f7f7f"
unset multiplot
