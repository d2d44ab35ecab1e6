#!/bin/sh
# Rebuild-and-restart for a watcher that only runs a command per change
# (chokidar-cli): build, interrupt the program this script started last, start
# the new one in the background. Usage: restart.sh PIDFILE BUILD PROGRAM
pidfile=$1 build=$2 program=$3
"$build" || exit
if [ -s "$pidfile" ]; then
  pid=$(cat "$pidfile")
  # A pid of 0 or below would signal a whole group or every process.
  if [ "$pid" -gt 0 ] 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null
  fi
fi
"$program" </dev/null &
echo $! >"$pidfile"
