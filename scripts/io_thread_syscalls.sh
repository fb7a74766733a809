#!/usr/bin/env bash
# Lists the system calls that the io threads (named morvane-io) of an agent make, so that a
# blocking one (a file opened or synced, a statfs, a wait for a child, a child started, a sleep)
# stands out.
#
# Attached to a running agent, for example to build/bench/relay_figures as it runs:
#   scripts/io_thread_syscalls.sh <pid> [seconds, default 10]
# Over the traces of an agent traced from its start (build/bench/blocking_paths_trace DIR, which
# takes it through registration with a new key, status reports over several mounts and a burst
# of relays with the heap trim after it), with the same list for each lane of the blocking pool:
#   scripts/io_thread_syscalls.sh --traced DIR
set -euo pipefail

# The calls that an event loop makes all the time.
loop_calls=epoll_wait,epoll_ctl,futex,read,write,recvfrom,sendto,recvmsg,sendmsg,sendmmsg,recvmmsg,readv,writev,eventfd2,timerfd_settime,ioctl,getrandom,madvise,mmap,munmap,mprotect,brk,getsockopt,getsockname,getpeername,setsockopt,close,socket,accept4,shutdown,fcntl
# Calls that wait on a disk, a file system, a child or the clock, or stop the thread while a
# child starts: none belongs on an io thread.
blocking='^(open|openat|openat2|creat|stat|lstat|newfstatat|statx|statfs|fstatfs|fsync|fdatasync|sync_file_range|unlink|unlinkat|rename|renameat|renameat2|mkdir|mkdirat|getdents64|pread64|pwrite64|fallocate|ftruncate|flock|wait4|waitid|clone|clone3|vfork|fork|execve|nanosleep|clock_nanosleep|inotify_add_watch)$'

# One line per call and outcome from strace lines on standard input: poll keeps its time-out
# (0 never waits), connect its result, a call that names a path its path.
tally() {
  sed -E 's/^[0-9]+ +//' | grep -v -e '^<\.\.\.' -e '^+++' -e '^---' | sed -E \
    -e 's/^(poll)\(.*\], *[0-9]+, *(-?[0-9]+)\).*/\1 with time-out \2/' \
    -e 's/^(poll)\(.*, (-?[0-9]+) <unfinished.*/\1 with time-out \2/' \
    -e 's/^(connect)\(.*\) += (-?[0-9]+ ?[A-Z]*).*/\1 = \2/' \
    -e 's/^(connect)\(.*<unfinished.*/\1 (result on another line)/' \
    -e 's/^([a-z0-9_]+)\([^"]*("[^"]*").*/\1 \2/' \
    -e 's/^([a-z0-9_]+)\(.*/\1/' | sort | uniq -c | sort -rn
}

if [ "${1:-}" = --traced ]; then
  dir=${2:?usage: $0 --traced DIR}
  [ -f "$dir/threads" ] || { echo "no $dir/threads: run build/bench/blocking_paths_trace $dir first" >&2; exit 1; }
  for name in morvane-io morvane-pool morvane-bulk; do
    files=()
    while read -r tid comm; do
      [ "$comm" = "$name" ] && [ -f "$dir/calls.$tid" ] && files+=("$dir/calls.$tid")
    done <"$dir/threads"
    echo "== $name: ${#files[@]} threads"
    [ ${#files[@]} -gt 0 ] || continue
    if [ "$name" = morvane-io ]; then
      echo "calls other than the event loop's own:"
      grep -hvE "^(${loop_calls//,/|})\(" "${files[@]}" | tally || true
    else
      echo "calls that would block an io thread:"
      cat "${files[@]}" | tally | awk -v b="$blocking" '{ if ($2 ~ b) print }' || true
    fi
    found=$(cat "${files[@]}" | sed -E 's/^([a-z0-9_]+)\(.*/\1/' | grep -E "$blocking" | sort | uniq -c | sort -rn || true)
    echo "blocking calls, by name: ${found:-none}" | tr -s ' \n' ' '
    echo
  done
  exit 0
fi

pid=${1:?usage: $0 <pid> [seconds] | --traced DIR}
seconds=${2:-10}

attach=()
for task in /proc/"$pid"/task/*; do
  [ "$(cat "$task/comm" 2>/dev/null)" = morvane-io ] && attach+=(-p "$(basename "$task")")
done
[ ${#attach[@]} -gt 0 ] || { echo "no morvane-io threads in process $pid" >&2; exit 1; }

log=$(mktemp)
trap 'rm -f "$log"' EXIT
timeout -s INT "$seconds" strace -qq -o "$log" -e "trace=!$loop_calls" "${attach[@]}" || true
echo "calls of ${#attach[@]} io threads over ${seconds}s, other than the event loop's own:"
tally <"$log"
