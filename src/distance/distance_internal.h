#pragma once

// The tracker's own steps, declared for its tests.

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace vantiro::distance {

// The frame mirrored with the overlay drawn on it: the face box when one is
// given and `face_found`, and the label. `frame` is left unchanged. Any
// thread.
cv::Mat _annotate(const cv::Mat& frame, std::optional<cv::Rect> face_box, int distance_cm,
                  double level, bool face_found);

// The frame `read` analyses: brought to ANALYSIS_W wide, its height by its
// own aspect (320 x 240, 320 x 180), averaged down or interpolated up; a
// frame already ANALYSIS_W wide is returned as it is, its pixels shared.
cv::Mat to_analysis_width(const cv::Mat& frame);

// The face box `read` bases its estimate on: the largest area, the first one
// listed among equals. Returns nothing for an empty list.
std::optional<cv::Rect> largest_face(const std::vector<cv::Rect>& faces);

// The width and height that a JPEG's frame header claims, read from the
// markers before it as a decoder reads them; nothing when `bytes` does not
// begin as a JPEG or ends, or its image data begins, before a frame header.
std::optional<cv::Size> jpeg_claimed_size(const unsigned char* bytes, std::size_t length);

// The picture of one JPEG frame as a camera sent it (one row of bytes):
// empty when it cannot be decoded, or when it claims a size of no pixels or
// of more than MAX_FRAME_PIXELS, which is then never decoded. A frame at
// least twice ANALYSIS_W wide comes at JPEG's own reduced scale of 1/2, 1/4
// or 1/8, the smallest that keeps it ANALYSIS_W wide or wider. Any thread.
cv::Mat decode_jpeg_frame(const cv::Mat& bytes);

}  // namespace vantiro::distance
