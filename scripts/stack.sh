#!/usr/bin/env bash
# `make run` / `make stop`: the whole product on this machine.
#   stack.sh start  starts vorn_proc in the background unless one answers on
#                   its socket, runs `vorn_caldrex --start`, shows what runs
#                   and ends with the web interface's address
#   stack.sh stop   runs `vorn_caldrex --stop`, then stops the vorn_proc that
#                   `stack.sh start` started
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BIN:-build/bin}
PIDFILE=${PIDFILE:-build/vorn_proc.pid}

# The process manager's own rule for its socket, so the two cannot disagree.
SOCKET=$("$BIN/vorn_proc" --print-socket 2>/dev/null || true)

answers() {  # does something answer JSON-RPC on the process manager's socket?
  curl -s --max-time 2 --unix-socket "$SOCKET" -H 'Content-Type: application/json' \
    -d '{"jsonrpc":"2.0","method":"service.status","params":{"name":"vorn_caldrex"},"id":1}' \
    http://localhost/rpc >/dev/null 2>&1
}

case "${1:-}" in
  start)
    if answers; then
      echo "vorn_proc already answers on $SOCKET"
    else
      mkdir -p "$(dirname "$PIDFILE")"
      nohup "$BIN/vorn_proc" --socket "$SOCKET" >"$(dirname "$PIDFILE")/vorn_proc.log" 2>&1 &
      echo $! >"$PIDFILE"
      for _ in $(seq 250); do answers && break; sleep 0.02; done
      answers || { echo "vorn_proc did not come up; see $(dirname "$PIDFILE")/vorn_proc.log" >&2; exit 1; }
      echo "started vorn_proc (pid $(cat "$PIDFILE")) on $SOCKET; its log: $(dirname "$PIDFILE")/vorn_proc.log"
    fi
    echo
    VORN_PROC_SOCKET=$SOCKET "$BIN/vorn_caldrex" --start
    echo
    echo "The process manager says:"
    curl -s --unix-socket "$SOCKET" -d '{"jsonrpc":"2.0","method":"service.status","params":{"name":"vorn_caldrex"},"id":1}' \
      http://localhost/rpc
    echo
    echo
    "$BIN/vorn_caldrex_ui" --show
    echo
    echo "Stop it all with: make stop"
    # The interface writes its address, with this run's access token, once it listens.
    url=""
    for _ in $(seq 50); do url=$("$BIN/vorn_caldrex_ui" --url 2>/dev/null) && break; sleep 0.1; done
    echo
    if [[ -n "$url" ]]; then
      echo "Open the web interface (the address carries this run's access token; vorn_caldrex_ui --url prints it again):"
      echo "  $url"
    else
      echo "The web interface wrote no address yet; vorn_caldrex_ui --url prints it once it listens." >&2
    fi
    ;;
  stop)
    VORN_PROC_SOCKET=$SOCKET "$BIN/vorn_caldrex" --stop || true
    if [[ -f "$PIDFILE" ]]; then
      pid=$(cat "$PIDFILE")
      if kill -TERM "$pid" 2>/dev/null; then
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        echo "stopped vorn_proc (pid $pid)"
      fi
      rm -f "$PIDFILE"
    fi
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
