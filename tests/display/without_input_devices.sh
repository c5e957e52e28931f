#!/bin/sh
# Runs a test program in an empty fake udev. The fake device library is preloaded ahead of the
# sanitizer runtime, which must then not insist on coming first.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-run -- "$@"
