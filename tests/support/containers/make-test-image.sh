#!/usr/bin/env bash
# Builds a small stand-in for a browser container image without a registry and imports it into
# podman under every name given: busybox, an echo service on port 3389 that the session is relayed
# to, the start-up wait script, and the environment the container was given in /tmp/env.
#
# usage: make-test-image.sh NAME...
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 NAME..." >&2; exit 2; }
busybox=$(command -v busybox)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/root" "$root/tmp" "$root/home/.morvane/Downloads"
cp "$busybox" "$root/bin/busybox"
for applet in sh cat env nc sleep touch test; do ln -s busybox "$root/bin/$applet"; done
cat > "$root/root/start.sh" <<'SCRIPT'
#!/bin/sh
env > /tmp/env
touch /tmp/ready
exec nc -ll -p 3389 -e /bin/cat
SCRIPT
cat > "$root/root/wait_for_startup.sh" <<'SCRIPT'
#!/bin/sh
i=0
while [ ! -e /tmp/ready ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
sleep 0.1
test -e /tmp/ready
SCRIPT
chmod 755 "$root/root/start.sh" "$root/root/wait_for_startup.sh"
first=$1
tar -C "$root" -c . | podman import --change 'CMD ["/root/start.sh"]' - "$first" >/dev/null
shift
for name in "$@"; do podman tag "$first" "$name"; done
