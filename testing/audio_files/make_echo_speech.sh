#!/bin/sh
# Writes the echo cancellers' speech into DIR: a far talker and a near
# talker (espeak-ng, two voices), each at 16 and 48 kHz, 16-bit mono,
# peaks at -3 dBFS; and the processing comparison's noises at 16 kHz, peaks
# at -3 dBFS: white and pink noise, and babble (four more voices talking at
# once), babble at 48 kHz too. Every sox call is repeatable (-R: its dither
# and noise seeded alike), so each write holds the same samples. Returns at
# once when DIR's files are newer than this script.
set -eu
dir=$1
stamp="$dir/.written"
if [ -f "$stamp" ] && [ "$stamp" -nt "$0" ]; then exit 0; fi
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 150 -w "$tmp/far.wav" \
  "The quick brown fox jumps over the lazy dog near the river bank. \
Every morning the baker opens his shop at six and sells fresh bread to the people \
who walk by on their way to work. In the afternoon the children come home from school, \
play in the park until dinner, and then read a story before they go to sleep. \
Tomorrow the weather will be cloudy with a little rain in the north."
espeak-ng -v en-us+f3 -s 160 -w "$tmp/near.wav" \
  "Hello, can you hear me well? I think the line is clear today. \
Let us talk about the plan for next week and the numbers we need before Friday."
for rate in 16000 48000; do
  sox -R "$tmp/far.wav" -r "$rate" -c 1 -b 16 "$dir/far_$rate.wav" norm -3
  sox -R "$tmp/near.wav" -r "$rate" -c 1 -b 16 "$dir/near_$rate.wav" norm -3
done
sox -R -n -r 16000 -c 1 -b 16 "$dir/white_16000.wav" synth 12 whitenoise norm -3
sox -R -n -r 16000 -c 1 -b 16 "$dir/pink_16000.wav" synth 12 pinknoise norm -3
i=0
for voice in en-gb+m3 en-us+f2 en+m5 en-us+f4; do
  i=$((i + 1))
  espeak-ng -v "$voice" -s $((140 + 10 * i)) -w "$tmp/babble$i.wav" \
    "Voice $i reads the list: apples, pears and plums were sold at the market on Monday, \
the train to the coast leaves at nine, and the meeting moved to the small room upstairs. \
After lunch the team walked to the harbour and counted the boats that came in with the tide."
  for rate in 16000 48000; do
    sox -R "$tmp/babble$i.wav" -r "$rate" -c 1 "$tmp/babble${i}_$rate.wav" trim $((i - 1)) 12
  done
done
for rate in 16000 48000; do
  sox -R -m "$tmp/babble1_$rate.wav" "$tmp/babble2_$rate.wav" "$tmp/babble3_$rate.wav" "$tmp/babble4_$rate.wav" \
    -b 16 "$dir/babble_$rate.wav" norm -3
done
touch "$stamp"
