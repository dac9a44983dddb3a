# A PostgreSQL server for the line tests of a script, as the Linux test programs start
# their own (tests/linedb/pg_server.h): Debian's server binaries, a cluster made with
# initdb in a scratch folder, listening on a free port of 127.0.0.1 only, trusting the
# connections of its one user "bridgemp". Run as root, the server runs as the "postgres"
# user (PostgreSQL refuses root). Sourced:
#
#   . scripts/line-server.sh
#   line_server_start /scratch/folder     # sets LINE_SERVER_URL (…/line), LINE_SERVER_PORT
#   line_server_stop                      # stops it and removes the folder; safe to repeat
#
# The caller stops it on every path (an EXIT trap).
LINE_SERVER_DIR=""
LINE_SERVER_BIN=""
LINE_SERVER_AS=()
LINE_SERVER_PORT=""
LINE_SERVER_URL=""

# line_server_start DIR: a fresh cluster in DIR (made here, removed by line_server_stop)
# with a database "line". Fails with PostgreSQL's own log on stderr.
line_server_start() {
  local dir=$1 d
  LINE_SERVER_BIN=""
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/pg_ctl" ] && LINE_SERVER_BIN=$d
  done
  if [ -z "$LINE_SERVER_BIN" ]; then
    echo "line-server: PostgreSQL's server binaries are not installed (scripts/setup.sh installs them)" >&2
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  LINE_SERVER_DIR=$dir
  LINE_SERVER_AS=()
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || { echo "line-server: there is no postgres user to run the server as" >&2; return 1; }
    chown postgres: "$dir"
    LINE_SERVER_AS=(runuser -u postgres --)
  fi
  # A port nobody listens on now, chosen by the kernel.
  LINE_SERVER_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "${LINE_SERVER_AS[@]}" "$LINE_SERVER_BIN/initdb" -D "$dir/data" -U bridgemp -A trust -E UTF8 --locale=C \
    --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  "${LINE_SERVER_AS[@]}" "$LINE_SERVER_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $LINE_SERVER_PORT -k $dir -c listen_addresses=127.0.0.1" start >"$dir/pg_ctl.log" 2>&1 ||
    { cat "$dir/pg_ctl.log" "$dir/server.log" >&2; return 1; }
  "${LINE_SERVER_AS[@]}" "$LINE_SERVER_BIN/createdb" -h 127.0.0.1 -p "$LINE_SERVER_PORT" -U bridgemp line \
    >>"$dir/pg_ctl.log" 2>&1 || { cat "$dir/pg_ctl.log" >&2; return 1; }
  LINE_SERVER_URL="postgresql://bridgemp@127.0.0.1:$LINE_SERVER_PORT/line"
}

line_server_stop() {
  [ -n "$LINE_SERVER_DIR" ] || return 0
  if [ -f "$LINE_SERVER_DIR/data/postmaster.pid" ]; then
    "${LINE_SERVER_AS[@]}" "$LINE_SERVER_BIN/pg_ctl" -D "$LINE_SERVER_DIR/data" -m fast -w -t 60 stop \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$LINE_SERVER_DIR"
  LINE_SERVER_DIR=""
}
