#!/usr/bin/env bash
# An event reported through the wrapper reaches the system's ReportEventW with its type and
# text: wine's eventlog debug channel shows the call.
#   report_event_test.sh <wine-run.sh> <win32_test_helper.exe>
set -uo pipefail
run="$1" helper="$2"
text="watchdog event $$"
trace="$(WINEDEBUG=+eventlog bash "$run" "$helper" report 2 "$text" 2>&1)"
status=$?
[ $status -eq 0 ] || { echo "the helper failed ($status):"; echo "$trace" | tail -20; exit 1; }
line="$(echo "$trace" | grep -m1 'ReportEventW')"
[ -n "$line" ] || { echo "no ReportEventW call seen:"; echo "$trace" | tail -20; exit 1; }
# ReportEventW(source,type 0x0002 = warning,category 0,id 1,no user,1 string,...), then the string
echo "$line" | grep -q ',0x0002,0x0000,0x00000001,0000000000000000,0x0001,' || { echo "unexpected call: $line"; exit 1; }
echo "$trace" | grep -q "ReportEventW L\"$text\"" || { echo "the text was not reported:"; echo "$trace" | tail -20; exit 1; }
echo "seen: $line"
