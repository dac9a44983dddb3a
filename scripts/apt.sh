# apt_get ARGS...: apt-get, run as root (through sudo when needed), that waits while
# another apt or dpkg run holds apt's locks (an unattended upgrade, a second set-up)
# instead of failing at once; gives up after APT_LOCK_WAIT seconds (default 900).
# Sourced by the scripts that install packages.
apt_get() {
  local sudo="" waited=0 limit=${APT_LOCK_WAIT:-900} out rc
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  out=$(mktemp)
  while :; do
    rc=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=60 "$@" 2>"$out" || rc=$?
    if [ $rc -eq 0 ]; then
      grep -v '^W: ' "$out" >&2 || true
      break
    fi
    if grep -qE 'Could not get lock|Unable to acquire the (dpkg frontend )?lock|Unable to lock' "$out" &&
       [ "$waited" -lt "$limit" ]; then
      [ "$waited" -eq 0 ] && echo "apt: another apt or dpkg run holds its lock; waiting (at most $limit s)" >&2
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    cat "$out" >&2
    break
  done
  rm -f "$out"
  return $rc
}
