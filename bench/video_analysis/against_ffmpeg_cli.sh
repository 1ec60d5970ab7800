#!/bin/bash
# The file analysis against the ffmpeg program itself, each a whole process (loading its
# libraries included), as /usr/bin/time sees them: wall time and user+sys CPU of
#   ffmpeg -nostdin -loglevel error -threads 4 -i FILE -pix_fmt bgr24 -f null -
# and of the analysis (4 threads, the engine finding nothing), run in turn ROUNDS times on
# cores 0-3; prints medians with their spread and the ratios of the pairs.
# The analysis runs in bench_analysis_run, which loads nothing but the analysis library.
#   against_ffmpeg_cli.sh BENCH_ANALYSIS_RUN FILE [ROUNDS=7] [CORES=0-3]
set -eu
run=$1
file=$2
rounds=${3:-7}
cores=${4:-0-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'mode = nothing\n' > "$work/kestrova.conf"
mkdir "$work/runtime_data"
for ((i = 1; i <= rounds; i++)); do
  # The first side alternates from round to round.
  for side in $([ $((i % 2)) = 1 ] && echo "ffmpeg analysis" || echo "analysis ffmpeg"); do
    if [ "$side" = ffmpeg ]; then
      /usr/bin/time -f "ffmpeg %e %U %S %R" -a -o "$work/times" taskset -c "$cores" \
        ffmpeg -nostdin -loglevel error -threads 4 -i "$file" -pix_fmt bgr24 -f null -
    else
      rm -rf "$work/out" && mkdir "$work/out"
      /usr/bin/time -f "analysis %e %U %S %R" -a -o "$work/times" taskset -c "$cores" \
        "$run" "$file" "$work/kestrova.conf" "$work/runtime_data" "$work/out" 4 > /dev/null 2>&1
    fi
  done
done
python3 - "$work/times" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    side, wall, user, system, faults = line.split()
    runs.setdefault(side, []).append((float(wall), float(user) + float(system), float(faults)))
def spread(values):
    return f"{statistics.median(values):.3f} [{min(values):.3f}-{max(values):.3f}]"
for side in ("ffmpeg", "analysis"):
    r = runs[side]
    print(f"{side:8}: wall s {spread([x[0] for x in r])}, CPU s {spread([x[1] for x in r])}, "
          f"minor faults {statistics.median([x[2] for x in r]):.0f}")
pairs = list(zip(runs["ffmpeg"], runs["analysis"]))
print("analysis / ffmpeg: frame rate x" + spread([f[0] / a[0] for f, a in pairs]) +
      " (target >= 0.9), CPU x" + spread([a[1] / f[1] for f, a in pairs]) + " (target <= 1.1)")
EOF
