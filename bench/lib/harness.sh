# Shell side of the bench drivers, sourced by bench/run and bench/soak: open-file limit,
# Release build, test peers, and running a Node driver whose children are ended by their own
# PID whatever way it ends. Callers set `say` before sourcing.

# Raises the soft open-file limit to `want` (and the hard one if allowed); fails when fewer
# than `need` are possible. Each process has its own count.
bench_raise_fd_limit() {
  local want=$1 need=$2 what=$3 hard
  if [[ "$(ulimit -Hn)" != unlimited && "$(ulimit -Hn)" -lt $want ]]; then
    ulimit -Hn "$want" 2>/dev/null || true
  fi
  hard="$(ulimit -Hn)"
  if [[ "$hard" == unlimited || "$hard" -ge $want ]]; then ulimit -n "$want"; else ulimit -n "$hard"; fi
  if [[ "$(ulimit -n)" -lt $need ]]; then
    say "only $(ulimit -n) open files allowed per process; $what"
    return 1
  fi
}

# bench_build REPO BUILD_DIR WHAT [cmake --build options and targets...]
bench_build() {
  local repo=$1 build=$2 what=$3
  shift 3
  say "building $what (Release) in $build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRAND_BENCH=ON -DOSTRAND_TESTS=OFF >/dev/null
  cmake --build "$build" "$@"
}

bench_install_peers() {
  local repo=$1
  if [[ ! -d "$repo/tests/peers/node_modules/@nostr-relay/core" ]]; then
    say "installing the test peers (npm ci in tests/peers)"
    (cd "$repo/tests/peers" && npm ci --no-audit --no-fund)
  fi
}

# Runs `node DRIVER ARGS...` with a file listing every process the driver starts; on any exit
# (also Ctrl-C) the driver is stopped and each listed process still marked with this run's
# token is killed by its PID. Exits with the driver's status.
bench_run_driver() {
  bench_pidfile="$(mktemp /tmp/ostrand-bench-pids.XXXXXX)"
  export OSTRAND_BENCH_PIDFILE="$bench_pidfile"
  bench_driver=""
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM HUP
  export OSTRAND_BENCH_TOKEN="$$"
  node "$@" &
  bench_driver=$!
  local status=0
  wait "$bench_driver" || status=$?
  bench_driver=""
  exit $status
}

bench_cleanup() {
  if [[ -n "$bench_driver" ]] && kill -0 "$bench_driver" 2>/dev/null; then
    kill -TERM "$bench_driver" 2>/dev/null || true
    wait "$bench_driver" 2>/dev/null || true
  fi
  while read -r pid; do
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    # Only a process of this run (same PID, still marked by this run's token).
    if [[ -r "/proc/$pid/environ" ]] && { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -q "^OSTRAND_BENCH_RUN=$$-"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done <"$bench_pidfile"
  rm -f "$bench_pidfile"
}
