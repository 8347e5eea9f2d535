# Shared by scripts/test and scripts/run: configure and build one build folder.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

# build_tree DIR [cmake options...]
build_tree() {
  local dir=$1
  shift
  cmake -S "$top" -B "$top/$dir" -G Ninja -DPELKO_WERROR=ON "$@" >/dev/null
  cmake --build "$top/$dir" -j "$jobs"
}

# Tests that need an X server get one: a virtual 2560x1440 screen when none is set (xvfb_pid is
# then its process). -noreset keeps what clients left on it, e.g. the pointer's place, when the
# last of them disconnects.
ensure_display() {
  if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then return; fi
  local n=97
  while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
  echo "no display: Pelko runs on a virtual screen :$n"
  # A session of its own: a Ctrl+C meant for the script must not end the screen under its clients.
  setsid Xvfb ":$n" -screen 0 2560x1440x24 +extension RANDR -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY=":$n"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && return; sleep 0.1; done
  echo "could not start Xvfb on $DISPLAY" >&2
  exit 1
}
