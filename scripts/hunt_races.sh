#!/usr/bin/env bash
# Hunts races in the test suite: runs it many times on a few cores while a load
# of the same size shares them, the way CI's fresh two-core machine runs it,
# and prints every test that ever failed, how often, and where its log is kept.
# A test that waits for the event it checks passes however busy the cores are;
# one that waits a fixed time, or for a step that only precedes its event, fails
# here now and then. Nothing is retried: each run counts as it came out.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/hunt_races.sh [options] [-- ctest arguments]

Runs a test suite again and again on a few cores (two by default, as on CI) while
a load of the same size runs beside it on the same cores, then prints each test
that ever failed: its name, failures/runs, how it failed and the runs whose logs
hold it. Nothing is retried.

  --suite plain|asan|tsan  the suite to hunt in (default plain):
                             plain  the test command's suite (build/test, preset test),
                                    the soak run included, as scripts/test.sh runs it
                             asan   ASan + UBSan (build/asan), without the soak run,
                                    as scripts/sanitize.sh asan runs it
                             tsan   ThreadSanitizer (build/tsan), without the soak run
                                    and the suites that start no thread
  --runs N                 how many runs of the suite to count (default 10)
  --cores LIST             the cores, as taskset -c takes them (default 0,1); the
                           build, the runs and the load are all pinned to them
  --jobs N                 ctest -j for the runs and the load (default: the number of cores)
  --load copy|build|none   what runs beside each run (default copy):
                             copy   a second copy of the same suite, over and over,
                                    in a network namespace of its own
                             build  a clean build of the suite's tree in a scratch
                                    folder, over and over
                             none   nothing (a quiet baseline)
  --out DIR                where the logs go (default build/hunt/<suite>-<time>-cores<LIST>)
  --no-build               use the tree as it is built; otherwise the script first
                           installs what is missing (scripts/setup.sh test) and builds it
  -h, --help               this text

Arguments after -- go to every ctest run, the load's too (e.g. -- -R WebsocketClient,
or -- -LE soak for quicker runs than CI's).

Each run is ctest --preset over a fresh copy of the tree's test files (CTestTestfile.cmake),
so two copies of the suite never share CTest's Testing/ folder, and every run starts,
as on a fresh CI machine, without the timings of earlier runs. Each copy runs in a
network namespace of its own (scripts/private_net.sh), so their fixed ports never
meet.

The logs of a failed run are kept: <out>/run-NN.log (what ctest printed, with the
output of each failed test) and <out>/run-NN.full.log (the output of every test
of that run). A failed run of the load copy is kept as <out>/load-NN.log and
counted in a table of its own. <out>/summary.txt holds the tables.

Example: scripts/hunt_races.sh --suite plain --runs 20 --cores 0,1
EOF
}

suite=plain
runs=10
cores=0,1
jobs=
load=copy
out=
build=1
ctest_args=()

need_value() {
  if (($# < 2)) || [[ -z $2 ]]; then
    echo "$1 needs a value (see --help)" >&2
    exit 2
  fi
}

while (($#)); do
  case $1 in
    --suite | --runs | --cores | --jobs | --load | --out)
      need_value "$@"
      case $1 in
        --suite) suite=$2 ;;
        --runs) runs=$2 ;;
        --cores) cores=$2 ;;
        --jobs) jobs=$2 ;;
        --load) load=$2 ;;
        --out) out=$2 ;;
      esac
      shift 2
      ;;
    --suite=* | --runs=* | --cores=* | --jobs=* | --load=* | --out=*)
      value=${1#*=}
      set -- "${1%%=*}" "$value" "${@:2}"
      ;;
    --no-build) build=0; shift ;;
    -h | --help) usage; exit 0 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

case $suite in
  plain) preset="test" ;;
  asan | tsan) preset=$suite ;;
  *) echo "--suite must be plain, asan or tsan, not: $suite" >&2; exit 2 ;;
esac
case $load in
  copy | build | none) ;;
  *) echo "--load must be copy, build or none, not: $load" >&2; exit 2 ;;
esac
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "--runs must be a whole number above 0, not: $runs" >&2
  exit 2
fi
if ! taskset -c -p "$cores" $$ >/dev/null; then
  echo "--cores: taskset cannot pin to: $cores" >&2
  exit 2
fi
# From here on this shell and everything it starts runs on those cores only,
# and nproc counts them.
ncores=$(nproc)
jobs=${jobs:-$ncores}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "--jobs must be a whole number above 0, not: $jobs" >&2
  exit 2
fi
tree=build/$preset

. scripts/private_net.sh
# Each copy of the suite needs a namespace of its own, even when this script
# itself runs in one.
unset RELAY_IN_PRIVATE_NET
if [[ $load == copy ]] && ! unshare --net true 2>/dev/null; then
  echo "warning: no network namespace can be made here (root and unshare are needed): the two copies" \
    "share the machine's ports and may spoil each other's tests; --load build avoids that" >&2
fi

if ((build)); then
  scripts/setup.sh test
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j"$ncores"
elif [[ ! -f $tree/CTestTestfile.cmake ]]; then
  echo "$tree is not built: run without --no-build, or: cmake --preset $preset && cmake --build --preset $preset" >&2
  exit 2
fi

if [[ -z $out ]]; then
  out=build/hunt/$suite-$(date +%Y%m%d-%H%M%S)-cores${cores//,/_}
fi
# The sanitizers' options name files under the tree by path, and split on
# these characters.
if [[ $out == *[,:\ ]* ]]; then
  echo "--out $out: a log folder's path may hold no comma, colon or space (the sanitizers' options split on them)" >&2
  exit 2
fi
mkdir -p "$(dirname "$out")"
if ! mkdir "$out" 2>/dev/null && [[ -n $(ls -A "$out" 2>/dev/null) ]]; then
  echo "$out exists and is not empty: name another with --out" >&2
  exit 2
fi
mkdir -p "$out"

# A stand-in source folder for one ctest run: the presets and the tree's test
# files (CTestTestfile.cmake) copied, everything else linked. ctest --preset
# takes its build folder from there and writes its Testing/ folder (the logs,
# the timings it orders the next run by) there, not in the tree; the tests
# still run from the tree, by absolute paths, and the preset's ${sourceDir}
# leads to the real files through the links.
fresh_test_dir() {
  local dir entry
  dir=$(realpath -m "$1")
  rm -rf "$dir"
  mkdir -p "$dir/$tree"
  for entry in *; do
    case $entry in
      build) ;;
      CMakePresets.json | CMakeUserPresets.json) cp "$entry" "$dir/" ;;
      *) ln -s "$PWD/$entry" "$dir/$entry" ;;
    esac
  done
  (cd "$tree" && find . -name CTestTestfile.cmake -exec cp --parents {} "$dir/$tree" \;)
}

# One ctest run in a fresh stand-in folder $1, printing to $2 (and every
# test's output to $2 with .full.log for .log); its exit status is ctest's.
run_suite() {
  local log
  log=$(realpath -m "$2")
  fresh_test_dir "$1"
  (cd "$1" && run_in_private_net ctest --preset "$preset" -j"$jobs" --output-log "${log%.log}.full.log" \
    "${ctest_args[@]}" >"$log" 2>&1)
}

# The failed tests ctest lists at the end of a run, one "name<TAB>how" a line
# (a parameterised test without the "# GetParam() = ..." that ctest adds);
# a run that failed without listing a test gets a line saying so.
failed_tests() {
  local log=$1 status=$2 listed
  listed=$(sed -n '/^The following tests FAILED:/,$ {
      s/^[[:space:]]*[0-9][0-9]* - \(.*\) (\(.*\))$/\1\t\2/
      T
      s/[[:space:]]*# GetParam() = [^\t]*\t/\t/
      p
    }' "$log")
  if [[ -n $listed ]]; then
    printf '%s\n' "$listed"
  else
    printf '(ctest itself, no test named)\texit status %s\n' "$status"
  fi
}

load_loop() {
  local i=0 name status
  if [[ $load == build ]]; then
    cmake --preset "$preset" -B "$out/load-build" >"$out/load-build.log" 2>&1
    while :; do
      cmake --build "$out/load-build" --clean-first -j"$ncores" >>"$out/load-build.log" 2>&1 || true
    done
  fi
  while :; do
    i=$((i + 1))
    name=$(printf 'load-%02d' "$i")
    status=0
    # Under a name of its own until it ends: the run cut off at the end is no run.
    run_suite "$out/load-tests" "$out/load-running.log" || status=$?
    if ((status == 0)); then
      printf '%s\tpassed\n' "$name" >>"$out/load-runs.tsv"
    else
      mv "$out/load-running.log" "$out/$name.log"
      mv "$out/load-running.full.log" "$out/$name.full.log" 2>/dev/null || true
      printf '%s\tfailed\n' "$name" >>"$out/load-runs.tsv"
      failed_tests "$out/$name.log" "$status" | sed "s|^|$name\t|" >>"$out/load-failures.tsv"
    fi
  done
}

load_pid=
stop_load() {
  if [[ -n $load_pid ]]; then
    # The load runs in a process group of its own: this ends ctest, its tests
    # and whatever they started, and nothing else.
    kill -TERM -- "-$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=
  fi
  # What is left of a run that was cut off, or had passed.
  rm -rf "$out/load-build" "$out/load-tests" "$out"/load-running* "$out/tests" "$out"/running*
}

# Prints the table of $1 (lines "run<TAB>test<TAB>how") over $2 runs: the most
# frequent failure first, each with the logs of the runs it failed in.
table() {
  local failures=$1 total=$2
  if [[ ! -s $failures ]]; then
    echo "  no test failed"
    return
  fi
  awk -F'\t' -v total="$total" '
    {
      if (!($2 in count)) order[++n] = $2
      count[$2]++
      if (index(", " how[$2] ",", ", " $3 ",") == 0) how[$2] = how[$2] (how[$2] == "" ? "" : ", ") $3
      logs[$2] = logs[$2] " " $1 ".log"
    }
    END {
      for (i = 1; i <= n; i++)
        for (j = i + 1; j <= n; j++)
          if (count[order[j]] > count[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      for (i = 1; i <= n; i++) {
        t = order[i]
        printf "  %7s  %s (%s)\n", count[t] "/" total, t, how[t]
        printf "  %7s %s\n", "", logs[t]
      }
    }' "$failures"
}

report() {
  local done_runs load_runs=0
  done_runs=$(wc -l <"$out/runs.tsv")
  [[ $load == copy ]] && load_runs=$(wc -l <"$out/load-runs.tsv")
  {
    echo
    echo "Suite $suite ($tree), $done_runs of $runs runs on cores $cores, ctest -j$jobs, load: $load${ctest_args[*]:+, ctest ${ctest_args[*]}}"
    if ((done_runs)); then
      awk -F'\t' '{ s += $3; if (NR == 1 || $3 < lo) lo = $3; if ($3 > hi) hi = $3 }
        END { printf "Time of one run: %d s on average, %d s to %d s\n", s / NR, lo, hi }' "$out/runs.tsv"
    fi
    echo "Tests that failed (failures/runs), and the logs of those runs in $out:"
    table "$out/failures.tsv" "$done_runs"
    if [[ $load == copy ]]; then
      echo "In the load copy ($load_runs whole runs; the one cut off at the end not counted):"
      table "$out/load-failures.tsv" "$load_runs"
    fi
    echo "(run-NN.log: what ctest printed, with each failed test's output; run-NN.full.log: every test's output)"
  } | tee "$out/summary.txt"
}

: >"$out/runs.tsv"
: >"$out/failures.tsv"
if [[ $load == copy ]]; then
  : >"$out/load-runs.tsv"
  : >"$out/load-failures.tsv"
fi
trap 'stop_load' EXIT
trap 'stop_load; report; exit 130' INT TERM
if [[ $load != none ]]; then
  # Job control gives the background load a process group of its own.
  set -m
  load_loop </dev/null &
  load_pid=$!
  set +m
fi

for ((run = 1; run <= runs; run++)); do
  name=$(printf 'run-%02d' "$run")
  started=$(date +%s)
  status=0
  # Under a name of its own until it ends: a run cut off is no run.
  run_suite "$out/tests" "$out/running.log" || status=$?
  seconds=$(($(date +%s) - started))
  if ((status == 0)); then
    printf '%s\tpassed\t%s\n' "$name" "$seconds" >>"$out/runs.tsv"
    echo "$name/$runs: passed in $seconds s"
  else
    mv "$out/running.log" "$out/$name.log"
    mv "$out/running.full.log" "$out/$name.full.log" 2>/dev/null || true  # none when ctest did not start
    printf '%s\tfailed\t%s\n' "$name" "$seconds" >>"$out/runs.tsv"
    failed_tests "$out/$name.log" "$status" | sed "s|^|$name\t|" >>"$out/failures.tsv"
    echo "$name/$runs: failed in $seconds s: $(grep "^$name	" "$out/failures.tsv" | cut -f2 | paste -sd' ')"
  fi
done
stop_load
report
failed=$(cut -f2 "$out/runs.tsv" | grep -c failed || true)
((failed == 0))
