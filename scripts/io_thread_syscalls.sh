#!/usr/bin/env bash
# Lists the system calls that the io threads (named morvane-io) of a running agent make, so that a
# blocking one (a file write, a sleep, a wait, a connect that does not return EINPROGRESS) on a
# path that a peer can reach stands out. Attach it while the agent is under load, for example to
# build/bench/relay_figures as it runs.
# Usage: scripts/io_thread_syscalls.sh <pid> [seconds, default 10]
set -euo pipefail
pid=${1:?usage: $0 <pid> [seconds]}
seconds=${2:-10}

attach=()
for task in /proc/"$pid"/task/*; do
  [ "$(cat "$task/comm" 2>/dev/null)" = morvane-io ] && attach+=(-p "$(basename "$task")")
done
[ ${#attach[@]} -gt 0 ] || { echo "no morvane-io threads in process $pid" >&2; exit 1; }

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Everything but the calls that an event loop makes all the time.
timeout -s INT "$seconds" strace -qq -o "$log" -e 'trace=!epoll_wait,epoll_ctl,futex,read,write,recvfrom,sendto,recvmsg,sendmsg,sendmmsg,recvmmsg,readv,writev,eventfd2,timerfd_settime,ioctl,getrandom,madvise,mmap,munmap,mprotect,brk,getsockopt,getsockname,getpeername,setsockopt,close,socket,accept4,shutdown,fcntl' \
  "${attach[@]}" || true
echo "calls of ${#attach[@]} io threads over ${seconds}s, other than the event loop's own:"
# One line per call and outcome: poll keeps its time-out (0 never waits), connect its result.
sed -E 's/^[0-9]+ +//' "$log" | grep -v -e '^<\.\.\.' -e '^+++' -e '^---' | sed -E \
  -e 's/^(poll)\(.*\], *[0-9]+, *(-?[0-9]+)\).*/\1 with time-out \2/' \
  -e 's/^(poll)\(.*, (-?[0-9]+) <unfinished.*/\1 with time-out \2/' \
  -e 's/^(connect)\(.*\) += (-?[0-9]+ ?[A-Z]*).*/\1 = \2/' \
  -e 's/^(connect)\(.*<unfinished.*/\1 (result on another line)/' \
  -e 's/^([a-z0-9_]+)\(.*/\1/' | sort | uniq -c | sort -rn
