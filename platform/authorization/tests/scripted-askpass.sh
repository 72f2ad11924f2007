#!/bin/sh
# A scripted askpass for the administrator tests, in the place of the
# platform's dialog. Each run takes the first word off the queue file
# $VOSTREL_TEST_ANSWERS and answers with it:
#   right   prints $VOSTREL_TEST_PASSWORD (from the environment: no file holds it)
#   wrong   prints a wrong password
#   cancel  reports "cancelled" on the descriptor $VOSTREL_ASKPASS_FD, prints nothing
# An empty queue answers like a cancel that is not reported. Each run also
# appends "APPLICATION|PROMPT" to $VOSTREL_TEST_ASKED.
queue=$VOSTREL_TEST_ANSWERS
answer=$(head -n 1 "$queue")
tail -n +2 "$queue" > "$queue.rest" && mv "$queue.rest" "$queue"
printf '%s|%s\n' "$VOSTREL_ASKPASS_APPLICATION" "$1" >> "$VOSTREL_TEST_ASKED"
case $answer in
  right) printf '%s\n' "$VOSTREL_TEST_PASSWORD" ;;
  wrong) printf '%s\n' "surely-not-the-password" ;;
  cancel)
    if [ -n "$VOSTREL_ASKPASS_FD" ]; then echo cancelled >&"$VOSTREL_ASKPASS_FD"; fi
    exit 1 ;;
  *) exit 1 ;;
esac
