#pragma once

// A V4L2 camera in user space for the tests: a shared library that answers
// for /dev/video0 (open, the ioctls OpenCV's V4L2 back end uses, mmap
// streaming, select and poll) and plays frames from files, so that the real
// capture path runs on a machine without a camera.
//
// Linked into a test program it takes the calls of every library in the
// process; a program that does not link it can have it preloaded
// (LD_PRELOAD, after a sanitizer's runtime). It reads its modes from a control
// file, named by the VANTIRO_V4L2_CAMERA environment variable or by
// vantiro_v4l2_camera_control(), and reads that file again whenever it is
// replaced, so a test switches faults during a run. One line each:
//
//   format YUYV | MJPG         the pixel format of the sizes that follow
//                              and name none
//   fps N                      frames per second delivered
//   size W H FRAMES [FORMAT]   a size offered in FORMAT (YUYV or MJPG), with
//                              its frames; the first listed is the size the
//                              camera opens at. A camera may offer sizes in
//                              both formats, as most USB cameras do (YUYV up
//                              to 640 x 480, MJPG up to 1920 x 1080, say):
//                              its formats are listed in the order of their
//                              first size, and a format it does not offer is
//                              answered with the first size's, as a UVC
//                              driver answers with its default format.
//   fault none | busy | unplugged | stalled
//   glitch N                   the next N frame reads fail with EIO
//
// FRAMES holds the frames one after another, each as a 4-byte little-endian
// length and the bytes (YUYV or JPEG as delivered); they play in a loop.
//   busy       open fails with EBUSY
//   unplugged  open fails with ENOENT; a device open meanwhile is dead for
//              good: its ioctls fail with ENODEV, select reports it ready
//   stalled    open works, no frame comes and no error either
// The functions below are for a test program that links the library.

#include <cstdint>

extern "C" {

// Use this control file from now on (instead of the environment's).
void vantiro_v4l2_camera_control(const char* path);

// Counts since the process began: opens of /dev/video0 that succeeded,
// attempts (refused ones too), and closes of an open device.
int vantiro_v4l2_camera_opens();
int vantiro_v4l2_camera_open_attempts();
int vantiro_v4l2_camera_closes();
// The CLOCK_MONOTONIC time, in ns, of attempt `index` (0-based); 0 for none.
std::int64_t vantiro_v4l2_camera_attempt_ns(int index);
// Frames delivered, and the CLOCK_MONOTONIC time in ns of the last one.
int vantiro_v4l2_camera_frames();
std::int64_t vantiro_v4l2_camera_last_frame_ns();
// The size and pixel format (a V4L2 fourcc) the open device is set to, 0
// when none is open.
int vantiro_v4l2_camera_width();
int vantiro_v4l2_camera_height();
std::uint32_t vantiro_v4l2_camera_pixelformat();
}
