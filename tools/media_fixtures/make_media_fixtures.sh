#!/bin/sh
# Makes the stream files the host media-platform emulator serves: 4 s of 720p and
# 360p baseline H.264 (IDR every 50 frames, SPS/PPS before each IDR, no SEI), a
# 720p JPEG, 4 s of a 440 Hz tone as raw 8 kHz 16-bit mono PCM for audio input,
# and 10 s of pink noise in the same format (no frame of it repeats another);
# for the RTP packer tests also 2 s of 720p H.265 (VPS/SPS/PPS before
# each IDR, IDR every 25 frames) and 2 s of AAC-LC in ADTS (16 kHz mono); for the
# SD-card recorder 30 s of 720p with an IDR every second and a 30 s tone; and
# the two black frames the bridge sends while live video is held back
# (black_720P.h264, black_360P.h264: SPS, PPS and one baseline IDR each, at
# its channel's size, luma 16).
# Usage: make_media_fixtures.sh <out-dir>
# For a host run: make_media_fixtures.sh "$DEVICE_ROOT/res/emu" names them as the
# emulator looks for them by default (1280x720.h264, 640x360.h264, 1280x720.jpg,
# 8000_mono.pcm).
set -eu
out=${1:?usage: $0 <out-dir>}
mkdir -p "$out"
# One maker at a time; files already made are kept, so a reader never sees a
# file replaced under it by a concurrent maker.
exec 9>"$out/.lock"
flock 9
files="1280x720.h264 640x360.h264 1280x720.jpg 8000_mono.pcm noise_8000_mono.pcm 1280x720.h265 16000_mono.aac rec_1280x720_30s.h264 rec_tone_30s.pcm black_720P.h264 black_360P.h264"
all=1
for f in $files; do [ -s "$out/$f" ] || all=0; done
if [ $all = 1 ]; then
    exit 0
fi
tmp=$(mktemp -d "$out/.mk.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

h264() { # size bitrate file
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$1:rate=25" -t 4 \
        -c:v libx264 -profile:v baseline -pix_fmt yuv420p -b:v "$2" -maxrate "$2" -bufsize "$2" \
        -x264-params keyint=50:min-keyint=50:scenecut=0:repeat-headers=1 \
        -bsf:v filter_units=remove_types=6 -f h264 "$tmp/$3"
}

h264 1280x720 1024k 1280x720.h264
h264 640x360 300k 640x360.h264
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 \
    -frames:v 1 -q:v 5 "$tmp/1280x720.jpg"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=4 \
    -f s16le -ac 1 "$tmp/8000_mono.pcm"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i anoisesrc=d=10:c=pink:r=8000:a=0.3:seed=7 \
    -f s16le -ac 1 "$tmp/noise_8000_mono.pcm"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 2 \
    -c:v libx265 -pix_fmt yuv420p -b:v 800k -x265-params keyint=25:repeat-headers=1:log-level=error \
    -f hevc "$tmp/1280x720.h265"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 \
    -c:a aac -b:a 32k -ac 1 -f adts "$tmp/16000_mono.aac"

# For the SD-card recorder: 30 s with an IDR every second (SPS/PPS before each,
# access unit delimiters, no B-frames) and a 30 s tone.
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 30 \
    -c:v libx264 -profile:v baseline -preset veryfast -pix_fmt yuv420p -b:v 1024k -maxrate 1024k -bufsize 1024k \
    -x264-params keyint=25:min-keyint=25:scenecut=0:repeat-headers=1:aud=1 \
    -bsf:v filter_units=remove_types=6 -f h264 "$tmp/rec_1280x720_30s.h264"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=30 \
    -f s16le -ac 1 "$tmp/rec_tone_30s.pcm"

black() { # size file
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "color=black:size=$1:rate=25" -frames:v 1 \
        -c:v libx264 -profile:v baseline -pix_fmt yuv420p -x264-params keyint=1:repeat-headers=1 \
        -bsf:v filter_units=remove_types=6 -f h264 "$tmp/$2"
}
black 1280x720 black_720P.h264
black 640x360 black_360P.h264

# Renames are atomic, so concurrent makers never expose a half-written file.
for f in $files; do
    [ -s "$out/$f" ] || mv -f "$tmp/$f" "$out/$f"
done
