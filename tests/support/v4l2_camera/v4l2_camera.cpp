// The user-space V4L2 camera (see v4l2_camera.h). Its own symbols open,
// close, ioctl, mmap, select and poll come before the C library's, so every
// call goes through here first; calls that are not for the camera's device
// go on to the next definition (the C library's, or a sanitizer's) untouched
// and without taking the camera's lock.

#include "v4l2_camera/v4l2_camera.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* DEVICE = "/dev/video0";
constexpr unsigned MAX_BUFFERS = 10;
constexpr long PAGE = 4096;

// A name's spelling as a template argument, so that each looked-up
// definition gets its own cached pointer.
template <std::size_t N>
struct Symbol {
  // Public, as a type used for a template argument requires. N counts the terminating zero, so the
  // copied text can go to dlsym as it is.
  char text[N]{};
  constexpr Symbol(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// The definition that one of ours hides (the C library's, or a sanitizer's).
// Looked up on first use rather than at load: another library's
// initializers may call in before this one's have run.
template <typename F, Symbol name>
F next() {
  // RTLD_NEXT searches only the libraries after the one holding this code. A plain lookup could
  // find the function of the same name below, which would then call itself without end.
  static const auto fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name.text));
  return fn;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
using SelectFn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
using PollFn = int (*)(pollfd*, nfds_t, int);

// The same clock as TestCamera::now_ns, so a test can compare its own times with those of open
// attempts and frames.
std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// busy refuses new opens but leaves an open device working. unplugged refuses opens and also kills
// the open device. stalled lets the requests succeed while no frame becomes ready.
enum class Fault { none, busy, unplugged, stalled };

struct Size {
  unsigned width = 0;
  unsigned height = 0;
  std::string frames_path;
  std::uint32_t pixelformat = V4L2_PIX_FMT_YUYV;
};

struct Frames {
  std::int64_t stamp = -1;  // stamp_of the file they were read from
  std::vector<std::vector<unsigned char>> frames;
};

// A queued buffer belongs to the camera and may be filled; one that is not queued belongs to the
// reader. QBUF hands it over and DQBUF hands it back.
struct Buffer {
  bool queued = false;
};

// Where each buffer is mapped. Kept outside the camera's lock: munmap comes
// here for every mapping of the process, among them the allocator's own
// while the lock is held, so it must never wait for it.
std::atomic<unsigned char*> mapped[MAX_BUFFERS];

// The state of the one camera. The functions called from outside take the lock, and the helpers
// that are given a Camera expect it to be held; the mutex is not recursive, so a helper must not
// take it again. The control settings and counts outlive an open and close, while open_device
// resets the state of the device.
struct Camera {
  std::mutex lock;
  // The control file and what it last said.
  std::string control_path;
  // Set once the environment has been looked at, or once a path was given by call, so that the
  // variable is read at most once and does not override that call.
  bool control_from_env = false;
  std::int64_t control_stamp = -1;
  ino_t control_inode = 0;
  // The format of the sizes that name none.
  std::uint32_t pixelformat = V4L2_PIX_FMT_YUYV;
  unsigned fps = 30;
  std::vector<Size> sizes;
  Fault fault = Fault::none;
  // Frame reads still to fail, counted down by dequeue.
  int glitches = 0;
  std::map<std::string, Frames> frames_by_path;

  // The open device.
  bool dead = false;  // unplugged while open
  // An index into sizes that has to stay valid while the device is open. This is why refresh swaps
  // the list of an open device only for one of equal length.
  unsigned size_index = 0;
  unsigned buffer_count = 0;
  std::size_t buffer_length = 0;
  Buffer buffers[MAX_BUFFERS];
  bool streaming = false;
  // The time from which the next frame can be read. At 30 fps a frame due at 100 ms and read at
  // 105 ms puts the next at about 133 ms; read at 200 ms, it puts it at 200 ms, not at the missed
  // 133.
  std::int64_t next_due_ns = 0;
  unsigned sequence = 0;
  std::size_t frame_index = 0;

  // Counts.
  int opens = 0;
  int closes = 0;
  // The time of every open of the device, refused ones included.
  std::vector<std::int64_t> attempts;
  int delivered = 0;
  std::int64_t last_frame_ns = 0;
};

Camera& camera() {
  static Camera* const instance = new Camera;  // never destroyed: used up to the very end
  return *instance;
}

// The device's file descriptor (a descriptor of /dev/null, so that the
// number is the process's own), or -1.
std::atomic<int> device_fd{-1};

// Opens and closes through the next definitions, not through the replacements in this file, as its
// callers hold the camera's lock.
bool read_whole_file(const std::string& path, std::string& out) {
  const int fd = next<OpenFn, "open">()(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal may interrupt the read before any data came; that is no end of file, so it is tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  next<CloseFn, "close">()(fd);
  return true;
}

// Adding the size to the modification time tells two writes apart that fall on the same clock tick
// but differ in length.
std::int64_t stamp_of(const struct stat& st) {
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec +
         static_cast<std::int64_t>(st.st_size);
}

// Fills the cache entry of one frames file, a row of records with a four-byte length, lowest byte
// first, and then the data. An unchanged file that has given frames is not read again. If the file
// is missing, the entry keeps what it had.
void load_frames(Camera& cam, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  auto& entry = cam.frames_by_path[path];
  if (entry.stamp == stamp_of(st) && !entry.frames.empty()) return;
  std::string bytes;
  if (!read_whole_file(path, bytes)) return;
  entry.frames.clear();
  entry.stamp = stamp_of(st);
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::size_t length = std::size_t{p[0]} | std::size_t{p[1]} << 8 |
                               std::size_t{p[2]} << 16 | std::size_t{p[3]} << 24;
    at += 4;
    // A record cut off by the end of the file is dropped, and reading stops there. A length of 0
    // is valid and gives an empty frame.
    if (at + length > bytes.size()) break;
    // The pointer was taken before the offset moved on, so the data starts four bytes after it.
    // For a 3-byte frame at offset 0 that is bytes 4 to 6, and the next record starts at 7.
    entry.frames.emplace_back(p + 4, p + 4 + length);
    at += length;
  }
}

// Any name but "MJPG" counts as YUYV, an unknown one too.
std::uint32_t pixelformat_named(const std::string& name) {
  return name == "MJPG" ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;
}

// Reads the control file again when it was replaced or changed.
void refresh(Camera& cam) {
  if (cam.control_path.empty() && !cam.control_from_env) {
    cam.control_from_env = true;
    if (const char* env = std::getenv("VANTIRO_V4L2_CAMERA")) cam.control_path = env;
  }
  if (cam.control_path.empty()) return;
  struct stat st {};
  if (::stat(cam.control_path.c_str(), &st) != 0) return;
  // The inode catches a file renamed into place with the same time and size as the old one.
  if (stamp_of(st) == cam.control_stamp && st.st_ino == cam.control_inode) return;
  std::string text;
  if (!read_whole_file(cam.control_path, text)) return;
  // Both values come from before the read. If the file is replaced in between, the next call sees
  // a different one and reads again, so a change is not missed.
  cam.control_stamp = stamp_of(st);
  cam.control_inode = st.st_ino;

  std::vector<Size> sizes;
  std::istringstream lines(text);
  std::string line;
  // Unknown keys are ignored. A key that is missing leaves its setting as it was, except that the
  // list of sizes is built anew from this text.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "format") {
      std::string name;
      words >> name;
      cam.pixelformat = pixelformat_named(name);
    } else if (key == "fps") {
      words >> cam.fps;
      // frame_period_ns divides by this. A value that cannot be parsed is read as 0 and ends up as
      // 1 too.
      if (cam.fps == 0) cam.fps = 1;
    } else if (key == "size") {
      Size size;
      std::string format;
      // The path ends at the first blank, so it must not contain one.
      words >> size.width >> size.height >> size.frames_path >> format;
      // A size without a format takes the one known at this point, so the format line has to come
      // before such sizes.
      size.pixelformat = format.empty() ? cam.pixelformat : pixelformat_named(format);
      if (size.width > 0 && size.height > 0) sizes.push_back(size);
    } else if (key == "fault") {
      std::string name;
      words >> name;
      const Fault before = cam.fault;
      cam.fault = name == "busy"        ? Fault::busy
                  : name == "unplugged" ? Fault::unplugged
                  : name == "stalled"   ? Fault::stalled
                                        : Fault::none;
      // A device that is pulled out is gone for good, even if it is
      // plugged in again: only a new open reaches it.
      if (cam.fault == Fault::unplugged && before != Fault::unplugged) cam.dead = true;
    } else if (key == "glitch") {
      // Set only when the file has changed. The refreshes between two writes stop earlier and do
      // not wind the countdown back.
      words >> cam.glitches;
    }
  }
  // Frames are loaded along with the settings, so that dequeue only looks them up and reads no
  // file.
  for (const auto& size : sizes) load_frames(cam, size.frames_path);
  // The device keeps its size while open; a new list counts from the next open.
  if (device_fd.load() < 0 || sizes.size() == cam.sizes.size()) cam.sizes = sizes;
}

// The pixel formats offered, each once, in the order their sizes are listed.
std::vector<std::uint32_t> formats(const Camera& cam) {
  std::vector<std::uint32_t> out;
  for (const auto& size : cam.sizes) {
    if (std::find(out.begin(), out.end(), size.pixelformat) == out.end()) {
      out.push_back(size.pixelformat);
    }
  }
  return out;
}

bool offers(const Camera& cam, std::uint32_t pixelformat) {
  const auto all = formats(cam);
  return std::find(all.begin(), all.end(), pixelformat) != all.end();
}

// The size of `pixelformat` nearest to the one asked for. A format the camera
// does not offer gets the first listed size's format instead, as a UVC
// driver answers with its default format.
unsigned nearest_size(const Camera& cam, std::uint32_t pixelformat, unsigned width,
                      unsigned height) {
  if (!offers(cam, pixelformat)) pixelformat = cam.sizes.front().pixelformat;
  // The gap is the difference in width plus that in height. For 800 x 600, an offered 640 x 480 is
  // 160 + 120 = 280 away and 1280 x 720 is 480 + 120 = 600, so the first is chosen. On a tie the
  // size listed earlier wins. The list must not be empty, which open_device sees to by refusing to
  // open without sizes.
  unsigned best = 0;
  long best_gap = -1;
  for (unsigned i = 0; i < cam.sizes.size(); ++i) {
    if (cam.sizes[i].pixelformat != pixelformat) continue;
    const long gap = std::labs(static_cast<long>(cam.sizes[i].width) - static_cast<long>(width)) +
                     std::labs(static_cast<long>(cam.sizes[i].height) - static_cast<long>(height));
    if (best_gap < 0 || gap < best_gap) {
      best = i;
      best_gap = gap;
    }
  }
  return best;
}

// Two bytes a pixel, the exact size of a YUYV frame: 614400 for 640 x 480. MJPG buffers get the
// same room.
std::size_t frame_bytes(const Size& size) { return std::size_t{size.width} * size.height * 2; }

void fill_format(const Camera& cam, v4l2_format& fmt, unsigned index) {
  const Size& size = cam.sizes[index];
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = size.width;
  fmt.fmt.pix.height = size.height;
  fmt.fmt.pix.pixelformat = size.pixelformat;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  // Compressed data has no fixed line length, which is reported as 0.
  fmt.fmt.pix.bytesperline = size.pixelformat == V4L2_PIX_FMT_YUYV ? size.width * 2 : 0;
  fmt.fmt.pix.sizeimage = static_cast<std::uint32_t>(frame_bytes(size));
  fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
}

// At 30 fps this is 33,333,333 ns.
std::int64_t frame_period_ns(const Camera& cam) { return 1'000'000'000 / cam.fps; }

void unqueue_all(Camera& cam) {
  for (auto& buffer : cam.buffers) buffer.queued = false;
}

bool any_queued(const Camera& cam) {
  for (unsigned i = 0; i < cam.buffer_count; ++i) {
    if (cam.buffers[i].queued) return true;
  }
  return false;
}

// Whether a frame read would not block now.
bool ready(const Camera& cam, std::int64_t now) {
  // A dead or stopped device counts as ready so that select and poll return at once. The read that
  // follows then gets its error from dequeue instead of the caller waiting for a frame that will
  // not come.
  if (cam.dead || !cam.streaming) return true;
  if (cam.fault == Fault::stalled || !any_queued(cam)) return false;
  return now >= cam.next_due_ns;
}

int fail(int error) {
  errno = error;
  return -1;
}

// The offset is how a buffer is named to mmap, which divides it by the length to get the index
// back: with 614400 bytes a buffer, index 2 has offset 1228800.
void fill_buffer_info(const Camera& cam, v4l2_buffer& buf, unsigned index) {
  buf.index = index;
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_MMAP;
  buf.length = static_cast<std::uint32_t>(cam.buffer_length);
  buf.m.offset = static_cast<std::uint32_t>(index * static_cast<unsigned long>(cam.buffer_length));
  buf.flags = V4L2_BUF_FLAG_MAPPED | (cam.buffers[index].queued ? V4L2_BUF_FLAG_QUEUED : 0u);
}

// Hands out one frame, or fails at once with EAGAIN when none is due, whatever flags the device
// was opened with. The waiting is done in select and poll.
int dequeue(Camera& cam, v4l2_buffer& buf) {
  if (cam.dead) return fail(ENODEV);
  if (!cam.streaming) return fail(EINVAL);
  const auto now = now_ns();
  if (!ready(cam, now)) return fail(EAGAIN);
  // The search ends because ready is true for a streaming device only when some buffer is queued.
  // It takes the lowest queued index, not the one queued first.
  unsigned index = 0;
  while (!cam.buffers[index].queued) ++index;
  if (cam.glitches > 0) {
    --cam.glitches;
    // Reported as still queued, so that the reader takes it as an error of
    // this frame rather than a lost buffer.
    fill_buffer_info(cam, buf, index);
    // A failed read uses up a frame's time, so several glitches are spread over as many periods.
    // The buffer stays queued, and neither the sequence number nor the frame index moves.
    cam.next_due_ns = now + frame_period_ns(cam);
    return fail(EIO);
  }
  const auto& frames = cam.frames_by_path[cam.sizes[cam.size_index].frames_path].frames;
  std::size_t used = 0;
  // With no frames loaded or the buffer not mapped, nothing is copied and the buffer is returned
  // with 0 bytes used.
  if (unsigned char* start = mapped[index].load(); !frames.empty() && start != nullptr) {
    // The index only grows and the remainder makes the frames loop: three frames play as 0, 1, 2,
    // 0.
    const auto& frame = frames[cam.frame_index++ % frames.size()];
    // A frame longer than the buffer is cut to fit, so the copy stays inside the mapping.
    used = std::min(frame.size(), cam.buffer_length);
    // A frame of no bytes has no data to copy from, only an empty buffer.
    if (used > 0) std::memcpy(start, frame.data(), used);
  }
  cam.buffers[index].queued = false;
  fill_buffer_info(cam, buf, index);
  buf.flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
  buf.bytesused = static_cast<std::uint32_t>(used);
  buf.field = V4L2_FIELD_NONE;
  buf.sequence = cam.sequence++;
  buf.timestamp.tv_sec = now / 1'000'000'000;
  // The remainder in nanoseconds becomes microseconds: 1,500,250,000 ns is 1 s and 500,250 us.
  buf.timestamp.tv_usec = (now % 1'000'000'000) / 1000;
  // Paced from the due time, but never in a burst after a pause.
  cam.next_due_ns = std::max(cam.next_due_ns + frame_period_ns(cam), now);
  ++cam.delivered;
  cam.last_frame_ns = now;
  return 0;
}

// Answers one request with 0, or with -1 and errno set. The check for a dead device comes first,
// so an unplugged camera gives ENODEV to every request until it is opened again.
int camera_ioctl(Camera& cam, unsigned long request, void* arg) {
  if (cam.dead) return fail(ENODEV);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto& cap = *static_cast<v4l2_capability*>(arg);
      // Clearing the struct first, and copying at most one byte less than each field holds, leaves
      // the texts zero-terminated.
      cap = v4l2_capability{};
      std::strncpy(reinterpret_cast<char*>(cap.driver), "vantiro-test", sizeof cap.driver - 1);
      std::strncpy(reinterpret_cast<char*>(cap.card), "Test camera", sizeof cap.card - 1);
      std::strncpy(reinterpret_cast<char*>(cap.bus_info), "platform:test", sizeof cap.bus_info - 1);
      cap.version = 0x050a00;
      cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_G_INPUT:
      *static_cast<int*>(arg) = 0;
      return 0;
    case VIDIOC_S_INPUT:
      return *static_cast<int*>(arg) == 0 ? 0 : fail(EINVAL);
    case VIDIOC_ENUMINPUT: {
      auto& input = *static_cast<v4l2_input*>(arg);
      if (input.index != 0) return fail(EINVAL);
      std::strncpy(reinterpret_cast<char*>(input.name), "Camera", sizeof input.name - 1);
      input.type = V4L2_INPUT_TYPE_CAMERA;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto& desc = *static_cast<v4l2_fmtdesc*>(arg);
      const auto all = formats(cam);
      if (desc.index >= all.size() || desc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return fail(EINVAL);
      }
      desc.pixelformat = all[desc.index];
      desc.flags = desc.pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0u;
      std::strncpy(reinterpret_cast<char*>(desc.description),
                   desc.pixelformat == V4L2_PIX_FMT_MJPEG ? "Motion-JPEG" : "YUYV 4:2:2",
                   sizeof desc.description - 1);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& size = *static_cast<v4l2_frmsizeenum*>(arg);
      unsigned seen = 0;
      for (const auto& offered : cam.sizes) {
        // The counter moves only for sizes of the format asked for, since the right side is not
        // evaluated for others. With sizes listed as YUYV, MJPG, MJPG, index 1 of MJPG is the
        // third entry.
        if (offered.pixelformat != size.pixel_format || seen++ != size.index) continue;
        size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size.discrete.width = offered.width;
        size.discrete.height = offered.height;
        return 0;
      }
      return fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto& interval = *static_cast<v4l2_frmivalenum*>(arg);
      // One rate for every size, so index 1 already ends the enumeration.
      if (interval.index != 0 || !offers(cam, interval.pixel_format)) return fail(EINVAL);
      interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
      interval.discrete.numerator = 1;
      interval.discrete.denominator = cam.fps;
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto& fmt = *static_cast<v4l2_format*>(arg);
      if (fmt.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      fill_format(cam, fmt, cam.size_index);
      return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
      auto& fmt = *static_cast<v4l2_format*>(arg);
      if (fmt.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      const unsigned index =
          nearest_size(cam, fmt.fmt.pix.pixelformat, fmt.fmt.pix.width, fmt.fmt.pix.height);
      if (request == VIDIOC_S_FMT) {
        // The buffers' length was worked out from the current size, so the size may change only
        // after streaming has stopped and the buffers were released with a request for 0. TRY_FMT
        // changes nothing and is answered at any time.
        if (cam.buffer_count > 0 || cam.streaming) return fail(EBUSY);
        cam.size_index = index;
      }
      fill_format(cam, fmt, index);
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto& parm = *static_cast<v4l2_streamparm*>(arg);
      if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      // The camera keeps its own rate, as one with a single rate does.
      parm.parm.capture = v4l2_captureparm{};
      parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parm.parm.capture.timeperframe.numerator = 1;
      parm.parm.capture.timeperframe.denominator = cam.fps;
      parm.parm.capture.readbuffers = 1;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto& req = *static_cast<v4l2_requestbuffers*>(arg);
      if (req.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req.memory != V4L2_MEMORY_MMAP) {
        return fail(EINVAL);
      }
      if (cam.streaming) return fail(EBUSY);
      unqueue_all(cam);
      // The number granted may be lower than the one asked for and is written back below. A count
      // of 0 releases the buffers.
      cam.buffer_count = std::min<unsigned>(req.count, MAX_BUFFERS);
      const std::size_t bytes = frame_bytes(cam.sizes[cam.size_index]);
      // Rounded up to whole pages so that the offsets given out are page-aligned. 640 x 360 needs
      // 460800 bytes, which is 112.5 pages, and gets 113, or 462848 bytes.
      cam.buffer_length = (bytes + PAGE - 1) / PAGE * PAGE;
      req.count = cam.buffer_count;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto& buf = *static_cast<v4l2_buffer*>(arg);
      if (buf.index >= cam.buffer_count) return fail(EINVAL);
      fill_buffer_info(cam, buf, buf.index);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto& buf = *static_cast<v4l2_buffer*>(arg);
      // A buffer the camera already holds cannot be queued a second time.
      if (buf.index >= cam.buffer_count || cam.buffers[buf.index].queued) return fail(EINVAL);
      cam.buffers[buf.index].queued = true;
      fill_buffer_info(cam, buf, buf.index);
      return 0;
    }
    case VIDIOC_DQBUF:
      return dequeue(cam, *static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON:
      if (cam.buffer_count == 0) return fail(EINVAL);
      cam.streaming = true;
      // The first frame comes one period after the start, not at once.
      cam.next_due_ns = now_ns() + frame_period_ns(cam);
      return 0;
    case VIDIOC_STREAMOFF:
      cam.streaming = false;
      // Stopping hands all buffers back to the reader, which has to queue them again before the
      // next start.
      unqueue_all(cam);
      return 0;
    default:
      // Controls and everything else: not offered.
      return fail(request == VIDIOC_QUERYCTRL || request == VIDIOC_G_CTRL ||
                          request == VIDIOC_S_CTRL
                      ? EINVAL
                      : ENOTTY);
  }
}

// The open calls' mode, which comes only with flags that create a file.
mode_t mode_argument(int flags, va_list args) {
  // Reading an argument that was not passed is undefined, so the flags decide. O_TMPFILE consists
  // of several bits, one of them shared with O_DIRECTORY, so all of them have to be present.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// Compares the exact spelling; a link or another way to write the path goes to the next
// definition.
bool is_device(const char* path) { return path != nullptr && std::strcmp(path, DEVICE) == 0; }

int open_device(int flags) {
  Camera& cam = camera();
  std::lock_guard guard(cam.lock);
  refresh(cam);
  // Recorded before any check, so that refused opens count as attempts. The control file is read
  // before that, so a fault set just now already applies to this open.
  cam.attempts.push_back(now_ns());
  if (cam.sizes.empty() || cam.fault == Fault::unplugged) return fail(ENOENT);
  // The device has one user at a time: a second open is refused until the first is closed.
  if (cam.fault == Fault::busy || device_fd.load() >= 0) return fail(EBUSY);
  // Opening /dev/null reserves a real descriptor number, which no other file of the process can be
  // given while the camera is open. Of the caller's flags only O_CLOEXEC matters for it.
  const int fd = next<OpenFn, "open">()("/dev/null", (flags & O_CLOEXEC) | O_RDWR);
  if (fd < 0) return fd;
  cam.dead = false;
  cam.size_index = 0;
  cam.buffer_count = 0;
  cam.streaming = false;
  cam.frame_index = 0;
  unqueue_all(cam);
  ++cam.opens;
  // Stored last, when the device's state has been reset, because the other entry points compare
  // against it before they take the lock.
  device_fd.store(fd);
  return fd;
}

// Waits until the device is ready or `timeout_ns` (negative: no limit) has
// passed, watching the control file meanwhile. Returns whether it is ready,
// and whether it is dead.
bool wait_ready(std::int64_t timeout_ns, bool& dead) {
  Camera& cam = camera();
  const auto deadline = timeout_ns < 0 ? INT64_MAX : now_ns() + timeout_ns;
  for (;;) {
    std::int64_t pause = 0;
    {
      // The lock is held for the check only and released for the sleep, so other threads can queue
      // buffers, close the device or read the counts meanwhile.
      std::lock_guard guard(cam.lock);
      refresh(cam);
      const auto now = now_ns();
      if (ready(cam, now)) {
        dead = cam.dead;
        return true;
      }
      if (now >= deadline) return false;
      // Sleeps 5 ms at most, so that a changed control file or a newly queued buffer is noticed
      // soon. With a frame due in 2 ms the sleep is cut to 2 ms.
      pause = std::min<std::int64_t>(deadline - now, 5'000'000);
      if (cam.streaming && cam.fault != Fault::stalled && any_queued(cam)) {
        pause = std::min(pause, cam.next_due_ns - now);
      }
    }
    // At least 0.1 ms, so that a due time only just ahead does not turn the loop into a busy one.
    const timespec ts{0, static_cast<long>(std::max<std::int64_t>(pause, 100'000))};
    nanosleep(&ts, nullptr);
  }
}

// Runs the given function with the lock held and returns its result by value, so nothing read from
// the camera is used after the lock is released.
template <typename Read>
auto read_locked(Read read) {
  Camera& cam = camera();
  std::lock_guard guard(cam.lock);
  return read(cam);
}

// The size the open device is set to; none (0 x 0) when it is not open.
Size open_size(const Camera& cam) {
  return device_fd.load() < 0 || cam.sizes.empty() ? Size{} : cam.sizes[cam.size_index];
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return is_device(path) ? open_device(flags) : next<OpenFn, "open">()(path, flags, mode);
}

// Forwards to the next "open64", not to "open", so a call that is not for the device reaches the
// definition it would have reached without this library.
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return is_device(path) ? open_device(flags) : next<OpenFn, "open64">()(path, flags, mode);
}

// The directory plays no part for the device, whose path is absolute.
int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return is_device(path) ? open_device(flags) : next<OpenatFn, "openat">()(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return is_device(path) ? open_device(flags)
                         : next<OpenatFn, "openat64">()(dir, path, flags, mode);
}

int close(int fd) {
  // The first comparison takes no lock, so closing any other descriptor does not wait for the
  // camera. It is repeated under the lock because another thread may have closed the device in
  // between.
  if (fd >= 0 && fd == device_fd.load()) {
    Camera& cam = camera();
    std::lock_guard guard(cam.lock);
    if (fd == device_fd.load()) {
      ++cam.closes;
      // A stopped device counts as ready, so a thread still waiting in select or poll returns on
      // its next check.
      cam.streaming = false;
      cam.buffer_count = 0;
      // Forgotten before the descriptor is really closed. From then on the system may give the
      // number to another file, whose calls must not be taken for the camera's.
      device_fd.store(-1);
    }
  }
  return next<CloseFn, "close">()(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  // The third argument is passed on as a pointer without being looked at, also for requests that
  // have none.
  void* arg = va_arg(args, void*);
  va_end(args);
  if (fd < 0 || fd != device_fd.load()) return next<IoctlFn, "ioctl">()(fd, request, arg);
  Camera& cam = camera();
  std::lock_guard guard(cam.lock);
  refresh(cam);
  return camera_ioctl(cam, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
  if (fd < 0 || fd != device_fd.load())
    return next<MmapFn, "mmap">()(addr, length, prot, flags, fd, offset);
  Camera& cam = camera();
  std::lock_guard guard(cam.lock);
  // The length is tested for 0 first, as the next two conditions divide by it. With four buffers
  // of 614400 bytes, offset 1228800 is buffer 2, 614500 lies between two buffers, and 2457600
  // would be buffer 4, one too many.
  if (cam.buffer_length == 0 || offset < 0 ||
      static_cast<std::size_t>(offset) % cam.buffer_length != 0 ||
      static_cast<std::size_t>(offset) / cam.buffer_length >= cam.buffer_count ||
      length > cam.buffer_length) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const auto index = static_cast<std::size_t>(offset) / cam.buffer_length;
  // The buffer is plain shared memory of its full length; the caller's address, protection and
  // flags are not used. Its start is remembered in mapped, where dequeue finds the place to copy
  // frames to.
  void* result = next<MmapFn, "mmap">()(nullptr, cam.buffer_length, PROT_READ | PROT_WRITE,
                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (result != MAP_FAILED) mapped[index].store(static_cast<unsigned char*>(result));
  return result;
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
  return mmap(addr, length, prot, flags, fd, static_cast<off_t>(offset));
}

int munmap(void* addr, size_t length) noexcept {
  if (addr != nullptr) {
    for (auto& start : mapped) {
      // Set anew for each slot, because a failed exchange overwrites it with the slot's content.
      // Only a slot that holds this very address is cleared, and that happens before the memory
      // goes, so a later dequeue finds no mapping and copies nothing.
      unsigned char* expected = static_cast<unsigned char*>(addr);
      start.compare_exchange_strong(expected, nullptr);
    }
  }
  return next<MunmapFn, "munmap">()(addr, length);
}

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* timeout) {
  const int fd = device_fd.load();
  // The test against nfds comes before FD_ISSET, as select looks only at descriptors below that
  // number.
  if (fd < 0 || fd >= nfds || readfds == nullptr || !FD_ISSET(fd, readfds)) {
    return next<SelectFn, "select">()(nfds, readfds, writefds, exceptfds, timeout);
  }
  for (int other = 0; other < nfds; ++other) {
    if (other != fd && (FD_ISSET(other, readfds) || (writefds && FD_ISSET(other, writefds)) ||
                        (exceptfds && FD_ISSET(other, exceptfds)))) {
      // Only the camera alone is waited for here.
      return next<SelectFn, "select">()(nfds, readfds, writefds, exceptfds, timeout);
    }
  }
  // No timeout means no limit, passed on as -1. A timeout of 0 s and 500,000 us becomes
  // 500,000,000 ns, and one of zero makes a single check.
  const std::int64_t limit =
      timeout == nullptr ? -1
                         : std::int64_t{timeout->tv_sec} * 1'000'000'000 + timeout->tv_usec * 1000;
  bool dead = false;
  const bool is_ready = wait_ready(limit, dead);
  // The sets are cleared whether or not a frame came, since after select they must hold only what
  // is ready.
  FD_ZERO(readfds);
  if (writefds) FD_ZERO(writefds);
  if (exceptfds) FD_ZERO(exceptfds);
  if (!is_ready) return 0;
  // A dead device is reported as readable too, so the caller goes on to read and gets ENODEV.
  FD_SET(fd, readfds);
  if (dead && exceptfds) FD_SET(fd, exceptfds);
  return 1;
}

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  const int fd = device_fd.load();
  // Only a call that waits for the camera alone is handled here; a longer list goes on as it is.
  if (fd < 0 || count != 1 || fds == nullptr || fds[0].fd != fd) {
    return next<PollFn, "poll">()(fds, count, timeout_ms);
  }
  bool dead = false;
  const bool is_ready =
      wait_ready(timeout_ms < 0 ? -1 : std::int64_t{timeout_ms} * 1'000'000, dead);
  fds[0].revents = 0;
  if (!is_ready) return 0;
  // A frame is reported only under the events the caller asked for. A dead device gives POLLERR,
  // which poll reports without being asked.
  fds[0].revents = static_cast<short>(dead ? POLLERR : (fds[0].events & (POLLIN | POLLRDNORM)));
  return 1;
}

void vantiro_v4l2_camera_control(const char* path) {
  Camera& cam = camera();
  std::lock_guard guard(cam.lock);
  // With no path, refresh returns early, and the sizes and fault read last stay in force.
  cam.control_path = path == nullptr ? "" : path;
  cam.control_from_env = true;
  // Makes refresh read the file even if the same path is given again.
  cam.control_stamp = -1;
  refresh(cam);
}

int vantiro_v4l2_camera_opens() {
  return read_locked([](const Camera& cam) { return cam.opens; });
}

int vantiro_v4l2_camera_open_attempts() {
  return read_locked([](const Camera& cam) { return static_cast<int>(cam.attempts.size()); });
}

int vantiro_v4l2_camera_closes() {
  return read_locked([](const Camera& cam) { return cam.closes; });
}

std::int64_t vantiro_v4l2_camera_attempt_ns(int index) {
  return read_locked([index](const Camera& cam) {
    // An index outside the recorded attempts gives 0.
    return index >= 0 && static_cast<std::size_t>(index) < cam.attempts.size()
               ? cam.attempts[static_cast<std::size_t>(index)]
               : 0;
  });
}

int vantiro_v4l2_camera_frames() {
  return read_locked([](const Camera& cam) { return cam.delivered; });
}

std::int64_t vantiro_v4l2_camera_last_frame_ns() {
  // Stays 0 until the first frame has been delivered; failed reads do not change it.
  return read_locked([](const Camera& cam) { return cam.last_frame_ns; });
}

int vantiro_v4l2_camera_width() {
  return read_locked([](const Camera& cam) { return static_cast<int>(open_size(cam).width); });
}

int vantiro_v4l2_camera_height() {
  return read_locked([](const Camera& cam) { return static_cast<int>(open_size(cam).height); });
}

std::uint32_t vantiro_v4l2_camera_pixelformat() {
  return read_locked([](const Camera& cam) {
    return device_fd.load() < 0 || cam.sizes.empty() ? 0u : open_size(cam).pixelformat;
  });
}

}  // extern "C"
