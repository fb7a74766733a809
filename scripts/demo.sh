#!/usr/bin/env bash
# Builds what is missing and runs the Zirovize against the development server on loopback. The
# agent registers (-register) and gets its certificate request signed, then starts (-run),
# reports its start and relays one TCP connection to an echo target that the server dials
# through it. The agent runs in a private mount namespace with a fresh /opt/morvane holding the
# generated configuration, so the real /opt/morvane is never touched (this needs root or sudo).
#
# `scripts/demo.sh upgrade` then also pushes a signed upgrade package (made with a throwaway key
# that the agent's rpm database trusts, scripts/make-upgrade-package.sh): the agent receives it,
# checks it with the rpm tool, unpacks it, reports, and exits with status 0.
#
# `scripts/demo.sh ha` runs three servers, each its own HA instance, behind real haproxy, which
# pins connections by a cookie; the agent in HA mode finds all three and relays through each.
#
# `scripts/demo.sh deploy` also starts the agent's host deployment proxy: once the agent has its
# certificate, a host's request goes through the proxy to the server's REST path and back, and
# the server sees the agent's credentials on it.
#
# `scripts/demo.sh carrier` runs the Carrier instead: the server opens a web-application session,
# the agent asks it for the session's kiosk password, starts a browser container with podman (a
# small stand-in image made on the spot, tests/support/containers/make-test-image.sh) and relays
# the session to the container's port. Then a file goes each way: the server uploads one into the
# session's download directory, and one that the container saves there reaches the server.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-relay}
case "$mode" in relay | upgrade | ha | deploy | carrier) ;; *) echo "usage: $0 [relay|upgrade|ha|deploy|carrier]" >&2; exit 2 ;; esac
build=${BUILD_DIR:-build}
scripts/install-deps.sh
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target morvane-extender morvane-carrier morvane-devserver

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d)
server="" agent=""
image=localhost/morvane-demo-browser:1
cleanup() {
  if [ "$mode" = carrier ]; then
    $sudo podman rm -f -t 0 morvane-session-demo-carrier-demo-container-1 >/dev/null 2>&1 || true
  fi
  [ -n "$agent" ] && kill "$agent" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

variant=extender
config="$work/extender-config.toml"
serverArgs=() rpmhome=""
if [ "$mode" = upgrade ]; then
  serverArgs=(--upgrade "$(scripts/make-upgrade-package.sh "$work")")
  rpmhome="$work/home"
elif [ "$mode" = ha ]; then
  serverArgs=(--ha)
fi
if [ "$mode" = carrier ]; then
  variant=carrier
  config="$work/carrier-config.toml"
  $sudo tests/support/containers/make-test-image.sh "$image"
  serverArgs=(--carrier "$image")
  # What this host needs to run containers goes to podman's own configuration file.
  printf '[containers]\ndefault_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]\n[engine]\nruntime = "runc"\n' \
    > "$work/containers.conf"
  export CONTAINERS_CONF="$work/containers.conf"
fi
[ "$mode" = deploy ] && serverArgs=(--deploy)
"$build/tests/support/agent/morvane-devserver" --config "$config" "${serverArgs[@]}" > >(sed -u 's/^/server | /') 2>&1 &
server=$!
for _ in $(seq 100); do
  [ -f "$config" ] && break
  kill -0 "$server" 2>/dev/null || { echo "the development server did not start" >&2; exit 1; }
  sleep 0.1
done

$sudo env "CONTAINERS_CONF=${CONTAINERS_CONF:-}" tests/support/with-private-opt bash -c '
  mkdir -p /opt/morvane/etc /opt/morvane/extender /opt/morvane/carrier /opt/morvane/tmp
  cp "$1" "/opt/morvane/etc/$(basename "$1")"
  "$2" -register
  [ -n "$3" ] || exec "$2" -run
  # The rpm database that trusts the package key is in this home.
  HOME="$3" "$2" -run && status=0 || status=$?
  echo "agent exited with status $status; unpacked in the incoming directory:"
  (cd /opt/morvane/extender/upgrades/incoming && find . -type f | sort)
  exit "$status"' demo "$config" "$PWD/$build/tools/morvane-extender/morvane-$variant" "$rpmhome" \
  > >(sed -u 's/^/agent  | /') 2>&1 &
agent=$!

status=0
wait "$server" || status=$?
server=""
if [ "$status" -ne 0 ]; then
  echo "demo: failed (development server status $status)" >&2
  exit "$status"
fi
if [ "$mode" = upgrade ]; then
  wait "$agent" || status=$?
  agent=""
  if [ "$status" -ne 0 ]; then
    echo "demo: failed (the agent exited with status $status after the upgrade)" >&2
    exit "$status"
  fi
  echo "demo: the agent registered, enrolled, relayed a TCP connection, took an upgrade and exited 0"
elif [ "$mode" = ha ]; then
  echo "demo: the agent in HA mode connected to three instances through haproxy and relayed through each"
elif [ "$mode" = deploy ]; then
  echo "demo: the agent registered, enrolled, relayed a TCP connection and proxied a host deployment request"
elif [ "$mode" = carrier ]; then
  echo "demo: the Carrier registered, enrolled, started a browser container, relayed a web session to it and" \
    "moved a file each way"
else
  echo "demo: the agent registered, enrolled and relayed a TCP connection"
fi
