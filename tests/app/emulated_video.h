// The video path of the app tests: a clean media emulator fed with the stream
// files made by ffmpeg, the pools and the path running for a 1920x1080 input.
#pragma once

#include <string>

// Folder of the stream files, or "" after a failed set-up (reported as a test
// failure).
std::string StartEmulatedVideo();
