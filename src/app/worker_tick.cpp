#include "app/worker_tick.h"

#include "app/texts.h"
#include "common/rounding.h"
#include "volume/volume.h"

#include <iostream>
#include <string>

namespace vantiro::app {

namespace {

// A tick without a readout: a short glitch changes nothing; a camera silent
// for NO_PICTURE_SECONDS is reported and opened afresh now and then. The
// volume is left alone either way.
void handle_no_picture(WorkerShared& shared, PictureClock& clock) {
  const auto now = Clock::now();
  if (now - clock.last_picture < NO_PICTURE_SECONDS) {
    return;
  }
  if (!clock.reported) {
    shared.status.set(NO_PICTURE);
    clock.reported = true;
    // Tells the silence if the tray has not read it yet.
    shared.status.get();
  }
  if (!clock.reopened || now - clock.last_reopen >= REOPEN_INTERVAL_SECONDS) {
    clock.reopened = true;
    clock.last_reopen = now;
    shared.tracker.reopen();
  }
}

void feed_preview(preview::CameraPreviewWindow& preview, const cv::Mat* frame) {
  // Every tick, with a frame or without: where only this thread may destroy
  // its window, a hide from the tray is carried out here, so the window goes
  // even while the camera sends nothing. Elsewhere it makes no window call.
  preview.service();
  if (frame == nullptr || !preview.is_visible()) {
    return;
  }
  preview.update_frame(*frame);
  preview.pump_events();
}

}  // namespace

void clean_up_after_late_stop(WorkerShared& shared, const RunLevels& levels, VolumeKeeper& keeper,
                              bool handed_over) {
  if (handed_over) {
    shared.tracker.stop();
    // After the stop has returned: the user may have set a level since, and
    // that one stays.
    keeper.put_back(levels.all(), volume::Over::our_own_write);
    shared.status.set(NOT_RUNNING);
  }
}

void handle_tick(WorkerShared& shared, RunLevels& levels, const MonitorRun& run,
                 PictureClock& clock) {
  auto readout = shared.tracker.read();
  // A stop may have come while the read blocked; from then on the stop owns
  // the camera, the preview, the volume and the status line.
  if (run.stop_requested()) {
    return;
  }
  // The preview's share of every tick, a tick without a readout included.
  feed_preview(shared.preview, readout ? &readout->frame : nullptr);
  if (!readout) {
    handle_no_picture(shared, clock);
    return;
  }
  clock = PictureClock{};
  if (shared.status.picture_arrived()) {
    std::cerr << "The camera sends pictures again.\n";
  }
  if (!readout->face_found) {
    shared.status.set("No one detected in frame.");
    return;
  }
  const int pct = common::round_half_even(readout->level * 100.0);
  if (!levels.devices_free()) {
    shared.status.set("Waiting for Vantiro's last run to put the volume back.");
    return;
  }
  try {
    // The first set of each device finds the user's own level there.
    levels.note(volume::set_system_volume(pct));
    const std::string distance_text =
        readout->distance_cm ? std::to_string(*readout->distance_cm) + " cm" : "...";
    shared.status.set("distance ~" + distance_text + " | volume " + std::to_string(pct) + "%");
  } catch (const volume::VolumeError&) {
    shared.status.set(VOLUME_NOT_SET);
  }
}

}  // namespace vantiro::app
