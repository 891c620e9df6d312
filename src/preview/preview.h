#pragma once

// The optional live window that shows the annotated camera frames.

#include <opencv2/core.hpp>

#include <atomic>
#include <mutex>

namespace vantiro::preview {

class CameraPreviewWindow {
 public:
  static constexpr const char* WINDOW_NAME = "Vantiro - Live";

  CameraPreviewWindow() = default;
  CameraPreviewWindow(const CameraPreviewWindow&) = delete;
  CameraPreviewWindow& operator=(const CameraPreviewWindow&) = delete;

  void show();
  void hide();
  bool is_visible() const;
  void update_frame(const cv::Mat& bgr_frame);
  void pump_events();

 private:
  // Implementation detail to be settled by the preview work; the public
  // operations above are the contract.
  mutable std::mutex _lock;
  bool _visible = false;
  bool _created = false;
};

}  // namespace vantiro::preview
